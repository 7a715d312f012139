#include "store/registry.hpp"

#include "store/binding.hpp"
#include "store/db.hpp"

namespace sv::store {

namespace {

// What a new clinic starts with: the same rows the clinic edition's migrations put into a new
// database, with the edition "saas". It runs bound to the new clinic, so no statement names the
// clinic on the rows it inserts; a statement that reads rows names the clinic itself
// (clinic_id = sorvantile_current_clinic()), so that it stays right even on a role the isolation
// policies do not apply to.
constexpr std::string_view kProvision = R"sql(
INSERT INTO clinic (id) VALUES (1);

INSERT INTO settings (key, value) VALUES
  ('schema.edition', 'saas'),
  ('token.format', 'T-%03d'),
  ('token.reset', 'daily'),
  ('discount.cap_percent', '10'),
  ('branding.credit_line', 'Powered by Sorvantile · Halvorin');

INSERT INTO settings (key, value) VALUES
  ('brand.hospital_name', ''),
  ('brand.short_name', ''),
  ('brand.tagline', ''),
  ('brand.accent', 'teal'),
  ('brand.logo_asset_id', ''),
  ('brand.interface_font_id', '');

INSERT INTO settings (key, value) VALUES
  ('storage.backup_dir', ''),
  ('setup.completed', ''),
  ('security.lockout_minutes', '15'),
  ('security.max_attempts', '5');

INSERT INTO settings (key, value) VALUES
  ('vitals.default_systolic', '120'),
  ('vitals.default_diastolic', '80'),
  ('vitals.default_pulse', '78'),
  ('vitals.default_temp_f', '98.6'),
  ('vitals.default_spo2', '98')
ON CONFLICT (clinic_id, key) DO NOTHING;

INSERT INTO roles (key, base, name) VALUES
  ('owner', 'owner', 'Owner'),
  ('doctor', 'doctor', 'Doctor'),
  ('nurse', 'nurse', 'Nurse'),
  ('receptionist', 'receptionist', 'Receptionist'),
  ('lab', 'lab', 'Lab technician'),
  ('pharmacist', 'pharmacist', 'Pharmacist');

INSERT INTO rate_items (code, name, category, routes_to, result_type, unit, ref_low, ref_high, rate_paise,
                        per_unit_label, is_open_price, gst_rate_bp, hsn, tube) VALUES
  ('REG', 'Registration fee', 'registration', 'none', 'none', '', NULL, NULL, 10000, '', 0, 0, '', ''),
  ('OPC-GEN', 'OP consultation — General', 'consultation', 'doctor', 'none', '', NULL, NULL, 30000, '', 0, 0, '', ''),
  ('OPC-SPL', 'OP consultation — Specialist', 'consultation', 'doctor', 'none', '', NULL, NULL, 50000, '', 0, 0, '', ''),
  ('OPC-REV', 'Review consultation', 'consultation', 'doctor', 'none', '', NULL, NULL, 15000, '', 0, 0, '', ''),
  ('LAB-BSF', 'Blood Sugar (Fasting)', 'lab', 'lab', 'number', 'mg/dL', 70, 100, 8000, '', 0, 0, '', 'fluoride'),
  ('LAB-BSR', 'Blood Sugar (Random)', 'lab', 'lab', 'number', 'mg/dL', 70, 140, 8000, '', 0, 0, '', 'fluoride'),
  ('LAB-CBC', 'CBC — Complete Blood Count', 'lab', 'lab', 'pdf', '', NULL, NULL, 35000, '', 0, 0, '', 'edta'),
  ('LAB-TSH', 'TSH — Free T4', 'lab', 'lab', 'multi', '', NULL, NULL, 45000, '', 0, 0, '', 'plain'),
  ('LAB-A1C', 'HbA1c', 'lab', 'lab', 'number', '%', 4.0, 5.6, 55000, '', 0, 0, '', 'edta'),
  ('LAB-LIP', 'Lipid Profile', 'lab', 'lab', 'pdf', '', NULL, NULL, 70000, '', 0, 0, '', 'plain'),
  ('LAB-URE', 'Urine Routine', 'lab', 'lab', 'pdf', '', NULL, NULL, 15000, '', 0, 0, '', 'urine'),
  ('PRC-INJ', 'Injection — IM', 'procedure', 'nurse', 'none', '', NULL, NULL, 15000, '', 0, 0, '', ''),
  ('PRC-NEB', 'Nebulisation', 'procedure', 'nurse', 'none', '', NULL, NULL, 20000, '', 0, 0, '', ''),
  ('PRC-DRS', 'Wound Dressing', 'procedure', 'nurse', 'none', '', NULL, NULL, 25000, '', 0, 0, '', ''),
  ('PRC-BND', 'Banding', 'procedure', 'nurse', 'none', '', NULL, NULL, 150000, '', 0, 0, '', ''),
  ('PRC-IVF', 'IV fluids', 'procedure', 'nurse', 'none', '', NULL, NULL, 40000, '', 0, 0, '', ''),
  ('EMG-ATT', 'Emergency attendance', 'emergency', 'doctor', 'none', '', NULL, NULL, 80000, '', 0, 0, '', ''),
  ('EMG-CLN', 'Wound cleaning & debridement', 'emergency', 'nurse', 'none', '', NULL, NULL, 60000, '', 0, 0, '', ''),
  ('EMG-SUT', 'Suturing', 'emergency', 'doctor', 'none', '', NULL, NULL, 20000, 'per stitch', 0, 0, '', ''),
  ('EMG-NRS', 'Nurse assistance', 'emergency', 'nurse', 'none', '', NULL, NULL, 45000, 'per 30 min', 0, 0, '', ''),
  ('EMG-OBS', 'Observation', 'emergency', 'nurse', 'none', '', NULL, NULL, 15000, 'per hour', 0, 0, '', ''),
  ('EMG-LAV', 'Gastric lavage', 'emergency', 'doctor', 'none', '', NULL, NULL, 90000, '', 0, 0, '', ''),
  ('CON-SUT', 'Suture — 3-0 nylon', 'consumable', 'stock', 'none', '', NULL, NULL, 21000, '', 0, 1200, '3006', ''),
  ('CON-DRS', 'Gauze, betadine, saline', 'consumable', 'stock', 'none', '', NULL, NULL, 18000, '', 0, 1200, '3005', ''),
  ('CON-GLV', 'Gloves, syringe, band aid', 'consumable', 'stock', 'none', '', NULL, NULL, 22000, '', 0, 1200, '3005', ''),
  ('EXT-USG', 'USG Abdomen', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, '', ''),
  ('EXT-MRI', 'MRI Brain', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, '', ''),
  ('EXT-XRY', 'X-Ray', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, '', ''),
  ('EXT-ECHO', 'Echocardiogram', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, '', ''),
  ('OPN-CUS', 'Custom charge', 'emergency', 'none', 'none', '', NULL, NULL, 0, '', 1, 0, '', '')
;

INSERT INTO packages (code, name, kind) VALUES
  ('PKG-SUT', 'Wound suturing', 'casualty'),
  ('PKG-BITE', 'Dog bite', 'casualty'),
  ('PKG-POI', 'Poisoning', 'casualty'),
  ('PKG-BRN', 'Burns dressing', 'casualty');

INSERT INTO package_items (package_id, rate_item_id, default_qty, sort_order)
WITH v (pkg, item, qty, ord) AS (VALUES
    ('PKG-SUT', 'EMG-ATT', 1, 0), ('PKG-SUT', 'EMG-CLN', 1, 1), ('PKG-SUT', 'EMG-SUT', 4, 2), ('PKG-SUT', 'PRC-INJ', 2, 3),
    ('PKG-SUT', 'EMG-NRS', 1, 4), ('PKG-SUT', 'CON-SUT', 1, 5), ('PKG-SUT', 'CON-DRS', 1, 6),
    ('PKG-BITE', 'EMG-ATT', 1, 0), ('PKG-BITE', 'EMG-CLN', 1, 1), ('PKG-BITE', 'PRC-INJ', 2, 2), ('PKG-BITE', 'PRC-DRS', 1, 3),
    ('PKG-BITE', 'CON-DRS', 1, 4),
    ('PKG-POI', 'EMG-ATT', 1, 0), ('PKG-POI', 'EMG-LAV', 1, 1), ('PKG-POI', 'PRC-IVF', 1, 2), ('PKG-POI', 'EMG-OBS', 4, 3),
    ('PKG-POI', 'EMG-NRS', 2, 4),
    ('PKG-BRN', 'EMG-ATT', 1, 0), ('PKG-BRN', 'EMG-CLN', 1, 1), ('PKG-BRN', 'PRC-DRS', 1, 2), ('PKG-BRN', 'PRC-INJ', 1, 3),
    ('PKG-BRN', 'CON-DRS', 1, 4)
)
SELECT p.id, r.id, v.qty, v.ord
  FROM v
  JOIN packages p ON p.code = v.pkg AND p.clinic_id = sorvantile_current_clinic()
  JOIN rate_items r ON r.code = v.item AND r.clinic_id = sorvantile_current_clinic()
 ORDER BY p.id, v.ord;
)sql";

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool usableEmail(std::string_view e) { return !e.empty() && e.find('@') != std::string_view::npos; }

std::int64_t lookup(const Ctx& ctx, DB& db, std::string_view sql, std::string_view key) {
  std::int64_t id = 0;
  db.QueryRow(ctx, sql, key).scan(id);
  return id;
}

}  // namespace

