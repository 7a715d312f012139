-- One ABHA belongs to one patient of a clinic: the database keeps it, so two desks linking the
-- same ABHA at once cannot both succeed. An ABHA without a number is found by its address.
DROP INDEX idx_patients_abha_number;
DROP INDEX idx_patients_abha_address;
CREATE UNIQUE INDEX idx_patients_abha ON patients (clinic_id, abha_number) WHERE abha_number <> '';
CREATE UNIQUE INDEX idx_patients_abha_address ON patients (clinic_id, abha_address) WHERE abha_address <> '';
