/*
 * Puts together the running account of a stay and prints it as a provisional bill. Account and
 * InterimBill both read the stay through Admissions and pass it to account(), which takes the
 * money totals from the bills and the day by day picture from the bill lines and returns. The
 * rules for the estimate, the deposit, the company's credit and the next bed-day are plain
 * functions on values, so they need no database. If the bed history or the settings for the next
 * bed-day cannot be read, the account is still given with a vaguer place or without that sentence.
 */
#include "modules/staybilling/stay_account.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/none.hpp"
#include "modules/documents/branding.hpp"
#include "modules/staybilling/accounts.hpp"
#include "modules/staybilling/deposits.hpp"
#include "modules/staybilling/queries.hpp"
#include "modules/staybilling/rows.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/wards.hpp"
#include "pdf/stay_bill.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

using std::chrono::hours;

constexpr std::string_view kCasualtyWhere = "before the bed — casualty";
constexpr std::string_view kInterimNote =
    "Medicines the ward did not use are returned to the pharmacy and taken off before the final bill. Bed-days are "
    "counted by the nursing home's rule, printed on the admission form.";

// Where a line that no bed-day posting wrote came from, first that holds.
std::string_view sourceOfLine(const AccountLineRow& l, bool casualty) {
  // Casualty is tested first, so a medicine dispensed or a doctor's charge on the casualty visit
  // still reads "casualty".
  if (casualty) return "casualty";
  if (l.dispensed) return "pharmacy, to the ward";
  if (l.doctor) return "visit";
  // The view returned here, as for the category below, points into the row, so the caller must
  // copy it while the row lives; accountLines does so by assigning it to a string.
  if (l.routesTo == "nurse" || l.routesTo == "radiology") return l.routesTo;
  // Billing files a charge typed in at the desk under "emergency"; it came from no department.
  if (l.custom) return "other";
  const std::string_view c = l.category;
  if (c == "package") return "the package";
  if (c == "bed") return "beds";
  if (c == "lab") return "lab";
  if (c == "medicine" || c == "consumable") return "pharmacy";
  if (c == "emergency" || c == "procedure" || c == "consultation" || c == "registration") return c;
  return "other";
}

}  // namespace

std::string stayBillTime(Time t) { return fmt::format("{} {}, {}", dayMonth(t), localParts(t).year, clock12(t)); }

void printStayBillDays(const StayAccount& account, pdf::StayBill& b) {
  for (const auto& d : account.days) {
    pdf::BillDay day{.Label = d.label, .Where = d.where, .Total = d.totalPaise};
    for (const auto& l : d.lines) {
      const bool returned = l.returned.value_or(false);
      // A return already carries its quantity in its description, so "× n" is left off it and
      // would otherwise print twice.
      day.Lines.push_back({.Description = l.qty > 1 && !returned ? fmt::format("{} × {}", l.description, l.qty)
                                                                 : l.description,
                           .From = l.from,
                           .Amount = l.amountPaise});
    }
    b.Days.push_back(std::move(day));
  }
}

EstimateMarks estimateMarks(Paise estimate, Paise charged) {
  // Without an estimate nothing can be over it; otherwise the first charge would set both marks.
  if (estimate <= Paise()) return {};
  // Six times the estimate against five times the charges tests for 1.2 times the estimate without
  // a fraction. With an estimate of 10000 paise, charges of 12000 give 60000 on both sides and are
  // only over, while 12001 are far over.
  return {.over = estimate < charged, .farOver = estimate * 6 < charged * 5};
}

bool depositDue(bool companyPays, Paise unsettled, Paise held, Paise asked, std::int64_t percent) {
  if (companyPays) return false;
  // With 10000 held and 80 percent, unsettled charges of 8000 already make a deposit due, as both
  // sides are 800000. Nothing held goes to the line below, since here zero charges against zero
  // held would count as due.
  if (held > Paise()) return unsettled * 100 >= held * percent;
  return asked > Paise() || unsettled > Paise();
}

void creditMarks(CompanyLimit& c) {
  // With a limit of 100000, 90000 reached is near, exactly 100000 is still near, and 100001 is
  // over. The two marks are never set together.
  const Paise reached = c.stayPaise + c.usedPaise;
  c.over = c.limitPaise < reached;
  c.near = !c.over && reached * 10 >= c.limitPaise * 9;
}

