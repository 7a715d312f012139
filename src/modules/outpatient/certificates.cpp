/*
 * Builds the words of a certificate from a visit and the doctor's entries, and keeps the issued
 * ones in the database. Preview and Issue both go through render, so a preview is made by the same
 * steps as the stored text. Issue then takes a number, one transaction to an attempt, and reads
 * the new row back through Get. Cancel decides under a lock on the row, and Doc sets a stored
 * certificate beside its letterhead, people and signature. The object holds only pointers, so the
 * database, clock and letterheads must outlive it.
 */
#include "modules/outpatient/certificates.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "modules/desk/messages.hpp"
#include "modules/outpatient/queries.hpp"
#include "modules/outpatient/rows.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// A wording's setting key is prefix, kind and suffix: "certificates.medical_leave.wording".
// SetWording writes that form and Wording takes it apart again.
constexpr std::string_view Prefix = "certificates.";
constexpr std::string_view Suffix = ".wording";
// Numbers tried past the count before issuing gives up.
constexpr int NumberAttempts = 6;

// A day that does not parse gives empty text instead of an error.
std::string longDay(std::string_view day) {
  auto t = startOfDay(day);
  return t ? longDate(*t) : "";
}

// The kinds are the keys of the default wordings, so a kind that passes here is also found in the
// map Wording returns.
void checkKind(std::string_view kind) {
  if (!tables().certificateWordings.contains(kind)) throw refuse(ErrCertificateKind, 400);
}

}  // namespace

// Built on the first call and shared from then on, so the reference stays good for the life of the
// program.
const TextSet& certificateBlanks() {
  static const TextSet blanks = {"patient", "age",   "date",     "diagnosis", "from",
                                 "until",   "days",  "resume",   "activity",  "referrer"};
  return blanks;
}

Certificates::Certificates(store::DB& db) : Certificates(db, systemClock) {}
Certificates::Certificates(store::DB& db, const Clock& clock) : db_(&db), clock_(&clock) {}
// The only constructor that sets branding_, which Doc requires.
Certificates::Certificates(store::DB& db, const Branding& branding) : Certificates(db, systemClock) {
  branding_ = &branding;
}

// Starts from the defaults and only replaces values, so the answer holds each default kind
// whatever the settings contain.
TextMap Certificates::Wording(const Ctx& ctx) const {
  TextMap out = tables().certificateWordings;
  std::vector<store::Setting> rows;
  try {
    rows = store::settingsWithPrefix(ctx, *db_, Prefix);
  } catch (const Error& e) {
    throw wrap(e, "reading certificate wording");
  }
  for (const auto& [key, value] : rows) {
    // "certificates.medical_leave.wording" loses its 13 leading characters here and the 8 of the
    // suffix below, leaving "medical_leave". A key shorter than the prefix would make substr
    // throw, so this leans on the prefix search above.
    std::string_view kind = std::string_view(key).substr(Prefix.size());
    if (!kind.ends_with(Suffix)) continue;
    kind.remove_suffix(Suffix.size());
    // Keys of unknown kinds are passed over. A blank value leaves the default standing, which is
    // how saving an empty wording brings it back.
    if (auto it = out.find(kind); it != out.end() && !trimSpace(value).empty()) it->second = value;
  }
  return out;
}

void Certificates::SetWording(const Ctx& ctx, std::string_view kind, std::string_view wording) const {
  checkKind(kind);
  // Checked before the write, so a wording that is refused leaves the stored one in force.
  checkBlanks(wording, certificateBlanks());
  store::putSetting(ctx, *db_, fmt::format("{}{}{}", Prefix, kind, Suffix), trimSpace(wording));
}

