-- The bills of a period (the bill register and the bills list) are found by when they were raised,
-- not by scanning every bill the clinic has kept.
CREATE INDEX idx_invoices_created ON invoices (created_at, id);
