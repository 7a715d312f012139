/*
 * Checks and stores the employment record of a person, and keeps their credentials with optional
 * uploaded pages. Text from forms is trimmed and brought to one form before it is checked, and
 * checks come before writes, so a refusal leaves the stored data as it was. Save and AddCredential
 * return what they read back through the same code that serves plain reads. Credentials are
 * retired with a reason, and their remaining days are worked out at each read from the service's
 * clock.
 */
#include "modules/payroll/staff_records.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "domain/records.hpp"
#include "modules/lab/lab_reports.hpp"
#include "modules/payroll/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and accented letters fail.
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// "^[A-Z]{4}0[A-Z0-9]{6}$": the bank's four letters, a zero, the branch.
bool ifsc(std::string_view s) {
  if (s.size() != 11 || s[4] != '0') return false;
  // Position 4 was tested above, so the loop lets it through. In "IOBA0001234" the first four must
  // be letters and the last six may be letters or digits.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i < 4 ? !upper(s[i]) : i > 4 && !upper(s[i]) && !digit(s[i])) return false;
  return true;
}

// "^[A-Z]{5}[0-9]{4}[A-Z]$".
bool pan(std::string_view s) {
  if (s.size() != 10) return false;
  // Positions 0 to 4 and 9 are letters, 5 to 8 digits, as in "ABCDE1234F". Lower case fails, which
  // is why Save raises the case first.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i < 5 || i == 9 ? !upper(s[i]) : !digit(s[i])) return false;
  return true;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The trimmed view points into `s` itself, so it is copied to a new string before `s` is
// overwritten.
void trimIn(std::string& s) { s = std::string(trimSpace(s)); }

// An empty date means not given and is accepted; callers that need a date must test for that
// themselves.
bool dateOrEmpty(std::string_view s) { return s.empty() || startOfDay(s).has_value(); }

bool kindOfEmployment(std::string_view k) {
  return k == "permanent" || k == "contract" || k == "trainee" || k == "fixed_term" || k == "consultant";
}

}  // namespace

std::string normalUserNo(std::string_view text) {
  text = trimSpace(text, " ");
  // Empty text does not count as a number, so it stays empty and does not become "0".
  bool number = !text.empty();
  for (char c : text) number = number && digit(c);
  if (!number) return std::string(text);
  // All zeros would leave nothing after stripping, so "000" becomes "0". Text with any other
  // character, such as "A07", keeps its zeros.
  const auto first = text.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(text.substr(first));
}

std::optional<std::int64_t> daysLeft(std::string_view day, Time now) {
  const auto at = startOfDay(day);
  if (!at) return std::nullopt;
  // Taking midnight of `now` removes the time of day, so the answer is the same all day long. At
  // 15:30 on 2026-10-12, the 15th is 72 hours from midnight and gives 3, and the 10th gives -2.
  return std::chrono::duration_cast<std::chrono::hours>(*at - midnight(now)).count() / 24;
}

// Also serves as the test that a person exists: Save and AddCredential call it first and drop the
// result, relying on its throw.
std::string StaffRecords::name(const Ctx& ctx, std::int64_t staffId) const {
  return db_->Value<std::string>(ctx, q::record_staff_name, staffId);
}

// Exactly one of the two ids should be given. `staffId` wins when both are, and with neither the
// empty `id` would be dereferenced.
std::vector<Credential> StaffRecords::credentials(const Ctx& ctx, std::optional<std::int64_t> staffId,
                                                  std::optional<std::int64_t> id) const {
  std::vector<CredentialRow> rows;
  try {
    rows = staffId ? db_->All(ctx, q::staff_credentials_list.with(q::staff_credentials_list_when::of_staff), *staffId)
                   : db_->All(ctx, q::staff_credentials_list.with(q::staff_credentials_list_when::one), *id);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the credentials");
  }
  // Read once, so that all rows are measured from the same day even if midnight passes during the
  // loop.
  const Time now = clock_->now();
  std::vector<Credential> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    Credential c{.id = r.id,
                 .isDocument = r.isDocument,
                 .name = std::move(r.name),
                 .number = std::move(r.number),
                 .validUntil = r.validUntil,
                 .note = std::move(r.note),
                 .pageName = std::move(r.pageName),
                 .addedBy = std::move(r.addedBy),
                 .addedAt = RFC3339FromSQL(r.addedAt),
                 .retiredWhy = std::move(r.retiredWhy)};
    // A retired credential gets no countdown. The date is read from the row again here, which is
    // why it was copied above and not moved.
    if (c.retiredWhy.empty()) c.daysLeft = daysLeft(r.validUntil, now);
    out.push_back(std::move(c));
  }
  return out;
}

