#pragma once
// Outpatient clinical work: the doctor's side of a visit (calling the patient in, the
// consultation with its prescription, tests advised elsewhere and work ordered from the rate
// card, closing the visit), the work queues of the lab bench, the procedure room and the
// pharmacy, and result entry with its panic calls and the pathologist's sign-off. Work ordered
// here lives only on bills and their orders, made by billing, and waits behind the payment gate
// unless the visit is an emergency or a stay. A value past its panic limit is held back until
// someone records whom they told; where the clinic wants the pathologist's signature, a released
// lab result waits for it before the order counts as done. The ordering doctor hears of a
// finished lab test on their own screen alone.
//
// Nothing is kept between calls. Each change is one transaction, and its events are published
// after the commit; a failure to publish never reaches the caller.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "domain/errors.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "modules/billing/billing.hpp"

namespace boost::json {
class value;
}

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}  // namespace store
namespace realtime {
class Hub;
}
}  // namespace sv

namespace sv::service {

using domain::ErrNotYourWork;

inline const ErrorKind ErrReviewDay{"a review date is a day after this visit"};
inline const ErrorKind ErrVisitCancelled{"that visit was cancelled"};
inline const ErrorKind ErrConsciousness{"consciousness is A, C, V, P or U"};
inline const ErrorKind ErrPain{"pain is scored 0 to 10"};
inline const ErrorKind ErrPrescriptionDispensed{
    "a medicine on this prescription has been dispensed, so the prescription can no longer be changed"};

// What the doctor saves for a visit. The prescription and the advice replace the visit's whole
// lists; the orders are billed afresh on every save.
struct SaveConsultationRequest {
  std::string complaint;
  std::string examination;
  std::string diagnosis;
  std::string icdCode;
  std::string advice;
  std::string reviewOn;  // YYYY-MM-DD after the visit's day, or empty
  std::int64_t referTo = 0;
  std::vector<PrescriptionLine> prescription;
  std::vector<LineRequest> orders;
  std::vector<AdvisedLine> advised;
  Paise suggestDiscountPaise;
  std::string suggestReason;
};
BOOST_DESCRIBE_STRUCT(SaveConsultationRequest, (),
                      (complaint, examination, diagnosis, icdCode, advice, reviewOn, referTo, prescription, orders,
                       advised, suggestDiscountPaise, suggestReason))

// One row of a work queue, of a finished list, of the doctor's sent list or of the nurse's list
// of patients waiting for vitals.
struct QueueItem {
  std::int64_t orderId = 0;
  std::int64_t visitId = 0;
  Omit<std::string> token;
  std::string patientName;
  std::string ageSex;
  std::string allergies;
  std::string description;
  Omit<std::string> doctor;
  std::string status;
  std::string orderedAt;  // RFC 3339, local time
  std::string notes;
  Omit<std::string> completedBy;
  Omit<std::string> resultSummary;
  std::string resultType;
  Omit<std::string> unit;
  Optional<double> refLow;
  Optional<double> refHigh;
  bool hasReport = false;
  std::int64_t reportCount = 0;
  Omit<std::string> sampleNumber;
};
BOOST_DESCRIBE_STRUCT(QueueItem, (),
                      (orderId, visitId, token, patientName, ageSex, allergies, description, doctor, status, orderedAt,
                       notes, completedBy, resultSummary, resultType, unit, refLow, refHigh, hasReport, reportCount,
                       sampleNumber))

// The consciousness letter of a vitals set as sent: a text, or nothing when the member holds
// anything else.
struct Consciousness {
  std::optional<std::string> letter;
};
void readJson(const boost::json::value& j, Consciousness& v);

// Whether the patient is on oxygen: only a JSON true or false says.
struct OxygenFlag {
  std::optional<bool> on;
};
void readJson(const boost::json::value& j, OxygenFlag& v);

// One set of vitals as the nurse sends it; every member may be left out. The measurements are
// JSON numbers, whole where the reading is counted.
struct VitalsBody {
  std::optional<std::int64_t> bpSystolic;
  std::optional<std::int64_t> bpDiastolic;
  std::optional<std::int64_t> pulse;
  std::optional<double> tempF;
  std::optional<std::int64_t> spo2;
  std::optional<double> weightKg;
  std::optional<double> heightCm;
  std::optional<double> headCircumferenceCm;
  std::optional<std::int64_t> respRate;
  Consciousness avpu;
  OxygenFlag onOxygen;
  std::optional<std::int64_t> pain;
};
BOOST_DESCRIBE_STRUCT(VitalsBody, (),
                      (bpSystolic, bpDiastolic, pulse, tempF, spo2, weightKg, heightCm, headCircumferenceCm, respRate,
                       avpu, onOxygen, pain))

// The figures the vitals form starts from.
struct VitalsDefaults {
  std::int64_t systolic = 0;
  std::int64_t diastolic = 0;
  std::int64_t pulse = 0;
  double tempF = 0;
  std::int64_t spo2 = 0;
};
BOOST_DESCRIBE_STRUCT(VitalsDefaults, (), (systolic, diastolic, pulse, tempF, spo2))

// The permission that works orders of the kind: the lab bench, the procedure room or the pharmacy.
std::string_view workPermission(std::string_view kind);

inline const ErrorKind ErrPanicUntold{"a value is past its panic limit — record who was told before releasing it"};
inline const ErrorKind ErrNotPathologist{"only the pathologist named under Staff signs lab reports"};

// One analyte as result entry is given it.
struct ResultValue {
  std::string analyte;  // a blank analyte is not stored
  std::optional<double> value;  // none for a text result
  std::string text;
  std::string unit;
  std::optional<double> refLow;
  std::optional<double> refHigh;
  Omit<std::string> original;  // what the analyser sent
  Optional<double> panicLow;   // the limits to judge this value by
  Optional<double> panicHigh;
};
BOOST_DESCRIBE_STRUCT(ResultValue, (), (analyte, value, text, unit, refLow, refHigh, original, panicLow, panicHigh))

// The rest of a result. `mock` and `analyser` are set only by the analysers, never read from
// JSON: only an analyser's values keep the panic limits they carry.
struct ResultRequest {
  std::vector<ResultValue> values;
  std::string remarks;  // kept on the lab result
  std::string notes;    // kept on the order
  std::string told;     // whom a panic value was told to
  bool mock = false;
  bool analyser = false;
};
BOOST_DESCRIBE_STRUCT(ResultRequest, (), (values, remarks, notes, told))

// One recent result on the doctor's desk.
struct ResultSummary {
  std::int64_t orderId = 0;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string test;
  std::string summary;  // the values in one line
  std::string flag;     // "normal", or the "low" or "high" one of its values carries
  bool hasReport = false;
  std::int64_t reportCount = 0;
  std::string completedAt;  // the stored form, in local time
  Optional<std::int64_t> studyId;
};
BOOST_DESCRIBE_STRUCT(ResultSummary, (),
                      (orderId, visitId, patientId, patientName, test, summary, flag, hasReport, reportCount,
                       completedAt, studyId))

// One lab report waiting for the pathologist's signature.
struct ToSign {
  std::int64_t resultId = 0;
  std::int64_t orderId = 0;
  std::string number;
  std::string patient;
  std::string ageSex;   // "34 F"
  std::string test;
  std::string summary;  // "Glucose 62 mg/dL (low) · HbA1c 5.4 %"
  bool flagged = false;   // a value is low or high
  bool critical = false;  // someone was told of a panic value
  std::string enteredBy;
  std::string verifiedAt;  // "9:05 AM" on the clinic's clock
};
BOOST_DESCRIBE_STRUCT(ToSign, (),
                      (resultId, orderId, number, patient, ageSex, test, summary, flagged, critical, enteredBy,
                       verifiedAt))

// Whether the clinic's lab reports need the pathologist's signature (the setting is "1"). A
// failure to read it is thrown: a result must not skip the signature because a read failed.
bool PathologistSignOff(const Ctx& ctx, store::On on);

// Adds one value to a line of values: "Glucose 92, Urine sugar Nil".
void addToSummary(std::string& summary, std::string_view analyte, std::string_view value);

class Clinical {
 public:
  Clinical(store::DB& db, realtime::Hub& hub, Billing& billing);
  Clinical(store::DB& db, realtime::Hub& hub, Billing& billing, const Clock& clock);

