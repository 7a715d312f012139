#pragma once
// The ward's alerts: one list of what needs a nurse now, beside the bedside monitors' own alarms.
// A high or medium early-warning score, vitals overdue and a dose due or late each raise one
// alert for their cause (its source key); a nurse acknowledges it with what was done; a high one
// left unacknowledged for five minutes goes to the stay's consultant and the ward's nurse in
// charge; and it clears by itself once its cause is gone. A cleared cause never reopens.
//
// The sweep works out what is wanted from the observation and medicine charts and brings the
// table in line, writing only what differs. Nothing is held between calls and nothing locked:
// the unique source key keeps one row per cause (a racing insert fails and the next sweep finds
// the row), and escalation's condition on an empty escalation time makes it happen once.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
struct Staff;
namespace realtime {
class Hub;
}
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

class Charts;
class MedCharts;
struct ChartVitals;

inline const ErrorKind ErrAlertDealtWith{"that alert has been dealt with already"};

// One alert as listed.
struct WardAlert {
  std::int64_t id = 0;
  std::int64_t admissionId = 0;
  std::string bed;
  std::string patient;
  std::string kind;
  std::string priority;
  std::string title;
  std::string detail;
  std::string raisedAt;
  Omit<std::string> acknowledgedBy;
  Omit<std::string> acknowledgedAt;
  Omit<std::string> note;
  Omit<std::string> escalatesAt;
  Omit<std::string> escalated;  // the names it went to
  bool cleared = false;
};
BOOST_DESCRIBE_STRUCT(WardAlert, (),
                      (id, admissionId, bed, patient, kind, priority, title, detail, raisedAt, acknowledgedBy,
                       acknowledgedAt, note, escalatesAt, escalated, cleared))

struct AlertList {
  std::vector<WardAlert> alerts;
  std::int64_t open = 0;  // neither cleared nor acknowledged
  std::int64_t high = 0;  // of those, high
};
BOOST_DESCRIBE_STRUCT(AlertList, (), (alerts, open, high))

class Alerts {
 public:
  // One alert the charts call for.
  struct Raise {
    std::int64_t admission = 0;
    std::string kind;
    std::string priority;
    std::string key;
    std::string title;
    std::string detail;
  };
  // What the charts call for now; a stay whose chart cannot be read is logged and named in
  // `unread`, and raises nothing.
  struct Wanted {
    std::vector<Raise> raises;
    std::set<std::int64_t> unread;
  };

  // Nothing is published without a hub.
  Alerts(store::DB& db, realtime::Hub* hub, const Charts& charts, const MedCharts& medCharts, Logger log,
         const Clock& clock = systemClock);

  // Raises, updates and clears the alerts as the charts now call for, then escalates. The alerts
  // of a stay whose chart cannot be read are left as they are.
  void Sweep(const Ctx& ctx) const;
  // The alerts to show the member: every one when `all` (the whole ward is theirs), else those
  // escalated to them.
  AlertList List(const Ctx& ctx, std::int64_t staffId, bool all) const;
  // ErrNotFound for an alert the member does not see by List's rule. A second acknowledgement
  // with a note adds it under the first, by its writer and time.
  void Acknowledge(const Ctx& ctx, std::int64_t alertId, std::string_view note, const Staff& by, bool all) const;

  Wanted wanted(const Ctx& ctx, Time now) const;
  // Whether anything was escalated.
  bool escalate(const Ctx& ctx, Time now) const;
  // The staff names of the ids "12,7", joined with " and "; unknown ids left out.
  std::string names(const Ctx& ctx, std::string_view ids) const;

  // "SpO₂ 91 · RR 25 · on oxygen": the set's abnormal values.
  static std::string news2Why(const ChartVitals& v);
  // "59 min", "1 h 15 min": whole minutes.
  static std::string minutes(std::chrono::nanoseconds d);

 private:
  void publish(const Ctx& ctx, std::int64_t staffId) const;

  store::DB* db_;
  realtime::Hub* hub_;
  const Charts* charts_;
  const MedCharts* medCharts_;
  Logger log_;
  const Clock* clock_;
};

}  // namespace sv::service
