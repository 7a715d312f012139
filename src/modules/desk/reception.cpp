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
#include "store/counter.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {


// The register row as every reader shows it; scanPatient reads it in this column order.
constexpr std::string_view kPatientQuery =
    "SELECT p.id, p.code, p.name, p.phone, p.age_years, COALESCE(p.date_of_birth, ''), p.sex, p.blood_group, "
    "p.address, p.allergies, p.conditions, p.language, "
    "CASE WHEN p.whatsapp_consent_at IS NULL THEN 0 ELSE 1 END, p.created_at, p.came_through, "
    "COALESCE(r.name, ''), SUBSTR(p.aadhaar, 9, 4), p.abha_number, p.abha_address, p.abha_verified "
    "FROM patients p LEFT JOIN referrers r ON r.id = p.referrer_id ";

bool scanPatient(store::Row row, Patient& p) {
  std::optional<std::int64_t> age;
  std::string dob, sex, blood, address, allergies, conditions, referrer, last4, abhaNumber, abhaAddress, abhaVerified;
  if (!row.found(p.id, p.code, p.name, p.phone, age, dob, sex, blood, address, allergies, conditions, p.language,
                 p.whatsappConsent, p.createdAt, p.cameThrough, referrer, last4, abhaNumber, abhaAddress,
                 abhaVerified))
    return false;
  p.ageYears = age;
  p.dateOfBirth = dob;
  p.sex = sex;
  p.bloodGroup = blood;
  p.address = address;
  p.allergies = allergies;
  p.conditions = conditions;
  p.referrer = referrer;
  p.aadhaarLast4 = last4;
  p.abhaNumber = abhaNumber;
  p.abhaAddress = abhaAddress;
  p.abhaVerified = abhaVerified;
  return true;
}

// One patient of the query's WHERE clause and its one argument.
template <typename A>
Patient lookUp(const Ctx& ctx, store::DB& db, std::string_view where, const A& arg) {
  Patient p;
  bool found = false;
  try {
    found = scanPatient(db.QueryRow(ctx, std::string(kPatientQuery) + std::string(where), arg), p);
  } catch (const Error& e) {
    throw wrap(e, "looking up a patient");
  }
  if (!found) throw Error(ErrNotFound);
  return p;
}

// Only the last four digits of an Aadhaar number are kept.
std::string masked(const std::string& digits) {
  return digits.empty() ? std::string() : "XXXXXXXX" + digits.substr(digits.size() - 4);
}

// Whole years from the birth day to the local day of `now`.
std::int64_t ageOn(Time birth, Time now) {
  auto b = localParts(birth), n = localParts(now);
  std::int64_t age = n.year - b.year;
  if (n.month < b.month || (n.month == b.month && n.day < b.day)) --age;
  return age;
}

// An active rate item by id or by code; a missing or retired one is no fee.
template <typename A>
std::optional<Charge> feeItem(const Ctx& ctx, store::DB& db, std::string_view by, const A& key) {
  Charge c;
  std::int64_t rate = 0;
  if (!db.QueryRow(ctx, fmt::format("SELECT id, code, name, rate_paise FROM rate_items WHERE active = 1 AND {} = ?", by),
                   key)
           .found(c.rateItemId, c.code, c.label, rate))
    return std::nullopt;
  c.amountPaise = Paise(rate);
  return c;
}

// Writes the date of birth and the age it gives on the day of `now`; the rows changed.
std::int64_t writeBirth(const Ctx& ctx, store::On on, std::int64_t patientId, std::string_view dateOfBirth, Time birth,
                        Time now) {
  store::ExecResult r;
  wrapped("recording the date of birth", [&] {
    r = on.Exec(ctx, "UPDATE patients SET date_of_birth = ?, age_years = ?, updated_at = ? WHERE id = ?", dateOfBirth,
                ageOn(birth, now), now, patientId);
  });
  return r.rowsAffected;
}

}  // namespace

std::string normalisePhone(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() > 10) digits.erase(0, digits.size() - 10);
  return digits;
}

std::string nextPatientCode(const Ctx& ctx, store::Tx& tx) {
  std::int64_t next = 0;
  wrapped("allocating a patient number", [&] {
    store::LockCounter(ctx, tx, "patient_code");
    tx.QueryRow(ctx, "SELECT COALESCE(MAX(id), 0) + 1 FROM patients").scan(next);
  });
  return fmt::format("P-{:06d}", next);
}

Reception::Reception(store::DB& db, realtime::Hub& hub, const Billing& billing)
    : Reception(db, hub, billing, systemClock) {}
Reception::Reception(store::DB& db, realtime::Hub& hub, const Billing& billing, const Clock& clock)
    : db_(&db), hub_(&hub), billing_(&billing), clock_(&clock) {}

