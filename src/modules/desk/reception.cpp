/*
 * Registration, fee quoting and the list of unpaid bills, built on one Reception object that keeps
 * only pointers to the database, event hub, billing and clock. Register is the main path: it
 * validates, finds the patient, prices the visit through QuoteCharges, writes everything in one
 * transaction, then reads the patient back and announces the result. Its helpers take either the
 * database or the caller's open transaction, so the same write can run alone or as part of a
 * registration. Refusals carry status 400, while an unknown patient is ErrNotFound, which Register
 * relies on to tell a newcomer from a failed lookup.
 */
#include "modules/desk/reception.hpp"

#include "auth/access.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/identity/abha.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/messages.hpp"
#include "modules/desk/queries.hpp"
#include "modules/desk/rows.hpp"
#include "store/counter.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {


// Takes the row by value so that its strings can be moved out; a column added to the row reaches
// readers only once it is copied here too.
Patient patientOf(RegisterPatientRow r) {
  Patient p;
  p.id = r.id;
  p.code = std::move(r.code);
  p.name = std::move(r.name);
  p.phone = std::move(r.phone);
  p.ageYears = r.ageYears;
  p.dateOfBirth = std::move(r.dateOfBirth);
  p.sex = std::move(r.sex);
  p.bloodGroup = std::move(r.bloodGroup);
  p.address = std::move(r.address);
  p.allergies = std::move(r.allergies);
  p.conditions = std::move(r.conditions);
  p.language = std::move(r.language);
  p.whatsappConsent = r.whatsappConsent;
  p.createdAt = r.createdAt;
  p.cameThrough = std::move(r.cameThrough);
  p.referrer = std::move(r.referrer);
  p.aadhaarLast4 = std::move(r.aadhaarLast4);
  p.abhaNumber = std::move(r.abhaNumber);
  p.abhaAddress = std::move(r.abhaAddress);
  p.abhaVerified = std::move(r.abhaVerified);
  return p;
}

// One patient by id or by phone, whichever `by` asks for.
template <typename A>
Patient lookUp(const Ctx& ctx, store::DB& db, unsigned by, const A& arg) {
  // The variant number picks the query's condition, so the type of the argument has to suit it: an
  // id for by_id, normalised digits for by_phone.
  auto row = db.Maybe(ctx, q::patient_register_row.with(by), arg);
  if (!row) throw Error(ErrNotFound);
  return patientOf(std::move(*row));
}

// Only the last four digits of an Aadhaar number are kept.
std::string masked(const std::string& digits) {
  // Twelve digits ending in 9012 become "XXXXXXXX9012". No number stays empty, which Register
  // reads as nothing to update; anything else must have at least four digits.
  return digits.empty() ? std::string() : "XXXXXXXX" + digits.substr(digits.size() - 4);
}

// Whole years from the birth day to the local day of `now`.
std::int64_t ageOn(Time birth, Time now) {
  auto b = localParts(birth), n = localParts(now);
  std::int64_t age = n.year - b.year;
  // Takes a year off until the birthday is reached: born 15 June 1990, a patient is 33 on 14 June
  // 2024 and 34 the day after. Someone born on 29 February turns a year older on 1 March in a
  // common year.
  if (n.month < b.month || (n.month == b.month && n.day < b.day)) --age;
  return age;
}

// An active rate item by id or by code; a missing or retired one is no fee.
template <typename A>
std::optional<Charge> feeItem(const Ctx& ctx, store::DB& db, unsigned by, const A& key) {
  return db.Maybe(ctx, q::quote_fee.with(by), key);
}

// Writes the date of birth and the age it gives on the day of `now`; the rows changed.
std::int64_t writeBirth(const Ctx& ctx, store::On on, std::int64_t patientId, std::string_view dateOfBirth, Time birth,
                        Time now) {
  // The age is stored as a plain number beside the date, so it stays as of `now` until the next
  // write. A count of 0 means no such patient.
  return on.Exec(ctx, q::patient_birth_update, dateOfBirth, ageOn(birth, now), now, patientId).rowsAffected;
}

}  // namespace

