-- What ABDM sent the clinic, kept once by ABDM's request id (ABDM retries, and a request handled
-- twice is a record sent twice); and each doctor's Healthcare Professionals Registry ID.
CREATE TABLE abdm_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id TEXT NOT NULL UNIQUE,
  direction TEXT NOT NULL CHECK (direction IN ('in', 'out')),
  hip TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'received' CHECK (status IN ('received', 'handled', 'waiting', 'sent', 'failed')),
  note TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_abdm_messages_day ON abdm_messages (created_at);

ALTER TABLE staff ADD COLUMN hpr_id TEXT NOT NULL DEFAULT '';