std::string nextBedDaySentence(std::string_view bedDay, std::optional<Time> admitted, Time now) {
  if (bedDay != "24h") return "Tonight's bed-day posts at 12 AM.";
  if (!admitted) return {};
  // The division drops the part day and the added one steps past now. Admitted on the 10th at 3 PM
  // and asked on the 12th at 4 PM, 49 hours give 2 + 1 days, so the 13th at 3 PM. At exactly 24
  // hours the answer is the 48th hour, and an admission still ahead is itself the answer.
  Time next = *admitted;
  // The first whole 24 hours from the admission that lies after now.
  if (next <= now) next += hours(24) * ((now - next) / hours(24) + 1);
  return fmt::format("The next bed-day posts at {}, {}.", clock12(next), shortDate(next));
}

// Only addresses are kept, so the objects passed in must outlive this one.
StayAccounts::StayAccounts(store::DB& db, const Admissions& admissions, const Wards& wards, const Deposits& deposits,
                           const Branding& branding, const Clock& clock)
    : db_(&db),
      admissions_(&admissions),
      wards_(&wards),
      deposits_(&deposits),
      branding_(&branding),
      clock_(&clock) {}

StayAccount StayAccounts::Account(const Ctx& ctx, std::int64_t stayId) const {
  return account(ctx, admissions_->Stay(ctx, stayId));
}

StayAccount StayAccounts::account(const Ctx& ctx, const StayView& stay) const {
  StayAccount a{.admissionId = stay.id,
                .number = stay.number,
                .payer = stay.payer,
                .estimatePaise = stay.estimatePaise,
                .estimateNote = stay.estimateNote,
                .package = stay.package,
                .open = stay.dischargedAt.empty() && stay.cancelledAt.empty()};
  // This row adds what is used below beside the view: the payer's id, the deposit asked and the
  // visit the patient came from.
  const auto head = db_->Maybe(ctx, q::account_stay, stay.id);
  if (!head) throw Error(ErrNotFound);
  a.askedPaise = head->payerId != 0 ? Paise() : head->depositAskedPaise;

  auto lines = accountLines(ctx, stay.id, head->fromVisitId);
  accountBills(ctx, a, head->fromVisitId);
  for (const auto& b : a.bills) {
    a.chargedPaise += b.totalPaise;
    // A bill's paid amount includes the deposits set against it, so they are taken out here and
    // counted as applied. A bill of 50000 with 30000 paid, 20000 of that from deposits, adds 10000
    // paid and 20000 applied; with 5000 still held the balance is 15000.
    a.paidPaise += b.paidPaise - b.depositPaise;
    a.appliedPaise += b.depositPaise;
  }
  a.heldPaise = deposits_->held(ctx, *db_, stay.id, 0);
  a.balancePaise = a.chargedPaise - a.paidPaise - a.appliedPaise - a.heldPaise;
  const auto marks = estimateMarks(a.estimatePaise, a.chargedPaise);
  a.overEstimate = marks.over;
  a.farOverEstimate = marks.farOver;
  const auto settings = wards_->StaySettings(ctx);
  // The unsettled sum leaves the held money in, unlike the balance, because the rule compares it
  // with that held money.
  a.depositDue = depositDue(!a.payer.empty(), a.chargedPaise - a.appliedPaise - a.paidPaise, a.heldPaise,
                            a.askedPaise, settings.depositDuePercent);

  // Days by (day, casualty): within a day the casualty group first, the groups' lines in the
  // order of the list.
  std::map<std::pair<std::string, bool>, AccountDay> groups;
  for (auto& l : lines) {
    // The flag is inverted in the key because false sorts before true, which puts casualty ahead
    // of the ward. The dates sort as text in calendar order, so the map yields the days oldest
    // first.
    auto& day = groups[{l.day, !l.casualty}];
    // Returns are negative and lower the total of the day they came back, not of the day of issue.
    day.totalPaise += l.line.amountPaise;
    day.lines.push_back(std::move(l.line));
  }
  const std::string today = localDay(clock_->now());
  const auto beds = bedHistory(ctx, stay.id);
  for (auto& [key, day] : groups) {
    const auto& [date, ward] = key;
    day.day = date;
    if (auto start = startOfDay(date)) day.label = shortDate(*start);
    if (!ward) {
      day.where = kCasualtyWhere;
    } else {
      day.where = "in " + bedOnDay(beds, date);
      if (date == today && a.open) day.where += " · so far";
    }
    a.days.push_back(std::move(day));
  }

  if (head->payerId != 0) {
    if (auto c = companyLimit(ctx, head->payerId, stay.id)) a.company = std::move(*c);
  }
  // A discharged or cancelled stay gets no sentence, as the account is no longer open.
  if (a.open) a.nextBedDay = nextBedDay(ctx, stay);
  return a;
}

