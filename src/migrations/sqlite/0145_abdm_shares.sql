-- The profiles patients shared by scanning the clinic's QR, each with the day's number the clinic
-- gave it, until the desk registers it or the day ends. Kept once by ABDM's request id, as ABDM
-- retries.
CREATE TABLE abdm_shares (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id TEXT NOT NULL UNIQUE,
  day TEXT NOT NULL,
  token INTEGER NOT NULL,
  abha_number TEXT NOT NULL DEFAULT '',
  abha_address TEXT NOT NULL,
  name TEXT NOT NULL,
  gender TEXT NOT NULL DEFAULT '',
  date_of_birth TEXT NOT NULL DEFAULT '',
  year_of_birth INTEGER NOT NULL DEFAULT 0,
  mobile TEXT NOT NULL DEFAULT '',
  home TEXT NOT NULL DEFAULT '',
  counter TEXT NOT NULL DEFAULT '',
  received_at TEXT NOT NULL,
  patient_id INTEGER REFERENCES patients (id),
  registered_at TEXT NOT NULL DEFAULT '',
  UNIQUE (day, token)
);

CREATE INDEX idx_abdm_shares_day ON abdm_shares (day, registered_at);
