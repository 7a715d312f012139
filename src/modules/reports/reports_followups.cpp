// The follow-ups table of the shelf: the reviews that fall due in the period and what became of
// them, for the desk to call.
#include <fmt/format.h>

#include "core/text.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/reports/reports.hpp"

namespace sv::service {

using namespace cell;

// Maps the status word to the cell's text. "upcoming" and any word not tested here end as "To
// come".
std::string followUpStatus(const FollowUp& f) {
  if (f.status == "due") return "Due today";
  if (f.status == "back") return "Came back " + shortDay(f.cameBackOn);
  if (f.status == "booked") {
    const std::string_view booked = f.bookedFor;
    // Splits at the first blank into day and slot: "2025-03-14 10:30" gives "2025-03-14" and
    // "10:30". Without a blank, find returns npos, the day takes the whole text and the slot stays
    // empty; the trim below then removes the space the format leaves at the end.
    const auto blank = booked.find(' ');
    const auto day = booked.substr(0, blank);
    const auto slot = blank == std::string_view::npos ? std::string_view() : booked.substr(blank + 1);
    return std::string(trimSpace(fmt::format("Booked {} {}", shortDay(day), slot)));
  }
  if (f.status == "overdue") {
    // A missing count reads as 0 and prints "0 days ago"; only exactly 1 takes the singular.
    const auto days = f.daysOverdue.value_or(0);
    return fmt::format("Missed \u00b7 {} {} ago", days, days == 1 ? "day" : "days");
  }
  return "To come";
}

service::Table Reports::followUpTable(const Ctx& ctx, const ReportScope& scope) const {
  if (!sources_.appointments) throw refuse(ErrReportNotBuilt, 501);
  // The period's end is exclusive, so the last day asked for is one day before it: an end of 15
  // March gives 14 March.
  const Period& p = scope.period;
  // "This week" and "This month" also show the reviews still to come in them.
  Time last = addDate(p.to, 0, 0, -1);
  service::Table t{
      .key = "follow-ups",
      .title = "Follow-ups",
      .holds = "Next visits due in the period, with phone and doctor; those missed",
      .columns = {{"Sl", 0.03, "R"},
                  {"Due on", 0.08, "L"},
                  {"UHID", 0.08, "L"},
                  {"Patient", 0.17, "L"},
                  {"Phone", 0.10, "L"},
                  {"Doctor", 0.13, "L"},
                  {"For", 0.17, "L"},
                  {"Seen on", 0.08, "L"},
                  {"Status", 0.16, "L"}},
      .empty = "Nobody was due back in this period.",
      .signatures = {"Called by"},
  };
  if (p.name == "week" || p.name == "month") {
    // Stretches to the full week or month from the period's start: from 10 March a week ends on 16
    // March, and from 1 March a month ends on 31 March, a month on and one day back.
    last = p.name == "week" ? addDate(p.from, 0, 0, 6) : addDate(p.from, 0, 1, -1);
    // PeriodName needs an exclusive end, hence the extra day, while coversTo keeps the last day
    // itself.
    t.covers = PeriodName(Period{.from = p.from, .to = addDate(last, 0, 0, 1)});
    t.coversTo = last;
  }
  // Both dates are inclusive here, and 0 stands for no doctor chosen.
  const auto list = sources_.appointments->FollowUpsDue(ctx, localDay(p.from), localDay(last), p.doctorId.value_or(0));
  const auto width = t.columns.size();
  std::size_t back = 0, booked = 0, missed = 0, toCome = 0;
  for (const auto& f : list.followUps) {
    // Reviews due today are counted as still to come. A status outside these five still gets a row
    // and counts in the total due, but in none of the four parts.
    if (f.status == "back") ++back;
    else if (f.status == "booked") ++booked;
    else if (f.status == "overdue") ++missed;
    else if (f.status == "due" || f.status == "upcoming") ++toCome;
    std::string what(trimSpace(f.diagnosis));
    if (what.empty()) what = "Review";
    t.rows.push_back({std::to_string(t.rows.size() + 1), shortDay(f.dueOn), f.patientCode, f.patientName, f.phone,
                      f.doctorName, std::move(what), shortDay(f.seenOn), followUpStatus(f)});
    t.links.push_back(fmt::format("/patients/{}", f.patientId));
    // One key per column, filled only for Due on (1) and Seen on (7), whose cells show a shortened
    // day. The indexes must follow if columns are moved.
    std::vector<std::string> keys(width);
    keys[1] = f.dueOn;
    keys[7] = f.seenOn;
    t.keys.push_back(std::move(keys));
  }
  t.summary = fmt::format("{} due \u00b7 {} back \u00b7 {} booked \u00b7 {} missed \u00b7 {} still to come",
                          counted(t.rows.size(), "review", "reviews"), back, booked, missed, toCome);
  t.stats = {{"Due back", std::to_string(t.rows.size())},
             {"Came back", std::to_string(back)},
             {"Booked", std::to_string(booked)},
             {"Missed", std::to_string(missed)}};
  t.figure = std::to_string(t.rows.size());
  return t;
}

}  // namespace sv::service
