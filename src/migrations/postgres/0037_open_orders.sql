-- The work queues read one clinic's open orders of one kind in release order. This index holds
-- only the open ones, so it stays small as finished work piles up, and gives that order without
-- a sort. Its condition is the queue's own, released_at included, as on the clinic edition.
CREATE INDEX idx_orders_open ON orders (clinic_id, kind, released_at, id)
  WHERE status IN ('in_queue', 'in_progress') AND released_at IS NOT NULL;
