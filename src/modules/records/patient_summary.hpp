#pragma once
// The patient summary: the standing facts, problems, medicines, results and timeline of one
// patient, written out for people and drawn on the prescriptions letterhead.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "pdf/care_sheets.hpp"
#include "pdf/frame.hpp"

namespace sv {
class Ctx;
}

namespace sv::service {

class Branding;
class Reads;
struct PatientRecord;

class PatientSummary {
 public:
  PatientSummary(const Reads& reads, const Branding& branding) : reads_(&reads), branding_(&branding) {}
  // The patient's record page on the letterhead chosen for prescriptions. ErrNotFound for an
  // unknown patient.
  pdf::Doc Print(const Ctx& ctx, std::int64_t patientId) const;

 private:
  const Reads* reads_;
  const Branding* branding_;
};

// "5 Mar 2026" for a stored day "2026-03-05" (in the local zone); any other text, a day with a
// time among them, comes back unchanged.
std::string printedDay(std::string_view text);
// The record written out as the summary sheet on the paper, printed at `now`.
pdf::SummarySheet summarySheet(const PatientRecord& record, pdf::Paper paper, Time now);

}  // namespace sv::service
