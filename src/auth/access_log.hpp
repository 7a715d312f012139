#pragma once
// The record-access and report-access logs: who saw, printed or took away what, and when.
// record_access has a line for each time a signed-in person opens, prints, exports or attaches to
// one patient's record; report_access one for each report opened, printed or exported, which
// shows every patient of a period and so names none. Opening a record is never refused because of
// these logs; they are what keeps that openness honest. Both are append-only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::auth {

// One line of the merged log.
struct AccessEntry {
  std::string at;  // UTC, RFC 3339
  std::string staffName;
  std::string staffRole;
  std::int64_t patientId = 0;   // 0 on a report line
  std::string patientCode;      // "" on a report line
  std::string patientName;      // "Every patient" on a report line
  std::string action;           // "view", "print", "export" or "attach"
  std::string context;          // the screen; "Report <report> · <period>[ · <doctor>]" on a report line
  std::string ip;
};
BOOST_DESCRIBE_STRUCT(AccessEntry, (),
                      (at, staffName, staffRole, patientId, patientCode, patientName, action, context, ip))

class Access {
 public:
  explicit Access(store::DB& db);
  Access(store::DB& db, const Clock& clock);

  // One record_access line; nothing when the staff or patient id is 0.
  void Record(const Ctx& ctx, std::int64_t staffId, std::int64_t patientId, std::string_view action,
              std::string_view context, std::string_view ip) const;
  // One report_access line (the doctor NULL when 0); nothing when the staff id is 0.
  void RecordReport(const Ctx& ctx, std::int64_t staffId, std::string_view report, std::string_view period,
                    std::int64_t doctorId, std::string_view action, std::string_view ip) const;
  // Both logs merged, newest first (ties by the line's id, highest first). A patient id narrows
  // to that patient's record lines; 0 means every line of both logs. A limit outside 1 to 500
  // means 100.
  std::vector<AccessEntry> Recent(const Ctx& ctx, std::int64_t patientId, int limit) const;

 private:
  store::DB* db_;
  const Clock* clock_;
};

}  // namespace sv::auth
