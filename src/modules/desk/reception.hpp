#pragma once
// The reception desk: the patient register and the day's visits. Registering finds the patient
// (by the id the desk chose, else by phone number) or adds a new one with the next patient code,
// records what the desk learnt about them and opens today's visit, all in one transaction: a
// refusal or failure on the way leaves no patient and no visit behind. A casualty visit goes
// straight into service.
//
// The phone number is how the counter recognises a repeat visitor: it is stored as its last ten
// digits, so "+91 98450-12345" and "098450 12345" are the same caller.

#include <array>
#include <functional>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class Tx;
}  // namespace store
namespace realtime {
class Hub;
}
}  // namespace sv

namespace sv::service {

class Billing;

inline const ErrorKind ErrPatientName{"a patient needs a name"};
inline const ErrorKind ErrDateOfBirth{"a date of birth is a day in the past"};
inline const ErrorKind ErrPatientSex{"sex is male, female or other, or left empty"};
inline const ErrorKind ErrPrintLanguage{"the prescription cannot print in that language"};
inline const ErrorKind ErrCameThrough{"came through is walked in, a doctor, a patient, a camp or online"};
inline const ErrorKind ErrReferrerName{"say which doctor, camp or listing"};
inline const ErrorKind ErrUnknownReferrer{"that referrer is not on the clinic's list of that kind"};

// The languages besides English that a prescription prints in, in the order the desk offers them.
inline constexpr std::array<std::string_view, 5> printLanguages = {"ta", "te", "kn", "hi", "ml"};

// The ASCII digits of the text in order, everything else dropped; of more than ten, the last ten.
std::string normalisePhone(std::string_view text);

// How a new patient came to the clinic.
struct Referral {
  std::string cameThrough;
  std::int64_t referrerId = 0;
  std::string referrerName;
  std::string referrerPlace;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(Referral, (), (cameThrough, referrerId, referrerName, referrerPlace, note))

// A doctor outside, a camp or an online listing that sends patients; entered once with its town.
struct Referrer {
  std::int64_t id = 0;
  std::string kind;  // "doctor", "camp" or "online"
  std::string name;
  std::string place;
};
BOOST_DESCRIBE_STRUCT(Referrer, (), (id, kind, name, place))

struct RegisterRequest {
  std::int64_t patientId = 0;  // 1 and above: the patient the desk picked
  std::string phone;
  std::string name;
  std::int64_t ageYears = 0;
  std::string sex;
  std::string bloodGroup;
  std::string address;
  std::string allergies;
  std::string conditions;
  std::string aadhaar;
  std::int64_t doctorId = 0;
  std::string reason;
  bool casualty = false;
  bool specialist = false;
  bool newConsultation = false;
  std::string dateOfBirth;  // YYYY-MM-DD, or empty
  std::optional<std::string> language;  // absent or null: the patient's language stays as it is
  bool whatsappConsent = false;
  std::optional<Referral> referral;
};
BOOST_DESCRIBE_STRUCT(RegisterRequest, (),
                      (patientId, phone, name, ageYears, sex, bloodGroup, address, allergies, conditions, aadhaar,
                       doctorId, reason, casualty, specialist, newConsultation, dateOfBirth, language,
                       whatsappConsent, referral))

struct Registration {
  Patient patient;
  Visit visit;
  Optional<Invoice> invoice;  // the visit's bill, when one was raised
  bool existingPatient = false;
};
BOOST_DESCRIBE_STRUCT(Registration, (), (patient, visit, invoice, existingPatient))

// An open bill waiting at a till, as the desk's list shows it.
struct PendingPayment {
  std::int64_t invoiceId = 0;
  std::string number;
  std::string patientName;
  Omit<std::string> token;
  std::string items;  // the line descriptions joined by ", "
  Paise totalPaise;   // what is still owed
  Till till;
};
BOOST_DESCRIBE_STRUCT(PendingPayment, (), (invoiceId, number, patientName, token, items, totalPaise, till))

// One payment of today's on a till: the bill with its total, and the part paid with its mode (a
// bill paid in several parts has a row for each).
struct ShiftReceipt : PendingPayment {
  Paise amountPaise;
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(ShiftReceipt, (PendingPayment), (amountPaise, mode))

// One visit in the day's queue.
struct QueueRow {
  std::int64_t visitId = 0;
  Omit<std::string> token;
  std::string patientName;
  std::string ageSex;  // "34 female", either part alone, or ""
  Omit<std::string> doctor;
  VisitKind kind;
  std::string status;
  Paise duePaise;  // still owed on the visit's open bills
  bool hasVitals = false;
  Omit<std::string> waitingFor;  // the health check's progress, on the doctor's waiting list
  Omit<std::string> where;       // "in_procedure" or "in_lab" while the patient is away for work
  Omit<std::string> reason;
  Omit<std::string> arrivedAt;   // RFC 3339, local time
};
BOOST_DESCRIBE_STRUCT(QueueRow, (),
                      (visitId, token, patientName, ageSex, doctor, kind, status, duePaise, hasVitals, waitingFor,
                       where, reason, arrivedAt))

// The doctor's part of today's queue: who can be seen now, and who still waits for vitals or results.
struct DoctorLists {
  std::vector<QueueRow> ready;
  std::vector<QueueRow> waiting;
};
// A credit note of the day as the till's shift lists it.
struct ShiftCreditNote {
  std::int64_t id = 0;
  std::string number;
  std::int64_t invoiceId = 0;
  std::string against;  // the bill's number
  std::string patientName;
  Paise amountPaise;
  std::string mode;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(ShiftCreditNote, (), (id, number, invoiceId, against, patientName, amountPaise, mode, reason))

// A till's day from local midnight: what came in and how, what went back, what the cash drawer
// should hold, what is still owed.
struct ShiftSummary {
  Till till;
  Paise collectedPaise;
  std::int64_t payments = 0;
  Paise collectedByYouPaise;
  std::int64_t registered = 0;
  std::int64_t tokens = 0;
  Paise outstandingPaise;
  std::map<std::string, Paise, std::less<>> byMode;
  std::vector<ShiftReceipt> recent;
  Paise refundedPaise;
  std::int64_t refunds = 0;
  Paise cashRefundedPaise;
  std::vector<ShiftCreditNote> creditNotes;
  std::int64_t deposits = 0;
  Paise depositsTakenPaise;
  Paise cashDepositsPaise;
  std::int64_t depositsBack = 0;
  Paise depositsReturnedPaise;
  Paise cashDepositsReturnedPaise;
  Paise drawerPaise;
};
BOOST_DESCRIBE_STRUCT(ShiftSummary, (),
                      (till, collectedPaise, payments, collectedByYouPaise, registered, tokens, outstandingPaise,
                       byMode, recent, refundedPaise, refunds, cashRefundedPaise, creditNotes, deposits,
                       depositsTakenPaise, cashDepositsPaise, depositsBack, depositsReturnedPaise,
                       cashDepositsReturnedPaise, drawerPaise))

// One fee of a visit, priced from the rate card.
struct Charge {
  std::int64_t rateItemId = 0;
  std::string code;
  std::string label;
  Paise amountPaise;
  Omit<std::string> note;
};
BOOST_DESCRIBE_STRUCT(Charge, (), (rateItemId, code, label, amountPaise, note))

// What a visit will cost, as the desk shows it and registration bills it.
struct Quote {
  std::vector<Charge> charges;  // in the order they were added
  bool reviewOffered = false;   // a review fee applies for this doctor, even when a consultation was asked for
  Omit<std::string> lastSeen;   // yyyy-mm-dd of the recent visit that makes it a review
  bool ownFee = false;          // the doctor's own consultation item is active
};
BOOST_DESCRIBE_STRUCT(Quote, (), (charges, reviewOffered, lastSeen, ownFee))

class Reception {
 public:
  Reception(store::DB& db, realtime::Hub& hub, const Billing& billing);
  Reception(store::DB& db, realtime::Hub& hub, const Billing& billing, const Clock& clock);

