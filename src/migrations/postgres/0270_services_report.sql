-- The services report finds a period's finished work, samples and panic calls by their times, not
-- by scanning all the clinic has kept, and looks up each order's home collection and each sample's
-- analyser runs directly.
CREATE INDEX idx_orders_completed ON orders (clinic_id, kind, status, completed_at);
CREATE INDEX idx_radiology_studies_finished ON radiology_studies (clinic_id, COALESCE(reported_at, taken_at));
CREATE INDEX idx_lab_samples_collected ON lab_samples (clinic_id, collected_at);
CREATE INDEX idx_critical_calls_told ON critical_calls (clinic_id, told_at);
CREATE INDEX idx_analyser_runs_sample ON analyser_runs (clinic_id, sample_id, received_at);
CREATE INDEX idx_home_collections_visit ON home_collections (clinic_id, visit_id);