StaffRecord StaffRecords::Get(const Ctx& ctx, std::int64_t staffId) const {
  StaffRecord out;
  auto& e = out.employment;
  e.staffId = staffId;
  e.name = name(ctx, staffId);
  // What a person without a stored employment record shows; a stored row replaces the whole
  // struct, name and id included.
  e.kind = "permanent";
  if (auto row = db_->Maybe(ctx, q::employment_of, staffId)) {
    e = std::move(*row);
    e.updatedAt = RFC3339FromSQL(e.updatedAt);
    // A stored 0 and no value both mean nobody, or no fixed shift, so readers are given just the
    // empty form.
    if (e.reportsTo && *e.reportsTo == 0) e.reportsTo.reset();
    if (e.shiftId && *e.shiftId == 0) e.shiftId.reset();
  }
  out.credentials = credentials(ctx, staffId, std::nullopt);
  return out;
}

StaffRecord StaffRecords::Save(const Ctx& ctx, Employment in, const Staff& saver) const {
  name(ctx, in.staffId);
  // The device number is not in this list because normalUserNo trims it further down.
  for (auto* s : {&in.employeeCode, &in.department, &in.designation, &in.joinedOn, &in.dateOfBirth, &in.address,
                  &in.bloodGroup, &in.emergencyName, &in.emergencyRelation, &in.emergencyPhone, &in.bankAccount,
                  &in.bankIfsc, &in.pan, &in.leftOn, &in.leavingReason})
    trimIn(*s);
  in.bankIfsc = upperASCII(in.bankIfsc);
  in.pan = upperASCII(in.pan);
  if (in.kind.empty()) in.kind = "permanent";
  if (!kindOfEmployment(in.kind)) throw refuse(ErrEmploymentKind, 400);
  if (!dateOrEmpty(in.joinedOn) || !dateOrEmpty(in.dateOfBirth) || !dateOrEmpty(in.leftOn))
    throw refuse(ErrRecordDate, 400);
  if (!in.bankIfsc.empty() && !ifsc(in.bankIfsc)) throw refuse(ErrIFSC, 400);
  if (!in.pan.empty() && !pan(in.pan)) throw refuse(ErrPAN, 400);
  const std::int64_t reportsTo = in.reportsTo.value_or(0), shift = in.shiftId.value_or(0);
  // Tested after 0 has been taken to mean nobody, the same value that is written as null below.
  if (reportsTo == in.staffId) throw refuse(ErrReportsToSelf, 400);
  if (shift != 0 && db_->Value<std::int64_t>(ctx, q::shift_active_count, shift) == 0)
    throw refuse(ErrRecordShift, 400);
  if (in.weeklyOff < -1 || in.weeklyOff > 6) throw refuse(ErrWeeklyOff, 400);
  if (!in.leftOn.empty() && in.leavingReason.empty()) throw refuse(ErrSayWhy, 400);
  // The person's own id is passed too, so that saving a record again with its code unchanged is
  // not refused. Empty codes are not compared, so many people may have none.
  if (!in.employeeCode.empty() && db_->Value<std::int64_t>(ctx, q::employee_code_holders, in.employeeCode, in.staffId))
    throw refuse(ErrEmployeeCode, 409);
  in.deviceUser = normalUserNo(in.deviceUser);

  const auto now = clock_->now();
  // The update and the insert share this one argument list, so both queries must take the same
  // parameters in the same order, with the staff id last.
  const auto write = [&](const auto& query) {
    return db_->Exec(ctx, query, in.employeeCode, in.kind, in.department, in.designation, store::orNull(reportsTo),
                     in.joinedOn, in.dateOfBirth, in.address, in.bloodGroup, in.emergencyName, in.emergencyRelation,
                     in.emergencyPhone, in.bankAccount, in.bankIfsc, in.pan, in.leftOn, in.leavingReason,
                     store::orNull(shift), in.weeklyOff, in.deviceUser, store::orNull(saver.id), now, in.staffId);
  };
  try {
    // The update goes first; when it touches no row the person has no record yet and one is
    // inserted.
    if (write(q::employment_update).rowsAffected == 0) write(q::employment_insert);
  } catch (const Error& e) {
    // Another save took the code between the check and the write.
    if (!in.employeeCode.empty() && store::IsUniqueViolation(e) &&
        db_->Value<std::int64_t>(ctx, q::employee_code_holders, in.employeeCode, in.staffId))
      throw refuse(ErrEmployeeCode, 409);
    throw;
  }
  // Runs over all leavers, not just this person, and before the read-back. The last working day
  // itself is not yet past, so someone leaving today can still sign in.
  CloseLeavers(ctx);
  return Get(ctx, in.staffId);
}