  // The desk's whole step for a patient, by the signed-in staff member `staffId`, in one
  // transaction: an outpatient visit's bill of the quoted charges is raised with it, so a bill
  // that fails leaves no patient and no visit. `alsoInTx`, when given, runs in that transaction
  // once the visit is written (an arrival marks and links its booking there).
  Registration Register(const Ctx& ctx, std::int64_t staffId, const RegisterRequest& in,
                        const std::function<void(store::Tx&, const Registration&)>& alsoInTx = {}) const;
  // The latest-registered patient with this phone; ErrNotFound when the phone has no digits or
  // nobody has it.
  Patient FindByPhone(const Ctx& ctx, std::string_view phone) const;
  Patient PatientByID(const Ctx& ctx, std::int64_t id) const;
  // The fees of a visit from the rate card: registration on a first visit (patient 0 is one not
  // yet registered), then the doctor's review fee when this doctor saw the patient within their
  // review days, else the doctor's own consultation, else the clinic's general or specialist one.
  // Doctor 0 is none chosen. A missing or retired fee is left out.
  Quote QuoteCharges(const Ctx& ctx, std::int64_t patientId, std::int64_t doctorId, bool specialist,
                     bool newConsultation) const;
  // The open bills of the till ("pharmacy", anything else the reception) that belong to no stay,
  // whoever has waited longest first.
  std::vector<PendingPayment> PendingPayments(const Ctx& ctx, std::string_view till) const;
  // The visit's token, "T-" (casualty "E-") and at least three digits numbered afresh for each
  // visit day, and the visit put in the waiting queue. A visit keeps its first token. An outpatient
  // visit is seen only once its bills are paid.
  std::string IssueToken(const Ctx& ctx, std::int64_t visitId) const;
  // Today's visits, casualties first, then by arrival; one doctor's alone when `doctorId` is above 0.
  std::vector<QueueRow> TodayQueue(const Ctx& ctx, std::int64_t doctorId, bool includeClosed) const;
  // The doctor's open visits of today split into those ready to be seen and those still waiting.
  DoctorLists DoctorQueue(const Ctx& ctx, std::int64_t doctorId) const;
  // Today's summary of the till ("pharmacy", anything else the reception) for the staff member
  // asking. Reads only.
  ShiftSummary Shift(const Ctx& ctx, std::int64_t staffId, std::string_view till) const;
  // Stores the date of birth and the age in whole years it gives today; ErrNotFound when there
  // is no such patient.
  void SetDateOfBirth(const Ctx& ctx, std::int64_t patientId, std::string_view dateOfBirth) const;
  // The patient of a visit; ErrNotFound when there is no such visit.
  std::int64_t PatientOfVisit(const Ctx& ctx, std::int64_t visitId) const;
  // Up to 20 referrers of the kind whose name or place holds the text (case and surrounding
  // blanks ignored; "%" and "_" match anything), by name.
  std::vector<Referrer> Referrers(const Ctx& ctx, std::string_view kind, std::string_view text) const;

