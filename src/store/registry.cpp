/*
 * Creates clinics with their first owner and keeps the rows that tell which clinic a sign-in
 * address, a serial number or a hash belongs to. Writers and look-ups put a value through the same
 * normalising function, or use a hash as given, so the two sides have to change together. The
 * ClinicFor functions share one helper and join clinics to test the status. Where a change spans
 * several tables, as in Register, AddStaff and ChangeStaffEmail, a later step that fails undoes
 * the earlier ones by hand on a detached context, and the caller still gets the first failure.
 */
#include "store/registry.hpp"

#include "core/text.hpp"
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

SELECT sorvantile_seed_rate_card(sorvantile_current_clinic());

INSERT INTO letterheads (name, is_default, clinic_name, subtitle, footer_text)
SELECT 'Default', 1, name, CASE WHEN trim(phone) = '' THEN '' ELSE 'Ph ' || trim(phone) END, name
  FROM clinic WHERE clinic_id = sorvantile_current_clinic();
)sql";

// The presence of an "@" is the whole test: "desk@clinic" passes, "" and "front desk" do not.
// Callers pass the normalised address, so blanks alone count as empty.
bool usableEmail(std::string_view e) { return !e.empty() && e.find('@') != std::string_view::npos; }

// Runs a query for a single id. The arguments are taken by reference, which suits temporaries such
// as normaliseSerial(serial): they live until the call has returned. A miss leaves through scan as
// an exception, so the 0 below is no "not found" result.
template <typename... Args>
std::int64_t lookup(const Ctx& ctx, DB& db, std::string_view sql, const Args&... args) {
  std::int64_t id = 0;
  db.QueryRow(ctx, sql, args...).scan(id);
  return id;
}

}  // namespace

// The view points at a constant of static storage, so it stays valid for the whole run. Register
// executes this same text.
std::string_view ProvisionScript() noexcept { return kProvision; }

