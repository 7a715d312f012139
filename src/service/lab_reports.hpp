#pragma once
// The laboratory's report files of an order, as the lab-order view lists them. The files come with
// the laboratory's uploads; until then no order has any.

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace sv {
class Ctx;
}

namespace sv::service {

// One file filed against an order.
struct ReportFile {
  std::int64_t number = 0;  // 1, 2, ... in the order they were attached
  std::string name;         // the name it arrived with
  std::int64_t sizeBytes = 0;
  std::string when;  // the attached time as stored
  std::string by;
  Omit<std::string> duplicate;  // "file" or "name" when filed before
  Omit<std::string> note;
};
BOOST_DESCRIBE_STRUCT(ReportFile, (), (number, name, sizeBytes, when, by, duplicate, note))

class LabReports {
 public:
  virtual ~LabReports() = default;
  // The files attached to the order, in attachment order.
  virtual std::vector<ReportFile> Reports(const Ctx& ctx, std::int64_t orderId) const = 0;
};

class NoLabReports final : public LabReports {
 public:
  std::vector<ReportFile> Reports(const Ctx&, std::int64_t) const override { return {}; }
};

}  // namespace sv::service
