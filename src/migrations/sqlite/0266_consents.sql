-- The consents of a stay, one row per consent, never deleted: made owed with its words frozen,
-- then signed with its page added, or made void while still owed.
CREATE TABLE consents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL REFERENCES admissions (id),
  kind TEXT NOT NULL CHECK (kind IN ('general', 'procedure', 'anaesthesia', 'blood', 'high_risk', 'refusal',
                                     'against_advice')),
  details TEXT NOT NULL DEFAULT '',
  doctor_id INTEGER REFERENCES staff (id),
  language TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  body_local TEXT NOT NULL DEFAULT '',
  signer TEXT NOT NULL DEFAULT 'patient' CHECK (signer IN ('patient', 'relative')),
  signer_name TEXT NOT NULL DEFAULT '',
  signer_relation TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'owed' CHECK (status IN ('owed', 'signed', 'void')),
  created_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  printed_at TIMESTAMP,
  signed_on TEXT NOT NULL DEFAULT '',
  witness TEXT NOT NULL DEFAULT '',
  recorded_by INTEGER REFERENCES staff (id),
  recorded_at TIMESTAMP,
  stored_path TEXT NOT NULL DEFAULT '',
  original_name TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL DEFAULT '',
  void_reason TEXT NOT NULL DEFAULT '',
  voided_by INTEGER REFERENCES staff (id),
  voided_at TIMESTAMP
);

CREATE INDEX idx_consents_stay ON consents (admission_id, id);

-- One general and one against-advice consent to a stay that is not void, whoever makes it at once.
CREATE UNIQUE INDEX idx_consents_one_of_kind ON consents (admission_id, kind)
  WHERE kind IN ('general', 'against_advice') AND status <> 'void';