Time Reception::checkedBirth(std::string_view dateOfBirth) const {
  auto birth = startOfDay(dateOfBirth);
  if (!birth || *birth > clock_->now()) throw refuse(ErrDateOfBirth, 400);
  return *birth;
}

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
  if (in.ageYears > 0) age = in.ageYears;
  wrapped("registering the patient", [&] {
    p.id = db_->InsertID(ctx, &tx,
                         "INSERT INTO patients (code, name, phone, age_years, sex, blood_group, address, allergies, "
                         "conditions, aadhaar) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         p.code, p.name, p.phone, age, in.sex, in.bloodGroup, in.address, in.allergies, in.conditions,
                         aadhaar);
  });
  if (!aadhaar.empty()) p.aadhaarLast4 = aadhaar.substr(8);
  return p;
}

Registration Reception::Register(const Ctx& ctx, std::int64_t staffId, const RegisterRequest& in) const {
  if (trimSpace(in.name).empty()) throw refuse(ErrPatientName, 400);
  if (!in.dateOfBirth.empty()) checkedBirth(in.dateOfBirth);
  const auto aadhaar = masked(normaliseAadhaar(in.aadhaar));

  Registration out;
  bool found = false;
  if (in.patientId >= 1) {
    out.patient = PatientByID(ctx, in.patientId);
    found = true;
  } else {
    try {
      out.patient = FindByPhone(ctx, in.phone);
      found = true;
    } catch (const Error& e) {
      if (!is(e, ErrNotFound)) throw;
    }
  }
  out.existingPatient = found;

  // The fees are worked out before anything is written; a new patient's first visit is quoted as patient 0.
  Quote quote;
  if (!in.casualty) quote = QuoteCharges(ctx, out.patient.id, in.doctorId, in.specialist, in.newConsultation);
  std::vector<LineRequest> lines;
  for (const auto& c : quote.charges) lines.push_back({.rateItemId = c.rateItemId, .qty = 1});

  const Time now = clock_->now();
  db_->InTx(ctx, [&](store::Tx& tx) {
    if (!found) out.patient = createPatient(ctx, tx, in);
    const auto id = out.patient.id;
    if (in.language) {
      if (!in.language->empty() &&
          std::find(printLanguages.begin(), printLanguages.end(), *in.language) == printLanguages.end())
        throw refuse(ErrPrintLanguage, 400);
      wrapped("recording the patient's language", [&] {
        tx.Exec(ctx, "UPDATE patients SET language = ?, updated_at = ? WHERE id = ?", *in.language, now, id);
      });
      out.patient.language = *in.language;
    }
    if (found && !aadhaar.empty()) {
      wrapped("recording the patient's Aadhaar", [&] {
        tx.Exec(ctx, "UPDATE patients SET aadhaar = ?, updated_at = ? WHERE id = ?", aadhaar, now, id);
      });
      out.patient.aadhaarLast4 = aadhaar.substr(8);
    }
    // How a patient came is asked once; a later registration keeps the first answer.
    if (in.referral && out.patient.cameThrough.empty()) {
      out.patient.referrer = recordReferral(ctx, *db_, tx, id, *in.referral, now);
      out.patient.cameThrough = in.referral->cameThrough;
    }
    if (in.whatsappConsent) {
      wrapped("recording consent to WhatsApp messages", [&] {
        auto st = consentUpdate(id, true, now);
        tx.ExecArgs(ctx, st.sql, st.args());
      });
      out.patient.whatsappConsent = true;
    }
    Visit& v = out.visit;
    v.patientId = id;
    v.tokenDate = localDay(now);
    v.kind = in.casualty ? VisitKind::Casualty : VisitKind::OP;
    if (in.doctorId > 0) v.doctorId = in.doctorId;
    v.reason = in.reason;
    // A casualty is treated before billing: in service from the start.
    v.status = in.casualty ? "in_service" : "registered";
    v.arrivedAt = now;
    wrapped("opening the visit", [&] {
      v.id = db_->InsertID(ctx, &tx,
                           "INSERT INTO visits (patient_id, token_date, kind, doctor_id, reason, status, arrived_at, "
                           "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           id, v.tokenDate, v.kind, std::optional<std::int64_t>(v.doctorId), in.reason, v.status, now,
                           now, now);
    });
    // An emergency is treated before it is billed, and that bypass of the gate is written down.
    if (in.casualty) {
      wrapped("recording the emergency exemption", [&] {
        tx.Exec(ctx,
                "INSERT INTO gate_exemptions (visit_id, reason, note, authorised_by, created_at) "
                "VALUES (?, 'casualty', 'Emergency: treated before billing', ?, ?)",
                v.id, staffId, now);
      });
    }
    // The bill goes with the visit: a visit without it would wait unpaid, and the desk's retry
    // would open a second one.
    if (!lines.empty())
      out.invoice = billing_->createInvoiceTx(ctx, tx, id, v.id, Till::Reception, staffId, lines);
    if (!in.dateOfBirth.empty()) {
      writeBirth(ctx, store::On(*db_, tx), id, in.dateOfBirth, *startOfDay(in.dateOfBirth), now);
      out.patient.dateOfBirth = in.dateOfBirth;
      out.patient.ageYears = ageOn(*startOfDay(in.dateOfBirth), now);
    }
  });

  if (out.invoice) billing_->announcePending(ctx, *out.invoice);
  hub_->Publish(ctx, {.topic = realtime::topic::Tokens, .kind = realtime::kind::VisitRegistered});
  return out;
}

