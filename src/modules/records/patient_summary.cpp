/*
 * Turns a patient's record into a printed summary. Print loads the record through Reads, gets the
 * letterhead from the branding service and hands both, with the current time, to summarySheet.
 * That function only picks, orders and words what the record holds; it reads no database or clock,
 * so the same input gives the same sheet. The finished sheet then goes to the PDF code.
 */
#include "modules/records/patient_summary.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/time.hpp"
#include "domain/decimal.hpp"
#include "pdf/text.hpp"
#include "modules/documents/branding.hpp"
#include "modules/billing/printing.hpp"
#include "modules/records/reads.hpp"

namespace sv::service {

namespace {

// The timeline kinds the summary shows, with their words; the rest (bills) stay off it.
std::string_view kindWord(std::string_view kind) {
  struct Kind {
    std::string_view code, word;
  };
  static constexpr Kind kinds[] = {{"consultation", "Consultation"}, {"lab", "Lab"},
                                   {"procedure", "Procedure"},       {"radiology", "Radiology"},
                                   {"stay", "Stay"},                 {"prescription", "Prescription"}};
  // An unknown kind gives an empty word, which summarySheet takes as the sign to skip the entry. A
  // new timeline kind therefore stays off the print until it is added to the table above.
  for (const auto& k : kinds)
    if (k.code == kind) return k.word;
  return {};
}

// " (high)" after a flagged value; nothing for no flag or "normal".
std::string flagged(std::string_view flag) {
  if (flag.empty() || flag == "normal") return {};
  return fmt::format(" ({})", flag);
}

constexpr std::size_t kPointsShown = 6;

}  // namespace

std::string printedDay(std::string_view text) {
  const auto day = startOfDay(text);
  // Text that cannot be read as a day is printed as it stands, so an odd stored value still shows.
  if (!day) return std::string(text);
  return fmt::format("{} {}", dayMonth(*day), localParts(*day).year);
}

pdf::SummarySheet summarySheet(const PatientRecord& record, pdf::Paper paper, Time now) {
  const auto& p = record.patient;
  pdf::SummarySheet s;
  s.Paper = std::move(paper);
  s.Printed = fmt::format("{} {}, {}", dayMonth(now), localParts(now).year, clock12(now));
  s.PatientName = p.name;
  s.PatientCode = p.code;
  s.AgeSex = ageSex(p.ageYears, p.sex);
  s.Phone = p.phone;
  s.BloodGroup = p.bloodGroup;
  s.Allergies = p.allergies;
  s.Chronic = p.conditions;
  s.Visits = static_cast<int>(record.visits);

  // A problem seen once shows only its day; one seen three times shows "3 times" with the first
  // and last days.
  for (const auto& l : record.problems)
    s.Problems.push_back({l.diagnosis, l.times < 2 ? printedDay(l.lastSeen)
                                                   : fmt::format("{} times, {} — {}", l.times, printedDay(l.firstSeen),
                                                                 printedDay(l.lastSeen))});
  // Empty parts are left out, so a medicine without instructions leaves no stray separator.
  for (const auto& l : record.medicines)
    s.Medicines.push_back({l.drug, pdf::joinNonEmpty(" · ", l.lastDose, l.instructions, printedDay(l.lastGiven), l.lastBy)});
  // The map keeps the test names in byte order already.
  for (const auto& [name, points] : record.trends) {
    std::string value;
    // Starts at the last six points: with 8 points from is 2, and points 2 to 7 are shown. The
    // comparison comes first because the sizes are unsigned, and 4 - 6 would wrap to a huge
    // number.
    const std::size_t from = points.size() > kPointsShown ? points.size() - kPointsShown : 0;
    for (std::size_t i = from; i < points.size(); ++i) {
      const auto& t = points[i];
      if (!value.empty()) value += ", ";
      value += fmt::format("{} on {}{}", shortestDecimal(t.value), printedDay(t.when), flagged(t.flag));
    }
    s.Results.push_back({name, std::move(value)});
  }
  for (const auto& e : record.timeline) {
    const auto word = kindWord(e.kind);
    if (word.empty()) continue;
    // Only lab entries show their flag; for other kinds the title stands alone.
    const std::string title = e.kind == "lab" ? e.title + flagged(e.flag) : e.title;
    s.Timeline.push_back({fmt::format("{} · {}", printedDay(e.when), word), pdf::joinNonEmpty(" — ", title, e.detail)});
  }
  return s;
}

pdf::Doc PatientSummary::Print(const Ctx& ctx, std::int64_t patientId) const {
  const auto record = reads_->Patient(ctx, patientId);
  // The summary needs its letterhead: unlike the money documents it does not fall back to the
  // clinic row.
  auto paper = branding_->pdfPaper(ctx, 0, "prescriptions");
  // The time is taken here and passed in, which keeps summarySheet free of the clock.
  return pdf::PatientSummarySheet(summarySheet(record, std::move(paper), SystemClock().now()));
}

}  // namespace sv::service
