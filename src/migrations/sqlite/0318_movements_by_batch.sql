-- The stock report sums each batch's movements after a point in time: found by batch, not by
-- scanning the medicine's whole ledger.
CREATE INDEX idx_movements_batch ON stock_movements (batch_id, created_at);