Patient Reception::FindByPhone(const Ctx& ctx, std::string_view phone) const {
  const auto digits = normalisePhone(phone);
  if (digits.empty()) throw Error(ErrNotFound);
  return lookUp(ctx, *db_, "WHERE p.phone = ? ORDER BY p.id DESC LIMIT 1", digits);
}

Patient patientByID(const Ctx& ctx, store::DB& db, std::int64_t id) { return lookUp(ctx, db, "WHERE p.id = ?", id); }

Patient Reception::PatientByID(const Ctx& ctx, std::int64_t id) const { return patientByID(ctx, *db_, id); }

Quote Reception::QuoteCharges(const Ctx& ctx, std::int64_t patientId, std::int64_t doctorId, bool specialist,
                              bool newConsultation) const {
  Quote q;
  std::int64_t earlier = 0;
  if (patientId > 0) {
    wrapped("checking for earlier visits", [&] {
      db_->QueryRow(ctx, "SELECT COUNT(*) FROM visits WHERE patient_id = ? AND status <> 'cancelled'", patientId)
          .scan(earlier);
    });
  }
  if (earlier == 0)
    if (auto reg = feeItem(ctx, *db_, "code", std::string_view("REG"))) q.charges.push_back(*reg);

  std::optional<std::int64_t> ownItem, reviewItem;
  std::int64_t reviewDays = 0;
  if (doctorId > 0) {
    wrapped("reading the doctor's fees", [&] {
      db_->QueryRow(ctx, "SELECT consultation_item_id, review_item_id, review_days FROM staff WHERE id = ?", doctorId)
          .found(ownItem, reviewItem, reviewDays);
    });
  }
  std::optional<Charge> own;
  if (ownItem) {
    own = feeItem(ctx, *db_, "id", *ownItem);
    q.ownFee = own.has_value();
  }

  if (reviewItem && reviewDays > 0 && patientId > 0) {
    std::optional<std::string> seen;
    wrapped("checking for a recent visit", [&] {
      const auto since = localDay(clock_->now() - std::chrono::days(reviewDays));
      db_->QueryRow(ctx,
                    "SELECT MAX(token_date) FROM visits WHERE patient_id = ? AND doctor_id = ? AND kind = 'op' "
                    "AND token IS NOT NULL AND status <> 'cancelled' AND token_date >= ?",
                    patientId, doctorId, since)
          .scan(seen);
    });
    auto review = seen ? feeItem(ctx, *db_, "id", *reviewItem) : std::nullopt;
    if (review) {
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
  if (auto fee = feeItem(ctx, *db_, "code", std::string_view(specialist ? "OPC-SPL" : "OPC-GEN")))
    q.charges.push_back(*fee);
  return q;
}

std::vector<PendingPayment> Reception::PendingPayments(const Ctx& ctx, std::string_view till) const {
  const std::string_view which = till == Till::Pharmacy ? Till::Pharmacy : Till::Reception;
  std::vector<PendingPayment> out;
  try {
    auto rows = db_->Query(
        ctx,
        "SELECT i.id, i.number, p.name, COALESCE(v.token, ''), i.total_paise - (SELECT COALESCE(SUM(amount_paise), 0) "
        "FROM payments y WHERE y.invoice_id = i.id) FROM invoices i JOIN patients p ON p.id = i.patient_id "
        "LEFT JOIN visits v ON v.id = i.visit_id "
        "WHERE i.till = ? AND i.status IN ('pending_payment', 'due') AND i.admission_id IS NULL "
        "ORDER BY i.created_at, i.id",
        which);
    while (rows.next()) {
      PendingPayment p;
      std::int64_t owed = 0;
      std::string token;
      rows.scan(p.invoiceId, p.number, p.patientName, token, owed);
      p.token = token;
      p.totalPaise = Paise(owed);
      p.till = Till{which};
      out.push_back(std::move(p));
    }
    describeLines(ctx, *db_, out);
  } catch (const Error& e) {
    throw wrap(e, "reading the bills waiting for payment");
  }
  return out;
}

void describeLines(const Ctx& ctx, store::DB& db, std::vector<PendingPayment>& rows) {
  for (auto& p : rows) {
    auto lines = db.Query(ctx, "SELECT description FROM invoice_items WHERE invoice_id = ? ORDER BY id", p.invoiceId);
    while (lines.next()) p.items += (p.items.empty() ? "" : ", ") + lines.get<std::string>(0);
  }
}

void Reception::SetDateOfBirth(const Ctx& ctx, std::int64_t patientId, std::string_view dateOfBirth) const {
  const Time birth = checkedBirth(dateOfBirth);
  if (writeBirth(ctx, store::On(*db_), patientId, dateOfBirth, birth, clock_->now()) == 0) throw Error(ErrNotFound);
}

std::int64_t Reception::PatientOfVisit(const Ctx& ctx, std::int64_t visitId) const {
  return auth::PatientOfVisit(ctx, *db_, visitId);
}

}  // namespace sv::service