Certificates::Rendered Certificates::render(const Ctx& ctx, std::int64_t visitId, const IssueRequest& in) const {
  checkKind(in.kind);
  Rendered out;
  out.stored = in;
  // A reference into the result: the trimming and clearing below shape the row Issue inserts,
  // while the caller's request stays as it was.
  auto& req = out.stored;
  req.diagnosis = trimSpace(in.diagnosis);
  req.activity = trimSpace(in.activity);
  req.remarks = trimSpace(in.remarks);

  const auto visit = db_->Maybe(ctx, q::certificate_visit, visitId);
  if (!visit) throw Error(ErrNotFound);
  out.patientId = visit->patientId;
  // Bound by position, so these names must follow the order of the fields in the visit row.
  const auto& [_, name, sex, age, tokenDate, referrer] = *visit;

  // Any sex other than "male" or "female" gives the bare name, without a title.
  TextMap values = {
      {"patient", (sex == "male" ? "Mr. " : sex == "female" ? "Ms. " : "") + name},
      {"date", longDay(tokenDate)},
      {"diagnosis", req.diagnosis},
      {"activity", req.activity},
  };
  if (age) values["age"] = std::to_string(*age);

  if (req.kind == "medical_leave") {
    auto from = startOfDay(req.restFrom), until = startOfDay(req.restUntil);
    // Both dates must parse before they are compared. The same day twice is allowed and counts as
    // one day of rest.
    if (!from || !until || *until < *from) throw refuse(ErrLeaveDays, 400);
    // Calendar days between the two local midnights, both counted.
    auto days = std::chrono::round<std::chrono::days>(*until - *from).count() + 1;
    values["from"] = longDate(*from);
    values["until"] = longDate(*until);
    // From 2 to 4 March is a difference of 2, plus 1, so "3 days". Rounding matters when the
    // clocks change between the midnights: 47 hours still round to 2 days, where cutting off would
    // give 1.
    values["days"] = days == 1 ? "1 day" : fmt::format("{} days", days);
    // Rest until 4 March means resuming on 5 March.
    values["resume"] = longDate(addDate(*until, 0, 0, 1));
  } else if (req.kind == "fitness_resume") {
    auto resume = startOfDay(req.restFrom);
    if (!resume) throw refuse(ErrResumeDay, 400);
    values["resume"] = longDate(*resume);
    // This kind has one date, kept in restFrom; an end date sent along must not reach the stored
    // row.
    req.restUntil.clear();
  } else if (req.kind == "fitness_activity") {
    if (req.activity.empty()) throw refuse(ErrActivity, 400);
    req.restFrom.clear();
    req.restUntil.clear();
  } else {  // referral_reply
    // Any kind not named above lands here, so a new kind in the wordings table needs its own
    // branch if it takes dates or an activity.
    values["referrer"] = referrer;
    req.restFrom.clear();
    req.restUntil.clear();
    req.activity.clear();
  }

  // Cannot miss, since checkKind has passed the kind against the same table.
  const auto wording = Wording(ctx).at(req.kind);
  auto filled = fill(wording, values);
  if (!filled.complete) {
    // Relies on the filled values standing in the order of the wording's blanks. The first empty
    // one is named in the refusal, by its hint or, lacking one, by the blank itself, as "{age}".
    const auto blanks = blanksOf(wording);
    for (std::size_t i = 0; i < blanks.size(); ++i) {
      if (!filled.values[i].empty()) continue;
      const auto& hints = tables().certificateBlankHints;
      auto hint = hints.find(blanks[i].name);
      throw Error(ErrCertificateNeeds,
                  fmt::format("{}: {}", ErrCertificateNeeds.text,
                              hint != hints.end() ? hint->second : fmt::format("{{{}}}", blanks[i].name)))
          .asRefusal(400);
    }
  }
  // Remarks are joined on after the filling, so braces typed in them stay as typed.
  out.body = req.remarks.empty() ? filled.text : filled.text + "\n\n" + req.remarks;
  return out;
}

std::string Certificates::Preview(const Ctx& ctx, std::int64_t visitId, const IssueRequest& in) const {
  return render(ctx, visitId, in).body;
}

