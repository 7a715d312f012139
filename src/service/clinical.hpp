#pragma once
// Clinical: the outpatient clinical road after the bill is paid. Paid work waits in the queue of
// its kind; result entry finishes it, files a lab order's values and holds back a value past its
// panic limit until someone records whom they told; where the clinic wants the pathologist's
// signature, a released lab result waits for it before the order counts as done. The ordering
// doctor hears of a finished lab test on their own screen alone.
//
// Every change is one transaction; events go out after the commit and a failure to publish never
// reaches the caller.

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
class On;
}  // namespace store
namespace realtime {
class Hub;
}
}  // namespace sv

namespace sv::service {

class Billing;

inline const ErrorKind ErrPanicUntold{"a value is past its panic limit — record who was told before releasing it"};
inline const ErrorKind ErrNotPathologist{"only the pathologist named under Staff signs lab reports"};

// The permission that works orders of this kind: the lab's, the procedure room's or the
// pharmacy's. Starting or finishing an order takes the key of its own kind.
std::string_view workPermission(std::string_view kind);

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

// The rest of a result. `mock` is set only by the analysers, never read from JSON.
struct ResultRequest {
  std::vector<ResultValue> values;
  std::string remarks;  // kept on the lab result
  std::string notes;    // kept on the order
  std::string told;     // whom a panic value was told to
  bool mock = false;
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
  std::string completedAt;  // as stored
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

class Clinical {
 public:
  Clinical(store::DB& db, realtime::Hub& hub, Billing& billing);
  Clinical(store::DB& db, realtime::Hub& hub, Billing& billing, const Clock& clock);

  // The order's kind ("lab", "procedure" or "pharmacy"), so that the caller can hold the key of
  // its work; ErrNotFound for an unknown order.
  std::string OrderKind(const Ctx& ctx, std::int64_t orderId) const;

  // Result entry. Files what was entered for the order and completes it, or, for a lab order
  // while the clinic wants the pathologist's signature, releases the result to wait for it.
  void RecordResult(const Ctx& ctx, std::int64_t orderId, const Staff& staff, const ResultRequest& in) const;
  // The doctor's finished lab tests, newest first, at most `limit` (10 when 0 or less).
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
  // Tells the queue of the order's kind that the order moved; nothing when it cannot be read.
  void publishQueue(const Ctx& ctx, std::int64_t orderId, const char* eventKind) const;

  store::DB* db_;
  realtime::Hub* hub_;
  Billing* billing_;
  const Clock* clock_;
};

}  // namespace sv::service
