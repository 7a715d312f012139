-- One ABHA belongs to one patient: the database keeps it, so two desks linking the same ABHA at
-- once cannot both succeed. An ABHA without a number is found by its address.
DROP INDEX idx_patients_abha_number;
DROP INDEX idx_patients_abha_address;
CREATE UNIQUE INDEX idx_patients_abha ON patients (abha_number) WHERE abha_number <> '';
CREATE UNIQUE INDEX idx_patients_abha_address ON patients (abha_address) WHERE abha_address <> '';