void StaffRecords::CloseLeavers(const Ctx& ctx) const { db_->Exec(ctx, q::leavers_close, localDay(clock_->now())); }

Credential StaffRecords::AddCredential(const Ctx& ctx, std::int64_t staffId, std::string_view fileName,
                                       std::istream* content, CredentialInput in, const Staff& adder) const {
  name(ctx, staffId);
  for (auto* s : {&in.name, &in.number, &in.validUntil, &in.note}) trimIn(*s);
  if (in.name.empty()) throw refuse(ErrCredentialName, 400);
  if (!dateOrEmpty(in.validUntil)) throw refuse(ErrRecordDate, 400);
  std::string path, page;
  // A page needs both a stream and a file name; with either missing the credential is stored
  // without one.
  if (content && !fileName.empty()) {
    // The type is checked before anything is written, so a refused file leaves nothing on disk.
    checkUploadType(fileName);
    path = writeUpload(dir_, fmt::format("staff-{}", staffId), fileName, *content, *clock_).path;
    page = displayName(fileName);
  }
  std::int64_t id = 0;
  try {
    id = db_->InsertID(ctx, q::credential_insert, staffId, in.isDocument, in.name, in.number, in.validUntil, in.note,
                       path, page, store::orNull(adder.id), clock_->now());
  } catch (const Error&) {
    // Nothing recorded: the page goes too.
    std::error_code ec;
    // The form with an error code does not throw, so a failed removal cannot hide the database
    // error that is rethrown.
    if (!path.empty()) std::filesystem::remove(path, ec);
    throw;
  }
  // Outside the try block on purpose: once the row exists its page must stay, even if this read
  // fails.
  auto made = credentials(ctx, std::nullopt, id);
  if (made.empty()) throw Error(ErrNotFound);
  return std::move(made.front());
}

void StaffRecords::RetireCredential(const Ctx& ctx, std::int64_t staffId, std::int64_t credentialId,
                                    std::string_view why) const {
  why = trimSpace(why);
  if (why.empty()) throw refuse(ErrSayWhy, 400);
  // One changed row means it is done. Otherwise the next query tells a credential that this person
  // does not have from one already put aside.
  if (db_->Exec(ctx, q::credential_retire, why, clock_->now(), credentialId, staffId).rowsAffected == 1) return;
  if (db_->Value<std::int64_t>(ctx, q::credential_exists, credentialId, staffId) == 0) throw Error(ErrNotFound);
  throw refuse(ErrPutAside, 409);
}

Opened StaffRecords::CredentialPage(const Ctx& ctx, std::int64_t staffId, std::int64_t credentialId) const {
  // Asked for by credential and person together, so an id that belongs to someone else does not
  // open a page here.
  const auto path = db_->Value<std::string>(ctx, q::credential_page, credentialId, staffId);
  return openUpload(dir_, path);
}

std::vector<Lapsing> StaffRecords::LapsingSoon(const Ctx& ctx) const {
  const Time now = clock_->now();
  std::vector<Lapsing> out;
  // Only an upper bound is given, so credentials that have already lapsed come too. On 2026-10-01
  // the bound is 2026-10-31.
  for (auto& r : db_->All(ctx, q::credentials_lapsing, localDay(addDate(now, 0, 0, 30))))
    out.push_back({.staffId = r.staffId,
                   .staff = std::move(r.staff),
                   .name = std::move(r.name),
                   .validUntil = r.validUntil,
                   .daysLeft = daysLeft(r.validUntil, now).value_or(0)});
  return out;
}

}  // namespace sv::service
