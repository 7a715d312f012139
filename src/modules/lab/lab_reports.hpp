#pragma once
// The files filed against a lab test: scans, written reports, corrected copies. Nothing is ever
// replaced; a file that repeats one filed before (the same bytes, or the same name) is kept and
// marked, so that a corrected copy is never lost. The files of a test are numbered 1, 2, 3 in
// filing order and the numbers never shift.

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"
#include "modules/documents/uploads.hpp"
#include "store/db.hpp"

namespace sv {
class Ctx;
struct Staff;
}  // namespace sv

namespace sv::service {

// One file filed against an order.
struct ReportFile {
  std::int64_t number = 0;  // 1, 2, ... in the order they were filed
  std::string name;         // as shown to staff (displayName)
  std::int64_t sizeBytes = 0;
  std::string when;  // RFC 3339 in UTC
  std::string by;
  Omit<std::string> duplicate;  // "file" or "name" when it repeats an earlier file
  Omit<std::string> note;
};
BOOST_DESCRIBE_STRUCT(ReportFile, (), (number, name, sizeBytes, when, by, duplicate, note))

// What a filing answers; the repeat kind and its note are empty when the file repeats nothing.
struct Filed {
  std::int64_t number = 0;
  std::string name;
  std::string duplicate;
  std::string note;
};

// The name a file is shown under: the last part of a path, without control characters (invalid
// UTF-8 becomes U+FFFD), without dots and blanks at its ends, "report" when nothing is left, and
// at most 120 characters, the longer ones cut to 119 and "…".
std::string displayName(std::string_view fileName);

class LabReports {
 public:
  LabReports(store::DB& db, std::string folder, const Clock& clock);

  // Files the content against the order (any kind) and opens the test's lab result record on the
  // first filing. ErrReportType before anything else for a name that is not a PDF or an image;
  // ErrNotFound when there is no such order.
  Filed Attach(const Ctx& ctx, std::int64_t orderId, std::string_view fileName, std::istream& content,
               const Staff& by) const;
  // The order's files in filing order; none for an order without files or an unknown one.
  std::vector<ReportFile> Reports(const Ctx& ctx, std::int64_t orderId) const;
  // The file at that place in filing order (from 1), or the newest for 0 or less; ErrNotFound
  // when there is none or it cannot be opened.
  Opened Open(const Ctx& ctx, std::int64_t orderId, std::int64_t number) const;
  // The patient of the order's visit; 0 when there is no such order.
  std::int64_t PatientOfOrder(const Ctx& ctx, std::int64_t orderId) const;

 private:
  struct Repeat {
    std::optional<std::int64_t> of;
    std::string why;  // "", "file" or "name"
  };
  // Inserts the order's lab result row with its LB number unless it has one.
  void ensureResult(const Ctx& ctx, std::int64_t orderId) const;
  // The earliest earlier file of the order with the same content, else with the same name in
  // any case.
  Repeat repeats(const Ctx& ctx, store::On on, std::int64_t orderId, std::string_view name,
                 std::string_view hash) const;

  store::DB* db_;
  std::string folder_;
  const Clock* clock_;
};

}  // namespace sv::service