std::string normalisePhone(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  // Cutting from the front drops a country code or leading zero and keeps the subscriber's digits.
  // A shorter number is left as typed, without padding.
  if (digits.size() > 10) digits.erase(0, digits.size() - 10);
  return digits;
}

// The lock comes before the read: two registrations reading first would both see the same highest
// id and hand out one code twice. The number is padded, not cut, so 42 gives "P-000042" and
// 1234567 gives "P-1234567".
std::string nextPatientCode(const Ctx& ctx, store::Tx& tx) {
  std::int64_t next = 0;
  wrapped("allocating a patient number", [&] {
    store::LockCounter(ctx, tx, "patient_code");
    next = tx.Value<std::int64_t>(ctx, q::patient_next_number);
  });
  return fmt::format("P-{:06d}", next);
}

Reception::Reception(store::DB& db, realtime::Hub& hub, const Billing& billing)
    : Reception(db, hub, billing, systemClock) {}
// Keeps addresses, not copies, so all four objects must outlive this one. Passing a clock lets the
// caller decide what "today" is.
Reception::Reception(store::DB& db, realtime::Hub& hub, const Billing& billing, const Clock& clock)
    : db_(&db), hub_(&hub), billing_(&billing), clock_(&clock) {}

// Compares the start of the birth day with the present moment, so a baby born today is accepted
// and tomorrow's date is refused, as is text that does not read as a day.
Time Reception::checkedBirth(std::string_view dateOfBirth) const {
  auto birth = startOfDay(dateOfBirth);
  if (!birth || *birth > clock_->now()) throw refuse(ErrDateOfBirth, 400);
  return *birth;
}

// Expects the caller to have checked the name, as Register does. The sex is checked before the
// patient counter is locked, so a refusal does not hold up other desks.
Patient Reception::createPatient(const Ctx& ctx, store::Tx& tx, const RegisterRequest& in) const {
  if (!in.sex.empty() && in.sex != "male" && in.sex != "female" && in.sex != "other")
    throw refuse(ErrPatientSex, 400);
  Patient p;
  p.code = nextPatientCode(ctx, tx);
  p.name = std::string(trimSpace(in.name));
  p.phone = normalisePhone(in.phone);
  // Whoever calls, the full number never reaches the row.
  const auto aadhaar = masked(normaliseAadhaar(in.aadhaar));
  std::optional<std::int64_t> age;
  // An age of 0 or less counts as not given and is stored as null rather than as a newborn's age.
  if (in.ageYears > 0) age = in.ageYears;
  p.id = tx.InsertID(ctx, q::patient_insert, p.code, p.name, p.phone, age, in.sex, in.bloodGroup, in.address,
                     in.allergies, in.conditions, aadhaar);
  return p;
}

