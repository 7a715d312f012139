#pragma once
// Outpatient clinical work: the doctor's side of a visit (calling the patient in, the
// consultation with its prescription, tests advised elsewhere and work ordered from the rate
// card, closing the visit), and the work queues of the lab bench, the procedure room and the
// pharmacy. Work ordered here lives only on bills and their orders, made by billing, and waits
// behind the payment gate unless the visit is an emergency or a stay.
//
// Nothing is kept between calls. Each change is one transaction, and its events are published
// after the commit.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "service/billing.hpp"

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

inline const ErrorKind ErrReviewDay{"a review date is a day after this visit"};
inline const ErrorKind ErrVisitCancelled{"that visit was cancelled"};
inline const ErrorKind ErrConsciousness{"consciousness is A, C, V, P or U"};
inline const ErrorKind ErrPain{"pain is scored 0 to 10"};
inline const ErrorKind ErrPrescriptionDispensed{
    "a medicine on this prescription has been dispensed, so the prescription can no longer be changed"};

// One drug line of a prescription.
struct PrescriptionLine {
  std::string drug;
  std::string dose;
  std::string frequency;
  std::int64_t days = 0;
  std::string instructions;
};
BOOST_DESCRIBE_STRUCT(PrescriptionLine, (), (drug, dose, frequency, days, instructions))

// A test advised outside the clinic: a rate-card item (rateItemId above 0) or typed freely.
struct AdvisedLine {
  std::int64_t rateItemId = 0;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(AdvisedLine, (), (rateItemId, text))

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

// The pharmacy's hand-outs against a visit's prescription lines.
class Dispensing {
 public:
  virtual ~Dispensing() = default;
  // The visit's prescription lines that something was dispensed or held against.
  virtual std::set<std::int64_t> touched(const Ctx& ctx, store::On on, std::int64_t visitId) const = 0;
};

// Nothing is dispensed or held until the pharmacy is built.
class NothingDispensed final : public Dispensing {
 public:
  std::set<std::int64_t> touched(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
};

class Clinical {
 public:
  Clinical(store::DB& db, realtime::Hub& hub, Billing& billing);
  Clinical(store::DB& db, realtime::Hub& hub, Billing& billing, const Clock& clock);
  Clinical(store::DB& db, realtime::Hub& hub, Billing& billing, const Clock& clock, const Dispensing& dispensing);

  // The patient whose visit it is; ErrNotFound when there is no such visit.
  std::int64_t VisitPatient(const Ctx& ctx, std::int64_t visitId) const;

  // Writes the visit's record, prescription and advice and puts the visit in service, in one
  // transaction; then bills the orders, if any, and answers that bill.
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
  // The kind of the order; ErrNotFound when there is none.
  std::string OrderKind(const Ctx& ctx, std::int64_t orderId) const;
  // Puts an order waiting in its queue under way; ErrNotFound for any other order.
  void StartOrder(const Ctx& ctx, std::int64_t orderId, std::int64_t staffId) const;

  // Stores one set of vitals for the visit as the nurse read them.
  void RecordVitals(const Ctx& ctx, std::int64_t visitId, std::int64_t staffId, const VitalsBody& in) const;
  // Today's visits and the open stays still without a set since local midnight, by arrival.
  std::vector<QueueItem> VitalsPending(const Ctx& ctx) const;
  // The clinic's starting figures; a key not stored keeps its built-in figure, one that does not
  // read as a number is 0.
  service::VitalsDefaults VitalsDefaults(const Ctx& ctx) const;
  // Stores the five figures together.
  void SetVitalsDefaults(const Ctx& ctx, const service::VitalsDefaults& in) const;

 private:
  Invoice billStay(const Ctx& ctx, std::int64_t patientId, std::int64_t visitId, const Staff& saver,
                   const std::vector<LineRequest>& orders) const;
  // Tells the screens of the order's queue that it moved; a failure reaches nobody.
  void publishQueue(const Ctx& ctx, std::int64_t orderId, std::string_view kind) const;
  void savePrescription(const Ctx& ctx, store::On on, std::int64_t visitId, std::int64_t saverId,
                        const std::vector<PrescriptionLine>& lines) const;

  store::DB* db_;
  realtime::Hub* hub_;
  Billing* billing_;
  const Clock* clock_;
  const Dispensing* dispensing_;
};

}  // namespace sv::service
