-- What is left of a deposit at settlement is found from the payments that name it, not by
-- scanning every payment the clinic has kept.
CREATE INDEX idx_payments_deposit ON payments (clinic_id, deposit_id) WHERE deposit_id IS NOT NULL;