Registration Reception::Register(const Ctx& ctx, std::int64_t staffId, const RegisterRequest& in,
                                 const std::function<void(store::Tx&, const Registration&)>& alsoInTx) const {
  if (trimSpace(in.name).empty()) throw refuse(ErrPatientName, 400);
  // Called only for its refusal, before anything is read or written; the date is parsed again when
  // it is stored.
  if (!in.dateOfBirth.empty()) checkedBirth(in.dateOfBirth);
  const auto aadhaar = masked(normaliseAadhaar(in.aadhaar));

  Registration out;
  bool found = false;
  // A picked id that does not exist ends the registration with ErrNotFound; it does not fall back
  // to the phone number or create a patient.
  if (in.patientId >= 1) {
    out.patient = PatientByID(ctx, in.patientId);
    found = true;
  } else {
    try {
      out.patient = FindByPhone(ctx, in.phone);
      found = true;
    } catch (const Error& e) {
      // Only "nobody has this phone" leads to a new patient. Swallowing other errors would turn a
      // failed read into a duplicate record.
      if (!is(e, ErrNotFound)) throw;
    }
  }
  out.existingPatient = found;

  // The fees are worked out before anything is written; a new patient's first visit is quoted as patient 0.
  Quote quote;
  // A casualty skips the quote, which leaves `lines` empty and so raises no bill below.
  if (!in.casualty) quote = QuoteCharges(ctx, out.patient.id, in.doctorId, in.specialist, in.newConsultation);
  std::vector<LineRequest> lines;
  for (const auto& c : quote.charges) lines.push_back({.rateItemId = c.rateItemId, .qty = 1});

  // One reading of the clock serves the whole registration, so the token date, arrival and update
  // times agree even if midnight passes meanwhile.
  const Time now = clock_->now();
  db_->InTx(ctx, [&](store::Tx& tx) {
    if (!found) out.patient = createPatient(ctx, tx, in);
    const auto id = out.patient.id;
    // An empty language is written as it is, without the list check. An unsupported one is refused
    // here inside the transaction, which also undoes a patient just created.
    if (in.language) {
      if (!in.language->empty() &&
          std::find(printLanguages.begin(), printLanguages.end(), *in.language) == printLanguages.end())
        throw refuse(ErrPrintLanguage, 400);
      tx.Exec(ctx, q::patient_language_update, *in.language, now, id);
    }
    // A new patient's digits went in with the insert; a known patient's are replaced only when the
    // desk entered a number.
    if (found && !aadhaar.empty()) tx.Exec(ctx, q::patient_aadhaar_update, aadhaar, now, id);
    // How a patient came is asked once; a later registration keeps the first answer.
    if (in.referral && out.patient.cameThrough.empty()) recordReferral(ctx, tx, id, *in.referral, now);
    if (in.whatsappConsent) recordConsent(ctx, store::On(*db_, tx), id, true, now);
    Visit& v = out.visit;
    v.patientId = id;
    v.tokenDate = localDay(now);
    v.kind = in.casualty ? VisitKind::Casualty : VisitKind::OP;
    if (in.doctorId > 0) v.doctorId = in.doctorId;
    v.reason = in.reason;
    // A casualty is treated before billing: in service from the start.
    v.status = in.casualty ? "in_service" : "registered";
    v.arrivedAt = now;
    v.id = tx.InsertID(ctx, q::visit_insert_registered, id, v.tokenDate, v.kind,
                       std::optional<std::int64_t>(v.doctorId), in.reason, v.status, now, now, now);
    // An emergency is treated before it is billed, and that bypass of the gate is written down.
    if (in.casualty) tx.Exec(ctx, q::casualty_exemption_insert, v.id, staffId, now);
    // The bill goes with the visit: a visit without it would wait unpaid, and the desk's retry
    // would open a second one.
    if (!lines.empty())
      out.invoice = billing_->createInvoiceTx(ctx, tx, id, v.id, Till::Reception, staffId, lines);
    if (!in.dateOfBirth.empty())
      writeBirth(ctx, store::On(*db_, tx), id, in.dateOfBirth, *startOfDay(in.dateOfBirth), now);
    // Runs last, when the visit id and any invoice are set, and a throw from it undoes the
    // registration. A new patient is still only partly filled here.
    if (alsoInTx) alsoInTx(tx, out);
  });
  // The answer is the patient as stored, with what this registration wrote and the row's own times.
  out.patient = PatientByID(ctx, out.patient.id);

  // Announced after the commit, so listeners who read in response find the rows, and a
  // registration that was rolled back is never announced.
  if (out.invoice) billing_->announcePending(ctx, *out.invoice);
  hub_->Publish(ctx, {.topic = realtime::topic::Tokens, .kind = realtime::kind::VisitRegistered});
  return out;
}

Patient Reception::FindByPhone(const Ctx& ctx, std::string_view phone) const {
  const auto digits = normalisePhone(phone);
  // Patients without a phone are stored with empty digits, so searching for an empty number could
  // match one of them.
  if (digits.empty()) throw Error(ErrNotFound);
  return lookUp(ctx, *db_, q::patient_register_row_when::by_phone, digits);
}

Patient patientByID(const Ctx& ctx, store::DB& db, std::int64_t id) {
  return lookUp(ctx, db, q::patient_register_row_when::by_id, id);
}

