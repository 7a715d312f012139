-- The patient search's trigram index keeps its pending list short. GIN gathers new entries in a
-- pending list that every search reads through from end to end, until the list outgrows its
-- limit (4 MB by default) or a vacuum folds it in, and autovacuum waits for a tenth of the
-- register to change: a clinic registering a hundred patients a day would search weeks of them
-- the slow way (three to five times slower at 100,000 patients). At the smallest limit, 64 kB,
-- a search reads a few pages at most, and registrations still go into the tree in batches.
ALTER INDEX idx_patients_search SET (gin_pending_list_limit = 64);

-- A new limit leaves what is already pending; fold that in now.
SELECT gin_clean_pending_list('idx_patients_search');