// Reads the bill lines first, then works the returns into them, and sorts last. The sort must stay
// last because the two maps hold positions in the list.
std::vector<StayAccounts::DayLine> StayAccounts::accountLines(const Ctx& ctx, std::int64_t stayId,
                                                              std::int64_t fromVisitId) const {
  const auto rows = db_->All(ctx, q::account_lines, stayId, stayId);
  std::vector<DayLine> out;
  out.reserve(rows.size());
  // Positions are kept rather than pointers, since the list grows while returns are added and may
  // move its elements.
  std::map<std::int64_t, std::size_t> byItem;
  for (const auto& r : rows) {
    // A stay that came from no visit has 0 here; the test for 0 keeps a bill without a visit from
    // passing as casualty.
    DayLine d{.line = {.itemId = r.id,
                       .description = r.description,
                       .qty = r.qty,
                       .amountPaise = r.amountPaise,
                       .invoice = r.invoice,
                       .at = r.createdAt},
              .day = localDay(r.createdAt),
              .casualty = fromVisitId != 0 && fromVisitId == r.visitId};
    if (!r.postedDay.empty()) {
      // A bed-day belongs to the day it was counted for, whenever the posting wrote it.
      d.day = r.postedDay.substr(0, 10);
      d.line.from = "by itself";
      if (r.gstPaise != Paise()) d.line.gstPaise = r.gstPaise;
    } else {
      d.line.from = sourceOfLine(r, d.casualty);
    }
    byItem[r.id] = out.size();
    out.push_back(std::move(d));
  }

  // A return names its issued line while that line is on the bill, reduced by it; an issue
  // returned whole was removed, and is shown again from its returns.
  std::map<std::pair<std::string, Time>, std::size_t> rebuilt;
  for (const auto& r : db_->All(ctx, q::account_returns, stayId)) {
    // The bill line holds what is left after returns, so the returned part is added back and then
    // shown as its own negative line. Of 10 issued with 4 returned, the bill has 6; the account
    // shows 10 and a return of 4, and the sum still agrees with the bill.
    if (auto it = byItem.find(r.itemId); r.itemId != 0 && it != byItem.end()) {
      auto& issued = out[it->second].line;
      issued.qty += r.qty;
      issued.amountPaise += r.amountPaise;
    } else if (auto at = rebuilt.find({r.description, r.issuedAt}); at != rebuilt.end()) {
      auto& issued = out[at->second].line;
      issued.qty += r.qty;
      issued.amountPaise += r.amountPaise;
    } else {
      // Several returns of one removed issue meet under the same description and time of issue:
      // returns of 6 and 4 rebuild one issue of 10, followed by two return lines. The position is
      // noted before the line is added, so it is that line's own.
      rebuilt[{r.description, r.issuedAt}] = out.size();
      out.push_back({.line = {.description = r.description,
                              .from = "pharmacy, to the ward",
                              .qty = r.qty,
                              .amountPaise = r.amountPaise,
                              .invoice = r.invoice,
                              .at = r.issuedAt},
                     .day = localDay(r.issuedAt)});
    }
    out.push_back({.line = {.description = fmt::format("Returned unused: {} × {}", r.description, r.qty),
                            .from = "pharmacy, from the ward",
                            .qty = r.qty,
                            .amountPaise = -r.amountPaise,
                            .returned = true,
                            .invoice = r.invoice,
                            .at = r.createdAt},
                   .day = localDay(r.createdAt)});
  }
  // Being stable, the sort keeps an issue ahead of its return when both have the same moment.
  std::stable_sort(out.begin(), out.end(), [](const DayLine& a, const DayLine& b) { return a.line.at < b.line.at; });
  return out;
}

void StayAccounts::accountBills(const Ctx& ctx, StayAccount& account, std::int64_t fromVisitId) const {
  for (auto& r : db_->All(ctx, q::account_bills, account.admissionId))
    account.bills.push_back({.id = r.id,
                             .number = std::move(r.number),
                             .status = std::move(r.status),
                             .totalPaise = r.totalPaise,
                             .paidPaise = r.paidPaise,
                             .casualty = fromVisitId != 0 && fromVisitId == r.visitId,
                             .depositPaise = r.depositPaise});
}