  // Where what the service passes over is logged (else the process's default logger).
  Clinical& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }

  // Writes the visit's record, prescription and advice, puts the visit in service and bills the
  // orders, if any, all in one transaction; answers that bill.
  std::optional<Invoice> SaveConsultation(const Ctx& ctx, std::int64_t visitId, const Staff& saver,
                                          const SaveConsultationRequest& in) const;
  // A waiting visit goes in to the doctor; any other visit is left as it is.
  void CallIn(const Ctx& ctx, std::int64_t visitId, const Staff& caller) const;
  // Closes a visit that is not cancelled; closing a closed one does nothing.
  void CloseVisit(const Ctx& ctx, std::int64_t visitId, const Staff& closer) const;

  // The doctor's own unfinished orders, newest first, at most 10.
  std::vector<QueueItem> SentForTests(const Ctx& ctx, std::int64_t doctorId) const;
  // The paid work of the kind ("lab", "procedure", "pharmacy") waiting or under way, first paid
  // first.
  std::vector<QueueItem> Queue(const Ctx& ctx, std::string_view kind) const;
  // The finished work of the kind, newest first; a limit outside 1 to 200 means 50.
  std::vector<QueueItem> Completed(const Ctx& ctx, std::string_view kind, int limit) const;
  // Puts an order waiting in its queue under way; ErrNotFound for any other order, and
  // ErrNotYourWork when the staff member does not work its kind.
  void StartOrder(const Ctx& ctx, std::int64_t orderId, const Staff& staff) const;

