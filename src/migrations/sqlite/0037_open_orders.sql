-- The work queues read the open orders of one kind in release order. This index holds only the
-- open ones, so it stays small as finished work piles up, and gives that order without a sort.
-- Its condition names released_at, which every open order has: a look-up of one visit's open
-- orders does not name it, and so keeps the visit index instead of walking every open order.
CREATE INDEX idx_orders_open ON orders (kind, released_at, id)
  WHERE status IN ('in_queue', 'in_progress') AND released_at IS NOT NULL;
