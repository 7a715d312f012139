// The dues list of the shelf: who owes the clinic now, oldest bill first, for the desk to call.
#include <set>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "modules/reports/queries.hpp"
#include "modules/reports/reports.hpp"
#include "store/db.hpp"

namespace sv::service {

using namespace cell;

// Takes no period or doctor: the list shows what is owed at the moment of the call, which the
// table's now flag records.
service::Table Reports::owesTable(const Ctx& ctx) const {
  service::Table t{
      .key = "owes",
      .title = "Who owes",
      .holds = "Unpaid bills and stays left due, with phone, how long, and why",
      .columns = {{"Sl", 0.03, "R"},
                  {"Bill", 0.12, "L"},
                  {"Raised", 0.06, "L"},
                  {"Days", 0.04, "R"},
                  {"Patient", 0.13, "L"},
                  {"UHID", 0.07, "L"},
                  {"Phone", 0.08, "L"},
                  {"For", 0.2, "L"},
                  {"Owed", 0.08, "R"},
                  {"Why", 0.19, "L"}},
      .empty = "Nobody owes the clinic anything.",
      .signatures = {"Prepared by"},
      .now = true,
  };
  std::vector<OwedBill> bills;
  try {
    bills = db_->All(ctx, q::report_owes);
  } catch (const std::exception& e) {
    throw wrap(e, "reading who owes");
  }
  const Time today = startOfToday(*clock_);
  const auto width = t.columns.size();
  Paise total;
  std::set<std::string> patients;
  for (auto& b : bills) {
    if (b.owedPaise <= Paise()) continue;  // paid in full though still marked due
    const auto stamp = SQLTime(b.createdAt);
    // Both ends are midnights, so the age counts calendar days and not elapsed time: a bill raised
    // at 23:50 yesterday is 24 hours old here, which is 1 day, and one raised today is 0.
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(today - midnight(b.createdAt)).count();
    std::string what, why;
    // A stay number marks dues left at discharge; otherwise the bill is described by its items. A
    // blank reason gets a stock phrase, and a promised day is added after it, as in "Left due at
    // discharge · by 14 Mar".
    if (!b.stayNumber.empty()) {
      what = "Stay " + b.stayNumber;
      why = std::string(trimSpace(b.duesReason));
      if (why.empty()) why = "Left due at discharge";
      if (!b.duesBy.empty()) why += " \u00b7 by " + shortDay(b.duesBy);
    } else {
      what = std::move(b.items);
      why = "Unpaid at the desk";
    }
    // The number, phone and texts are moved out since nothing reads them again, but patientCode is
    // copied because the set below still needs it.
    t.rows.push_back({std::to_string(t.rows.size() + 1), std::move(b.number), stampDay(stamp),
                      std::to_string(hours / 24), b.patientName, b.patientCode, std::move(b.phone), std::move(what),
                      rupeeFigure(b.owedPaise), std::move(why)});
    t.links.push_back(fmt::format("/patients/{}", b.patientId));
    std::vector<std::string> keys(width);
    keys[2] = sortStamp(stamp);
    t.keys.push_back(std::move(keys));
    total = total + b.owedPaise;
    // The set keeps each patient code once, so two bills of one patient count as 1 patient and 2
    // bills.
    patients.insert(b.patientCode);
  }
  t.totals.resize(width);
  // The label stands under For (7), beside the sum under Owed (8).
  t.totals[7] = "Total";
  t.totals[8] = rupeeFigure(total);
  t.stats = {{"Owed", total.Display()},
             {"Patients", std::to_string(patients.size())},
             {"Bills", std::to_string(t.rows.size())}};
  t.summary = fmt::format("{} owe {} on {} \u00b7 oldest first \u00b7 for the desk to call, never on a patient's own paper",
                          counted(patients.size(), "patient", "patients"), total.Display(),
                          counted(t.rows.size(), "bill", "bills"));
  t.figure = total.Display();
  return t;
}

}  // namespace sv::service