  // Stores one set of vitals for the visit as the nurse read them.
  void RecordVitals(const Ctx& ctx, std::int64_t visitId, std::int64_t staffId, const VitalsBody& in) const;
  // Today's visits and the open stays still without a set since local midnight, by arrival.
  std::vector<QueueItem> VitalsPending(const Ctx& ctx) const;
  // The clinic's starting figures; a key not stored keeps its built-in figure, one that does not
  // read as a number is 0.
  service::VitalsDefaults VitalsDefaults(const Ctx& ctx) const;
  // Stores the five figures together.
  void SetVitalsDefaults(const Ctx& ctx, const service::VitalsDefaults& in) const;

  // Result entry. Files what was entered for the order and completes it, or, for a lab order
  // while the clinic wants the pathologist's signature, releases the result to wait for it. The
  // order's kind, whether the staff member works it (else ErrNotYourWork) and its panic limits
  // are read in the transaction that files the result.
  void RecordResult(const Ctx& ctx, std::int64_t orderId, const Staff& staff, const ResultRequest& in) const;
  // The doctor's finished lab tests and radiology studies, newest first, at most `limit` (10 when 0 or less).
  std::vector<ResultSummary> RecentResults(const Ctx& ctx, std::int64_t doctorId, std::int64_t limit) const;

  // Sign-off.
  void SetPathologistSignOff(const Ctx& ctx, bool on) const;
  // The released reports not signed yet, oldest release first.
  std::vector<service::ToSign> ToSign(const Ctx& ctx) const;
  // Signs the reports of those ids that still wait, each in its own transaction, and completes
  // their orders; ids that no longer wait are passed over. How many were signed.
  std::int64_t Sign(const Ctx& ctx, const std::vector<std::int64_t>& resultIds, const Staff& signer) const;

 private:
  // The events of a finished order: the ordering doctor hears of a lab result, the queue of its
  // kind of the order.
  void resultReady(const Ctx& ctx, std::int64_t orderId, std::int64_t visitId, std::int64_t orderedBy,
                   std::string_view kind, std::string_view description) const;
  // Fills each finished order's line of values from its lab results.
  void summarise(const Ctx& ctx, std::vector<QueueItem>& items) const;
  // Tells the screens of the order's queue that it moved; a failure reaches nobody.
  void publishQueue(const Ctx& ctx, std::int64_t orderId, std::string_view kind) const;
  void savePrescription(const Ctx& ctx, store::On on, std::int64_t visitId, std::int64_t saverId,
                        const std::vector<PrescriptionLine>& lines) const;

  store::DB* db_;
  realtime::Hub* hub_;
  Billing* billing_;
  const Clock* clock_;
  Logger log_;
};

}  // namespace sv::service