// A fault in reading becomes none instead of failing the account; bedOnDay then answers "the
// ward".
std::optional<std::vector<AccountBedRow>> StayAccounts::bedHistory(const Ctx& ctx, std::int64_t stayId) const {
  return orNone(ctx, log_, "reading the beds of the stay", {AnyFault}, [&] { return db_->All(ctx, q::account_beds, stayId); });
}

std::string StayAccounts::bedOnDay(const std::optional<std::vector<AccountBedRow>>& beds, std::string_view day) const {
  const auto start = startOfDay(day);
  if (!beds || beds->empty() || !start) return "the ward";
  // The wards' rule of the bed held at a moment (the latest taken by then and not yet left), over
  // the history read once for every day.
  const Time moment = std::min(addDate(*start, 0, 0, 1) - std::chrono::seconds(1), clock_->now());
  const AccountBedRow* held = nullptr;
  // The last match wins, so the history must come in the order the beds were taken. A bed left at
  // exactly this moment no longer counts.
  for (const auto& b : *beds)
    if (b.fromAt <= moment && (!b.toAt || *b.toAt > moment)) held = &b;
  return held ? held->label : beds->front().label;
}

std::optional<CompanyLimit> StayAccounts::companyLimit(const Ctx& ctx, std::int64_t payerId,
                                                       std::int64_t stayId) const {
  const auto payer = db_->Maybe(ctx, q::account_payer, payerId);
  // A limit of zero means no limit is set, and none is returned before creditMarks could compare
  // against it.
  if (!payer || payer->creditLimitPaise == Paise()) return std::nullopt;
  CompanyLimit c{.payer = payer->name,
                 .limitPaise = payer->creditLimitPaise,
                 .usedPaise = Paise(db_->One<std::int64_t>(ctx, q::accounts_month_used, payerId, thisMonth(*clock_)))};
  const auto covers = splitCovers(payer->covers);
  for (const auto& s : db_->All(ctx, q::account_open_categories, stayId)) {
    // Categories no company pays for (medicines, consumables) have no cover and never count.
    if (covered(covers, s.category)) c.stayPaise += s.amountPaise;
  }
  creditMarks(c);
  return c;
}

std::string StayAccounts::nextBedDay(const Ctx& ctx, const StayView& stay) const {
  const auto settings =
      orNone(ctx, log_, "reading the ward settings for the next bed-day", {AnyFault}, [&] { return wards_->Settings(ctx); });
  if (!settings) return {};
  return nextBedDaySentence(settings->bedDay, ParseSQLTime(stay.admittedAt), clock_->now());
}

StayDoc StayAccounts::InterimBill(const Ctx& ctx, std::int64_t stayId, std::int64_t letterheadId) const {
  const auto stay = admissions_->Stay(ctx, stayId);
  // The view already read is passed on, so the heading and the account come from the same reading
  // of the stay. The local variable hides the method's name, hence the explicit this.
  const auto account = this->account(ctx, stay);
  pdf::StayBill b{.Paper = branding_->pdfPaper(ctx, letterheadId, "bills"),
                  .Title = "INTERIM BILL",
                  .Number = stay.number,
                  .Printed = stayBillTime(clock_->now()),
                  .PatientName = stay.patientName,
                  .PatientCode = stay.patientCode,
                  .AgeSex = stay.ageSex,
                  .Admission = stay.number,
                  .Under = stay.consultant,
                  .Payer = stay.payer,
                  .Charged = account.chargedPaise,
                  .Paid = account.paidPaise,
                  .Held = account.heldPaise,
                  .Balance = account.balancePaise,
                  .Provisional = true,
                  .Note = std::string(kInterimNote)};
  b.Bed = stay.bed;
  // Gives "G1, General" when both are known, and just the one that is there otherwise, with no
  // stray comma.
  if (!stay.ward.empty()) b.Bed += b.Bed.empty() ? stay.ward : ", " + stay.ward;
  if (auto admitted = ParseSQLTime(stay.admittedAt)) b.Admitted = stayBillTime(*admitted);
  printStayBillDays(account, b);
  return {pdf::StayBillSheet(b), stay.patientId};
}

}  // namespace sv::service