std::string normaliseLoginEmail(std::string_view email) {
  std::string out(trimSpace(email));
  // Only A to Z move: 'D' is 68, and 68 - 65 + 97 = 100 is 'd'. Other bytes, those of UTF-8
  // letters among them, stay as they are, so the result does not hang on a locale and a second
  // pass changes nothing.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// " ab-12x " becomes "AB-12X". AddDeviceSerial, ForgetDeviceSerial and ClinicForDevice all compare
// in this form; a change here would leave rows already stored under the old form unfound.
std::string normaliseSerial(std::string_view serial) {
  std::string out(trimSpace(serial));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Checks the input, inserts the clinics row on the caller's context, then binds to the new id and
// fills the clinic in. From the bind on, a failure passes through the outer handler, which deletes
// the clinics row; before it there is nothing to undo.
std::pair<std::int64_t, std::int64_t> Register(const Ctx& ctx, DB& db, std::string_view clinicName,
                                               std::string_view ownerName, std::string_view email,
                                               std::string_view passwordHash) {
  auto name = trimSpace(clinicName);
  auto owner = trimSpace(ownerName);
  auto address = normaliseLoginEmail(email);
  if (name.empty()) throw refuse(ErrClinicNeedsName);
  if (!usableEmail(address)) throw refuse(ErrEmailNeeded);

  // Refuses a known address before anything is written. The check reserves nothing, so the insert
  // into logins at the end still decides between two sign-ups running at once. The refusal is
  // thrown outside the try, or it would be wrapped as a failed check.
  bool taken = false;
  try {
    db.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM logins WHERE email = ?)", address).scan(taken);
  } catch (const std::exception& e) {
    throw wrap(e, "checking the email address");
  }
  if (taken) throw refuse(ErrEmailTaken);

  std::int64_t clinic = 0;
  try {
    clinic = db.InsertID(ctx, "INSERT INTO clinics (name) VALUES (?)", name);
  } catch (const std::exception& e) {
    throw wrap(e, "creating the clinic");
  }

  std::int64_t staff = 0;
  try {
    // The seed and the owner's rows are written through this bound context, since their statements
    // do not carry the clinic's id on insert.
    auto [bound, release] = db.Bind(ctx, clinic);
    // Released before the clinic is removed on a failure below: the guard ends first.
    struct Release {
      // A reference to the function from Bind. The guard is declared after it and so is destroyed
      // first, on a normal exit as on an exception.
      std::function<void()>& fn;
      ~Release() { fn(); }
    } guard{release};
    auto* conn = connFrom(bound);
    // Thrown inside the outer try, so the clinics row made above is removed in this case as well.
    if (!conn) throw Error("registering a clinic needs the hosted edition's database");

    try {
      // Must come before the updates below: it inserts the clinic row, the settings and the
      // letterhead that they change.
      conn->ExecScript(bound, kProvision);
    } catch (const std::exception& e) {
      throw wrap(e, "setting up the new clinic");
    }
    try {
      // The seed gives each clinic's own row the id 1, so id alone does not tell clinics apart;
      // clinic_id does.
      db.Exec(bound, "UPDATE clinic SET name = ? WHERE id = 1 AND clinic_id = ?", name, clinic);
    } catch (const std::exception& e) {
      throw wrap(e, "naming the new clinic");
    }
    try {
      // The seed has already stored this key with an empty value, so a plain insert would
      // conflict. The upsert replaces that value with the name.
      db.Exec(bound,
              "INSERT INTO settings (key, value) VALUES ('brand.hospital_name', ?) "
              "ON CONFLICT (clinic_id, key) DO UPDATE SET value = excluded.value",
              name);
    } catch (const std::exception& e) {
      throw wrap(e, "saving the clinic's name");
    }
    // The seed made the letterhead while the clinic still had the placeholder name; its footer
    // carries the name too, so it follows.
    try {
      db.Exec(bound, "UPDATE letterheads SET clinic_name = ?, footer_text = ? WHERE is_default = 1", name, name);
    } catch (const Error& e) {
      throw wrap(e, "naming the default letterhead");
    }
    try {
      // The owner starts with no PIN, a discount cap of 100 percent and the right to approve
      // discounts. A name that is blank after trimming becomes "Clinic Owner". The id returned
      // here goes into the logins row, which is why that row comes last.
      staff = db.InsertID(bound,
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
    } catch (...) {  // clean-up: the sign-up's own failure is the one to report
    }
    // Rethrows the failure that led here, not one from the DELETE: the inner handler has ended by
    // now, so the outer exception is the current one again.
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
  // With no clinics the loop never runs and the result is an empty list.
  std::vector<std::int64_t> ids;
  while (rows.next()) ids.push_back(rows.get<std::int64_t>(0));
  return ids;
}

// The join is there for the status: a login row of a clinic that is not active gives the same miss
// as an unknown address.
std::int64_t ClinicForLogin(const Ctx& ctx, DB& db, std::string_view email) {
  return lookup(ctx, db,
                "SELECT l.clinic_id FROM logins l JOIN clinics c ON c.id = l.clinic_id "
                "WHERE l.email = ? AND c.status = 'active'",
                normaliseLoginEmail(email));
}

std::optional<std::pair<Ctx, std::function<void()>>> BindSession(const Ctx& ctx, DB& db, std::string_view tokenHash,
                                                                 Time now) {
  // Kept in a local so that the text outlives the call, whatever the Value made from it holds on
  // to.
  auto expiry = SQLTime(now);
  const Value args[] = {toValue(tokenHash), toValue(expiry)};
  return Binding::BindFound(ctx, db, "SELECT clinic_id FROM sessions WHERE token = ? AND expires_at > ?", args);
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

// The comparison is strict: a code that expires exactly at now is already a miss. BookConnectCode
// writes the expiry through SQLTime too, so both sides have the same form.
std::int64_t ClinicForConnectCode(const Ctx& ctx, DB& db, std::string_view codeHash, Time now) {
  return lookup(ctx, db,
                "SELECT b.clinic_id FROM connect_code_book b JOIN clinics c ON c.id = b.clinic_id "
                "WHERE b.code_hash = ? AND b.expires_at > ? AND c.status = 'active'",
                codeHash, SQLTime(now));
}

// The clinic is read from the binding inside the statement, not passed in, so `on` has to be bound
// to the right clinic before the call.
void BookConnectCode(const Ctx& ctx, On on, std::string_view codeHash, Time expires) {
  on.Exec(ctx, "INSERT INTO connect_code_book (code_hash, clinic_id, expires_at) VALUES (?, sorvantile_current_clinic(), ?)",
          codeHash, SQLTime(expires));
}

void ForgetConnectCode(const Ctx& ctx, On on, std::string_view codeHash) {
  on.Exec(ctx, "DELETE FROM connect_code_book WHERE code_hash = ?", codeHash);
}

void AddConnectKey(const Ctx& ctx, On on, std::string_view keyHash) {
  on.Exec(ctx, "INSERT INTO connect_keys (key_hash, clinic_id) VALUES (?, sorvantile_current_clinic())", keyHash);
}

void ForgetConnectKey(const Ctx& ctx, On on, std::string_view keyHash) {
  on.Exec(ctx, "DELETE FROM connect_keys WHERE key_hash = ?", keyHash);
}

void AddDeviceSerial(const Ctx& ctx, On on, std::string_view serial) {
  on.Exec(ctx, "INSERT INTO device_serials (serial, clinic_id) VALUES (?, sorvantile_current_clinic())",
          normaliseSerial(serial));
}

// The serial is normalised as it was on insert; the raw text could miss the row, and a delete that
// matches nothing raises no error here.
void ForgetDeviceSerial(const Ctx& ctx, On on, std::string_view serial) {
  on.Exec(ctx, "DELETE FROM device_serials WHERE serial = ? AND clinic_id = sorvantile_current_clinic()",
          normaliseSerial(serial));
}

void AddLogin(const Ctx& ctx, DB& db, std::string_view email, std::int64_t clinicID, std::int64_t staffID) {
  // AddStaff and ChangeStaffEmail pass an address that is already normalised; doing it again is
  // harmless and covers direct callers.
  auto address = normaliseLoginEmail(email);
  try {
    db.Exec(ctx, "INSERT INTO logins (email, clinic_id, staff_id) VALUES (?, ?, ?)", address, clinicID, staffID);
  } catch (const std::exception& e) {
    if (IsUniqueViolation(e)) throw refuse(ErrEmailTaken);
    // Passed on without a step name; ChangeStaffEmail adds its own, AddStaff lets it through.
    throw;
  }
}

// Writes the staff row first, because the logins row needs its id, and deletes it again if the
// logins row cannot be written.
std::int64_t AddStaff(const Ctx& ctx, DB& db, std::int64_t clinicID, const NewStaff& s) {
  auto address = normaliseLoginEmail(s.email);
  if (!usableEmail(address)) throw refuse(ErrEmailNeeded);
  std::int64_t taken = 0;
  try {
    // COUNT gives a row even when nothing matches, so a free address reads as 0 and not as a miss.
    db.QueryRow(ctx, "SELECT COUNT(*) FROM logins WHERE email = ?", address).scan(taken);
  } catch (const std::exception& e) {
    throw wrap(e, "checking the address");
  }
  if (taken > 0) throw refuse(ErrEmailTaken);
  bool practises = s.practises || s.role == "doctor";

  std::int64_t id = 0;
  try {
    id = db.InsertID(ctx,
                     "INSERT INTO staff (name, role, email, speciality, qualifications, council_reg_no, "
                     "discount_cap_percent, can_approve_discount, practises, password_hash, pin_hash, must_change_pin) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '', '', 0)",
                     trimSpace(s.name), s.role, address, s.speciality, s.qualifications, s.councilRegNo,
                     s.discountCapPercent, s.canApproveDiscount, practises);
  } catch (const std::exception& e) {
    // The earlier count looked at logins only; a clash on the staff table itself is reported in
    // the same way.
    if (IsUniqueViolation(e)) throw refuse(ErrEmailTaken);
    throw wrap(e, "creating the staff member");
  }
  try {
    AddLogin(ctx, db, address, clinicID, id);
  } catch (...) {
    try {
      // Detached, so the row is removed even when the caller's context has ended, which may be the
      // very reason AddLogin failed.
      db.Exec(ctx.detached(), "DELETE FROM staff WHERE id = ?", id);
    } catch (...) {  // clean-up: the sign-in address's own failure is the one to report
    }
    throw;
  }
  return id;
}

// Changes the staff row and then the logins row. If the second step fails, the old address is
// written back to the first.
void ChangeStaffEmail(const Ctx& ctx, DB& db, std::int64_t clinicID, std::int64_t staffID, std::string_view email) {
  auto address = normaliseLoginEmail(email);
  if (!usableEmail(address)) throw refuse(ErrEmailNeeded);
  std::int64_t taken = 0;
  try {
    // The person's own row is left out, so entering the address they already have is not refused
    // as taken.
    db.QueryRow(ctx, "SELECT COUNT(*) FROM logins WHERE email = ? AND staff_id <> ?", address, staffID).scan(taken);
  } catch (const std::exception& e) {
    throw wrap(e, "checking the address");
  }
  if (taken > 0) throw refuse(ErrEmailTaken);

  // Read before the update, for two uses: to spot a change that changes nothing, and to restore
  // the row if the logins step fails.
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
    // No row changed means this person had no sign-in address yet, so one is added.
    if (r.rowsAffected == 0) AddLogin(ctx, db, address, clinicID, staffID);
  } catch (const std::exception& e) {
    try {
      db.Exec(ctx.detached(), "UPDATE staff SET email = ? WHERE id = ?", old, staffID);
    } catch (...) {  // clean-up: the sign-in address's own failure is the one to report
    }
    // A taken address arrives in two forms: as the raw violation from the UPDATE, or as the
    // refusal AddLogin has already made of it. Without the second test that refusal would be
    // wrapped as an ordinary failure.
    if (IsUniqueViolation(e) || is(e, ErrEmailTaken)) throw refuse(ErrEmailTaken);
    throw wrap(e, "changing the sign-in address");
  }
}

}  // namespace sv::store