Patient Reception::PatientByID(const Ctx& ctx, std::int64_t id) const { return patientByID(ctx, *db_, id); }

// Builds the list in order: the registration fee if due, then at most one consultation fee, with
// the review, own and clinic fees tried in turn.
Quote Reception::QuoteCharges(const Ctx& ctx, std::int64_t patientId, std::int64_t doctorId, bool specialist,
                              bool newConsultation) const {
  Quote q;
  const std::int64_t earlier = patientId > 0 ? db_->Value<std::int64_t>(ctx, q::quote_earlier_visits, patientId) : 0;
  if (earlier == 0)
    if (auto reg = feeItem(ctx, *db_, q::quote_fee_when::by_code, std::string_view("REG"))) q.charges.push_back(*reg);

  QuoteDoctorFees fees;
  if (doctorId > 0)
    if (auto found = db_->Maybe(ctx, q::quote_doctor_fees, doctorId)) fees = *found;
  const auto& [ownItem, reviewItem, reviewDays] = fees;
  std::optional<Charge> own;
  if (ownItem) {
    // Looked up before the review is considered because ownFee is reported even when the review
    // fee is the one charged.
    own = feeItem(ctx, *db_, q::quote_fee_when::by_id, *ownItem);
    q.ownFee = own.has_value();
  }

  if (reviewItem && reviewDays > 0 && patientId > 0) {
    // With 7 review days, on 20 March the cutoff day is 13 March.
    const auto since = localDay(clock_->now() - std::chrono::days(reviewDays));
    const auto seen =
        db_->Value<std::optional<std::string>>(ctx, q::quote_last_review_day, patientId, doctorId, since);
    // A review item no longer active gives nothing, so the quote goes on to a full consultation.
    auto review = seen ? feeItem(ctx, *db_, q::quote_fee_when::by_id, *reviewItem) : std::nullopt;
    if (review) {
      // Set before newConsultation is looked at, so the desk can still see that a review was
      // possible when it asks for a full consultation.
      q.reviewOffered = true;
      q.lastSeen = *seen;
      if (!newConsultation) {
        review->note = "Review — seen " + dayMonth(*startOfDay(*seen));
        q.charges.push_back(*review);
        return q;
      }
    }
  }
  if (own) {
    q.charges.push_back(*own);
    return q;
  }
  if (auto fee = feeItem(ctx, *db_, q::quote_fee_when::by_code, std::string_view(specialist ? "OPC-SPL" : "OPC-GEN")))
    q.charges.push_back(*fee);
  return q;
}

std::vector<PendingPayment> Reception::PendingPayments(const Ctx& ctx, std::string_view till) const {
  const std::string_view which = till == Till::Pharmacy ? Till::Pharmacy : Till::Reception;
  std::vector<PendingPayment> out;
  wrapped("reading the bills waiting for payment", [&] {
    out = db_->All(ctx, q::till_pending_payments, which);
    for (auto& row : out) describeLines(ctx, *db_, row);
  });
  return out;
}

void describeLines(const Ctx& ctx, store::DB& db, PendingPayment& row) {
  // Appends to what the row already holds, so items must start empty; "Registration" and
  // "Dressing" give "Registration, Dressing".
  for (const auto& line : db.All<std::string>(ctx, q::till_bill_line_descriptions, row.invoiceId))
    row.items += (row.items.empty() ? "" : ", ") + line;
}

void Reception::SetDateOfBirth(const Ctx& ctx, std::int64_t patientId, std::string_view dateOfBirth) const {
  const Time birth = checkedBirth(dateOfBirth);
  // Registration ignores the count because its patient is known to exist; here the id comes from
  // outside, so no row changed means no patient.
  if (writeBirth(ctx, store::On(*db_), patientId, dateOfBirth, birth, clock_->now()) == 0) throw Error(ErrNotFound);
}

std::int64_t Reception::PatientOfVisit(const Ctx& ctx, std::int64_t visitId) const {
  return auth::PatientOfVisit(ctx, *db_, visitId);
}

}  // namespace sv::service