  // A new register row inside the caller's transaction, with the next patient code. The
  // returned patient carries the id, code, name, phone and Aadhaar digits shown; the rest of it
  // stays empty.
  Patient createPatient(const Ctx& ctx, store::Tx& tx, const RegisterRequest& in) const;

 private:
  Time checkedBirth(std::string_view dateOfBirth) const;

  store::DB* db_;
  realtime::Hub* hub_;
  const Billing* billing_;
  const Clock* clock_;
};

// The register row of the patient as every reader shows it; ErrNotFound when there is none.
Patient patientByID(const Ctx& ctx, store::DB& db, std::int64_t id);

// The age in whole years, a blank and the sex word; either alone when the other is not known.
std::string ageSexOf(std::optional<std::int64_t> age, std::string_view sex);
// Fills the row's items with its bill's line descriptions joined by ", ".
void describeLines(const Ctx& ctx, store::DB& db, PendingPayment& row);

// Records inside the registration's transaction how the patient came (nothing for an empty
// `cameThrough`): a doctor, camp or listing by its id, else by name and town, matched to the one
// already entered in any letter case and spacing or entered anew. The referrer's name, or "".
std::string recordReferral(const Ctx& ctx, store::Tx& tx, std::int64_t patientId, const Referral& referral,
                           Time now);

// The code of the next patient, "P-" and six digits from the highest id visible plus one. Holds
// the patient counter of the clinic until `tx` ends, so that desks registering at once take one
// number each.
std::string nextPatientCode(const Ctx& ctx, store::Tx& tx);

}  // namespace sv::service