Certificate Certificates::Issue(const Ctx& ctx, std::int64_t visitId, const Staff& issuer,
                                const IssueRequest& in) const {
  // Rendered once, outside the attempts, so a retry changes the number and never the words.
  const auto r = render(ctx, visitId, in);
  // The year on the local clock, which decides the series the number falls in.
  const auto year = fmt::format("{:04d}", localParts(clock_->now()).year);
  std::int64_t id = 0;
  // Each attempt is a transaction of its own: on PostgreSQL a failed insert ends its
  // transaction, so the next number cannot be tried inside it.
  for (int a = 0; a < NumberAttempts && id == 0; ++a) {
    try {
      db_->InTx(ctx, [&](store::Tx& tx) {
        // Locked before counting: two issuers who counted first would arrive at the same number.
        store::LockCounter(ctx, tx, "certificate_number");
        const auto made = tx.Value<std::int64_t>(ctx, q::certificate_count_of_year, fmt::format("MC-{}-%", year));
        // With 41 counted, the first attempt tries 0042 and, if the count is still 41, the second
        // tries 0043. Four digits are a minimum width, so 10000 prints in full.
        id = tx.InsertID(ctx, q::certificate_insert, fmt::format("MC-{}-{:04d}", year, made + 1 + a), visitId,
                         r.patientId, issuer.id, r.stored.kind, r.stored.diagnosis, r.stored.restFrom,
                         r.stored.restUntil, r.stored.activity, r.stored.remarks, r.body);
      });
    } catch (const Error& e) {
      // The id may already be set when the commit fails; left so, it would end the loop as if the
      // certificate existed. Only a uniqueness clash is tried again, and the last attempt throws
      // even then, so id is never 0 after the loop.
      id = 0;
      if (!store::IsUniqueViolation(e) || a + 1 == NumberAttempts) throw wrap(e, "issuing the certificate");
    }
  }
  return Get(ctx, id);
}

Certificate Certificates::Get(const Ctx& ctx, std::int64_t id) const {
  auto found = db_->Maybe(ctx, q::certificate_list.with(q::certificate_list_when::by_id), id);
  if (!found) throw Error(ErrNotFound);
  return std::move(*found);
}

std::vector<Certificate> Certificates::ForVisit(const Ctx& ctx, std::int64_t visitId) const {
  return db_->All(ctx, q::certificate_list.with(q::certificate_list_when::by_visit), visitId);
}

void Certificates::Cancel(const Ctx& ctx, std::int64_t id, std::string_view reason, const Staff& by) const {
  const std::string why(trimSpace(reason));
  // Refused before a transaction is opened, since this needs nothing from the database.
  if (why.empty()) throw refuse(ErrCancelReason, 400);
  db_->InTx(ctx, [&](store::Tx& tx) {
    // Read under the row's lock, so that of two cancels at once the second finds it cancelled.
    if (!tx.Maybe<std::int64_t>(ctx, q::certificate_lock, id)) throw Error(ErrNotFound);
    // Must follow the lock, because both checks below judge this copy. A cancelled certificate is
    // refused as such before the caller's right to cancel is looked at.
    const auto c = tx.One(ctx, q::certificate_list.with(q::certificate_list_when::by_id), id);
    if (c.cancelledAt) throw refuse(ErrAlreadyCancelled, 409);
    if (c.doctorId != by.id && !by.permissions.contains("care.certificates_any")) throw refuse(ErrNotYourCertificate, 403);
    tx.Exec(ctx, q::certificate_cancel, clock_->now(), by.id, why, id);
  });
}

CertificateDoc Certificates::Doc(const Ctx& ctx, std::int64_t id, std::int64_t letterheadId) const {
  // Tested before any read, as the constructors without letterheads leave the pointer null.
  if (!branding_) throw Error("certificate pages need the clinic's letterheads");
  CertificateDoc d;
  d.certificate = Get(ctx, id);
  auto [letterhead, credit] = branding_->paperFor(ctx, letterheadId, "certificates");
  d.letterhead = std::move(letterhead);
  d.creditLine = std::move(credit);
  // Names are looked up each time the page is made, while the body stays as stored at issue.
  const auto people = db_->One(ctx, q::certificate_doc_people, d.certificate.patientId, d.certificate.doctorId);
  d.patientName = people.patientName;
  d.patientCode = people.patientCode;
  d.doctor.id = people.doctorId;
  d.doctor.name = people.doctorName;
  d.doctor.qualifications = people.qualifications;
  d.doctor.councilRegNo = people.councilRegNo;
  d.signatureAssetId = branding_->signatureOf(ctx, d.doctor.id);
  return d;
}

}  // namespace sv::service
