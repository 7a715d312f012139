// The in-patients table of the shelf: every stay that was in a bed at some time of the period,
// with its money and where it stands.
#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "modules/reports/reports.hpp"
#include "modules/staybilling/inpatients.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/wards.hpp"

namespace sv::service {

using namespace cell;

namespace {

// The start is included and the end is not, so a stay at exactly midnight falls in one day's
// period and not in two. A time that is absent gives false.
bool inPeriodOf(const std::optional<Time>& t, const Period& p) { return t && *t >= p.from && *t < p.to; }

// Discharge is tested first, because settled and dues matter only once the patient has left.
// Before that, a filled fitAt alone turns "In a bed" into "Going home".
std::string stayStatus(const InpatientRow& r) {
  if (!r.dischargedAt.empty()) {
    if (!r.settled) return "Home \u00b7 to settle";
    return r.duesPaise > Paise() ? "Home \u00b7 dues" : "Home \u00b7 settled";
  }
  return r.fitAt.empty() ? "In a bed" : "Going home";
}

}  // namespace

service::Table Reports::inpatientTable(const Ctx& ctx, const Period& p) const {
  // Both services are needed: wards gives the deposit percentage that the in-patient rows are then
  // read with.
  if (!sources_.wards || !sources_.inpatients) throw refuse(ErrReportNotBuilt, 501);
  const auto percent = sources_.wards->StaySettings(ctx).depositDuePercent;
  const auto [from, to] = Args(p);
  auto stays = sources_.inpatients->inpatientRows(ctx, percent, StayCondition::InPeriod(from, to));
  service::Table t{
      .key = "inpatients",
      .title = "In-patients",
      .holds = "In beds, admitted and gone home in the period: bed, day, doctor, charged, deposits, balance",
      .columns = {{"Sl", 0.026, "R"},
                  {"IP No", 0.085, "L"},
                  {"Patient", 0.125, "L"},
                  {"Age/Sex", 0.04, "L"},
                  {"Bed", 0.105, "L"},
                  {"Day", 0.03, "R"},
                  {"Doctor", 0.095, "L"},
                  {"Admitted", 0.055, "L"},
                  {"Left", 0.055, "L"},
                  {"Charged", 0.068, "R"},
                  {"Deposits", 0.068, "R"},
                  {"Paid", 0.062, "R"},
                  {"Balance", 0.068, "R"},
                  {"Status", 0.118, "L"}},
      .empty = "Nobody was in a bed in this period.",
      .signatures = {"Prepared by", "Signature of the doctor in charge"},
  };
  // Holds the parsed times beside the row, so that sorting does not parse them again at each
  // comparison. The pointers refer into stays, which must not grow or be reordered while this list
  // is in use.
  struct Read {
    InpatientRow* row;
    std::optional<Time> admitted, left;
  };
  std::vector<Read> order;
  order.reserve(stays.size());
  for (auto& s : stays) order.push_back({&s, ParseSQLTime(s.admittedAt), ParseSQLTime(s.dischargedAt)});
  // By admission time, then id; a time that does not read sorts first rather than vanishing.
  std::sort(order.begin(), order.end(), [](const Read& a, const Read& b) {
    // The id settles equal admission times, which keeps the order the same from run to run, as
    // std::sort does not preserve the order of equal elements.
    return std::tie(a.admitted, a.row->admissionId) < std::tie(b.admitted, b.row->admissionId);
  });

  const auto width = t.columns.size();
  Paise charged, held, paid, balance;
  std::size_t admitted = 0, gone = 0, inBeds = 0;
  for (const auto& [r, in, out] : order) {
    // The two counts are independent. A stay that begins and ends inside the period adds to both,
    // and one that spans the whole period adds to neither.
    if (inPeriodOf(in, p)) ++admitted;
    if (inPeriodOf(out, p)) ++gone;
    // Looks at the discharge field and not at the period, so a patient who left after the period
    // ended counts neither as gone home nor as in a bed.
    if (r->dischargedAt.empty()) ++inBeds;
    // With both times readable the day is worked out from admission to discharge; otherwise the
    // row's own day is used, as for a patient still in a bed.
    const auto day = in && out ? dayOfStay(*in, *out) : r->day;
    // A settled stay owes what was left as dues, an unsettled one its running balance. The same
    // figure goes into the cell and the total, so the column adds up.
    const Paise rowBalance = r->settled ? r->duesPaise : r->balancePaise;
    charged = charged + r->chargedPaise;
    held = held + r->heldPaise;
    paid = paid + r->paidPaise;
    balance = balance + rowBalance;
    t.rows.push_back({std::to_string(t.rows.size() + 1), r->number, r->patientName, r->ageSex,
                      fmt::format("{}, {}", r->bed, r->ward), std::to_string(day), r->consultant,
                      stampDay(r->admittedAt), stampDay(r->dischargedAt), rupeeFigure(r->chargedPaise),
                      rupeeFigure(r->heldPaise), rupeeFigure(r->paidPaise), signedFigure(rowBalance),
                      stayStatus(*r)});
    t.links.push_back(fmt::format("/ward/stays/{}", r->admissionId));
    std::vector<std::string> keys(width);
    // Keys for the Admitted (7) and Left (8) columns, taken from the full stamps because the cells
    // show only a shortened form.
    keys[7] = sortStamp(r->admittedAt);
    keys[8] = sortStamp(r->dischargedAt);
    t.keys.push_back(std::move(keys));
  }
  t.totals.resize(width);
  // The label sits under Left, directly before the four money columns 9 to 12. These positions are
  // tied to the column list above.
  t.totals[8] = "Total";
  t.totals[9] = rupeeFigure(charged);
  t.totals[10] = rupeeFigure(held);
  t.totals[11] = rupeeFigure(paid);
  t.totals[12] = signedFigure(balance);
  t.stats = {{"Stays", std::to_string(t.rows.size())},
             {"Admitted", std::to_string(admitted)},
             {"Gone home", std::to_string(gone)},
             {"In beds now", std::to_string(inBeds)}};
  t.summary = fmt::format("{} \u00b7 {} admitted \u00b7 {} gone home \u00b7 {} in beds now \u00b7 charged {} \u00b7 deposits held {}",
                          counted(t.rows.size(), "stay", "stays"), admitted, gone, inBeds, charged.Display(),
                          held.Display());
  t.figure = std::to_string(t.rows.size());
  return t;
}

}  // namespace sv::service