std::string_view ProvisionScript() noexcept { return kProvision; }

std::string normaliseLoginEmail(std::string_view email) {
  std::string out(trim(email));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string normaliseSerial(std::string_view serial) {
  std::string out(trim(serial));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::pair<std::int64_t, std::int64_t> Register(const Ctx& ctx, DB& db, std::string_view clinicName,
                                               std::string_view ownerName, std::string_view email,
                                               std::string_view passwordHash) {
  auto name = trim(clinicName);
  auto owner = trim(ownerName);
  auto address = normaliseLoginEmail(email);
  if (name.empty()) throw refuse(ErrClinicNeedsName);
  if (!usableEmail(address)) throw refuse(ErrEmailNeeded);

  bool taken = false;
  try {
    db.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM logins WHERE email = ?)", address).scan(taken);
  } catch (const std::exception& e) {
    throw wrap(e, "checking the email address");
  }
  if (taken) throw refuse(ErrEmailTaken);

  std::int64_t clinic = 0;
  try {
    clinic = db.InsertID(ctx, nullptr, "INSERT INTO clinics (name) VALUES (?)", name);
  } catch (const std::exception& e) {
    throw wrap(e, "creating the clinic");
  }

  std::int64_t staff = 0;
  try {
    auto [bound, release] = db.Bind(ctx, clinic);
    // Released before the clinic is removed on a failure below: the guard ends first.
    struct Release {
      std::function<void()>& fn;
      ~Release() { fn(); }
    } guard{release};
    auto* conn = connFrom(bound);
    if (!conn) throw Error("registering a clinic needs the hosted edition's database");

    try {
      conn->ExecScript(bound, kProvision);
    } catch (const std::exception& e) {
      throw wrap(e, "setting up the new clinic");
    }
    try {
      db.Exec(bound, "UPDATE clinic SET name = ? WHERE id = 1 AND clinic_id = ?", name, clinic);
    } catch (const std::exception& e) {
      throw wrap(e, "naming the new clinic");
    }
    try {
      db.Exec(bound,
              "INSERT INTO settings (key, value) VALUES ('brand.hospital_name', ?) "
              "ON CONFLICT (clinic_id, key) DO UPDATE SET value = excluded.value",
              name);
    } catch (const std::exception& e) {
      throw wrap(e, "saving the clinic's name");
    }
    try {
      staff = db.InsertID(bound, nullptr,
                          "INSERT INTO staff (name, role, email, password_hash, pin_hash, discount_cap_percent, "
                          "can_approve_discount, practises) VALUES (?, 'owner', ?, ?, '', 100, 1, 1)",
                          owner.empty() ? std::string_view("Clinic Owner") : owner, address, passwordHash);
    } catch (const std::exception& e) {
      throw wrap(e, "creating the owner account");
    }
    // The registry needs no clinic: this runs on the caller's own context.
    try {
      db.Exec(ctx, "INSERT INTO logins (email, clinic_id, staff_id) VALUES (?, ?, ?)", address, clinic, staff);
    } catch (const std::exception& e) {
      // Another sign-up took the address since it was checked.
      if (IsUniqueViolation(e)) throw refuse(ErrEmailTaken);
      throw wrap(e, "registering the sign-in address");
    }
  } catch (...) {
    // The cascade removes everything already written for the clinic. A context of its own: the
    // caller's may be over, and no half-made clinic may stay.
    try {
      db.Exec(ctx.detached(), "DELETE FROM clinics WHERE id = ?", clinic);
    } catch (...) {
    }
    throw;
  }
  return {clinic, staff};
}

std::vector<std::int64_t> ClinicIDs(const Ctx& ctx, DB& db) {
  Rows rows;
  try {
    rows = db.Query(ctx, "SELECT id FROM clinics ORDER BY id");
  } catch (const std::exception& e) {
    throw wrap(e, "listing the clinics");
  }
  std::vector<std::int64_t> ids;
  while (rows.next()) ids.push_back(rows.get<std::int64_t>(0));
  return ids;
}

std::int64_t ClinicForLogin(const Ctx& ctx, DB& db, std::string_view email) {
  return lookup(ctx, db,
                "SELECT l.clinic_id FROM logins l JOIN clinics c ON c.id = l.clinic_id "
                "WHERE l.email = ? AND c.status = 'active'",
                normaliseLoginEmail(email));
}

std::int64_t ClinicForSession(const Ctx& ctx, DB& db, std::string_view tokenHash) {
  return lookup(ctx, db, "SELECT clinic_id FROM sessions WHERE token = ? AND expires_at > CURRENT_TIMESTAMP",
                tokenHash);
}

std::int64_t ClinicForReset(const Ctx& ctx, DB& db, std::string_view tokenHash) {
  return lookup(ctx, db,
                "SELECT r.clinic_id FROM password_resets r JOIN clinics c ON c.id = r.clinic_id "
                "WHERE r.token_hash = ? AND c.status = 'active'",
                tokenHash);
}

std::int64_t ClinicForDevice(const Ctx& ctx, DB& db, std::string_view serial) {
  return lookup(ctx, db,
                "SELECT d.clinic_id FROM device_serials d JOIN clinics c ON c.id = d.clinic_id "
                "WHERE d.serial = ? AND c.status = 'active'",
                normaliseSerial(serial));
}

std::int64_t ClinicForConnectKey(const Ctx& ctx, DB& db, std::string_view keyHash) {
  return lookup(ctx, db,
                "SELECT k.clinic_id FROM connect_keys k JOIN clinics c ON c.id = k.clinic_id "
                "WHERE k.key_hash = ? AND c.status = 'active'",
                keyHash);
}

std::int64_t ClinicForConnectCode(const Ctx& ctx, DB& db, std::string_view codeHash) {
  return lookup(ctx, db,
                "SELECT b.clinic_id FROM connect_code_book b JOIN clinics c ON c.id = b.clinic_id "
                "WHERE b.code_hash = ? AND b.expires_at > CURRENT_TIMESTAMP AND c.status = 'active'",
                codeHash);
}

void AddLogin(const Ctx& ctx, DB& db, std::string_view email, std::int64_t clinicID, std::int64_t staffID) {
  auto address = normaliseLoginEmail(email);
  try {
    db.Exec(ctx, "INSERT INTO logins (email, clinic_id, staff_id) VALUES (?, ?, ?)", address, clinicID, staffID);
  } catch (const std::exception& e) {
    if (IsUniqueViolation(e)) throw refuse(ErrEmailTaken);
    throw;
  }
}

std::int64_t AddStaff(const Ctx& ctx, DB& db, std::int64_t clinicID, const NewStaff& s) {
  auto address = normaliseLoginEmail(s.email);
  if (!usableEmail(address)) throw refuse(ErrEmailNeeded);
  std::int64_t taken = 0;
  try {
    db.QueryRow(ctx, "SELECT COUNT(*) FROM logins WHERE email = ?", address).scan(taken);
  } catch (const std::exception& e) {
    throw wrap(e, "checking the address");
  }
  if (taken > 0) throw refuse(ErrEmailTaken);
  bool practises = s.practises || s.role == "doctor";

  std::int64_t id = 0;
  try {
    id = db.InsertID(ctx, nullptr,
                     "INSERT INTO staff (name, role, email, speciality, qualifications, council_reg_no, "
                     "discount_cap_percent, can_approve_discount, practises, password_hash, pin_hash, must_change_pin) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '', '', 0)",
                     trim(s.name), s.role, address, s.speciality, s.qualifications, s.councilRegNo,
                     s.discountCapPercent, s.canApproveDiscount, practises);
  } catch (const std::exception& e) {
    if (IsUniqueViolation(e)) throw refuse(ErrEmailTaken);
    throw wrap(e, "creating the staff member");
  }
  try {
    AddLogin(ctx, db, address, clinicID, id);
  } catch (...) {
    try {
      db.Exec(ctx.detached(), "DELETE FROM staff WHERE id = ?", id);
    } catch (...) {
    }
    throw;
  }
  return id;
}

void ChangeStaffEmail(const Ctx& ctx, DB& db, std::int64_t clinicID, std::int64_t staffID, std::string_view email) {
  auto address = normaliseLoginEmail(email);
  if (!usableEmail(address)) throw refuse(ErrEmailNeeded);
  std::int64_t taken = 0;
  try {
    db.QueryRow(ctx, "SELECT COUNT(*) FROM logins WHERE email = ? AND staff_id <> ?", address, staffID).scan(taken);
  } catch (const std::exception& e) {
    throw wrap(e, "checking the address");
  }
  if (taken > 0) throw refuse(ErrEmailTaken);

  std::string old;
  try {
    db.QueryRow(ctx, "SELECT email FROM staff WHERE id = ?", staffID).scan(old);
  } catch (const std::exception& e) {
    throw wrap(e, "finding the staff member");
  }
  if (old == address) return;

  try {
    db.Exec(ctx, "UPDATE staff SET email = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", address, staffID);
  } catch (const std::exception& e) {
    if (IsUniqueViolation(e)) throw refuse(ErrEmailTaken);
    throw wrap(e, "changing the address");
  }

  try {
    auto r = db.Exec(ctx, "UPDATE logins SET email = ? WHERE staff_id = ? AND clinic_id = ?", address, staffID, clinicID);
    if (r.rowsAffected == 0) AddLogin(ctx, db, address, clinicID, staffID);
  } catch (const std::exception& e) {
    try {
      db.Exec(ctx.detached(), "UPDATE staff SET email = ? WHERE id = ?", old, staffID);
    } catch (...) {
    }
    if (IsUniqueViolation(e) || is(e, ErrEmailTaken)) throw refuse(ErrEmailTaken);
    throw wrap(e, "changing the sign-in address");
  }
}

}  // namespace sv::store
