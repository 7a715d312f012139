// Payout statements: what a doctor's work brought in over a statement period, their share under
// the terms in force when each rupee counted, the TDS on the year so far, the month's page of
// consultants, payment once and for all, and the bills behind a statement line. Money is worked
// in whole paise with exact integer arithmetic; nothing goes through floating point.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "modules/billing/billing.hpp"
#include "modules/reports/payouts.hpp"
#include "modules/reports/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

Time payoutDayAfter(Time day) { return addDate(day, 0, 0, 1); }

// num / den truncated toward zero, exact for every amount a bill can hold.
Paise payoutQuotient(__int128 num, __int128 den) {
  const __int128 q = num / den;
  if (q > INT64_MAX || q < INT64_MIN) throw Error("a payout share is too large to hold");
  return Paise(static_cast<std::int64_t>(q));
}

// The statement line an earning falls on, by what it was and the terms in words, so that a change
// of terms within a period gives lines of their own; refunds stand on lines of their own.
std::string payoutKey(const PayoutRuleLine& line, const PayoutRule& version, const PayoutEarning& e,
                      std::string* label) {
  auto name = line.rateItemId ? e.description : categoryLabel(payoutCategory(e.category));
  auto key = name + "|" + basisText(version, &line);
  if (e.refund) {
    key = "refund|" + key;
    name = "Refunded: " + name;
  }
  if (label) *label = std::move(name);
  return key;
}

PayoutWork payoutWorkOf(const PayoutEarning& e) { return PayoutWork{e.category, e.rateItemId, e.at}; }

}  // namespace

std::pair<Time, Time> periodOf(std::string_view period, Time day) {
  const Time first = midnight(day);
  const auto p = localParts(first);
  if (period == "day") return {first, first};
  if (period == "week") {
    const unsigned weekday =
        std::chrono::weekday(std::chrono::sys_days(std::chrono::year(p.year) / p.month / p.day)).c_encoding();
    const Time monday = addDate(first, 0, 0, -int((weekday + 6) % 7));
    return {monday, addDate(monday, 0, 0, 6)};
  }
  const Time start = addDate(first, 0, 0, 1 - p.day);
  return {start, addDate(start, 0, 1, -1)};
}

std::string periodLabel(std::string_view period, Time first, Time last) {
  const auto l = localParts(last);
  if (period == "day") return fmt::format("{} {}", shortDate(first), l.year);
  if (period == "week") return fmt::format("{} \u2013 {} {}", dayMonth(first), dayMonth(last), l.year);
  // "30 June 2025" without its day.
  const auto date = longDate(last);
  return date.substr(date.find(' ') + 1);
}

std::int64_t tdsRateBp(const PayoutRule& terms) {
  return trimSpace(terms.pan).empty() && terms.tdsBp > 0 ? 2000 : terms.tdsBp;
}

std::string tdsRateText(std::int64_t bp) { return fmt::format("{:g}% \u00b7 194J", double(bp) / 100); }

namespace {

// share() of an earning or of its sums alone.
template <class Earning>
Paise shareOf(const PayoutRuleLine& line, const PayoutRule& version, const Earning& e) {
  const __int128 amount = e.amount.value(), money = e.money.value();
  if (amount == 0) return Paise();
  // A fee for each unit, in the proportion of the line's amount collected (or refunded).
  if (line.kind == "fixed") return payoutQuotient(line.fixedPaise.value() * e.qty * money, amount);
  if (line.kind != "share") return Paise();
  // "clinic": of the full price in that proportion, the clinic bearing the discount.
  if (version.discounts == "clinic") return payoutQuotient(money * e.gross.value() * line.shareBp, amount * 10000);
  return payoutQuotient(money * line.shareBp, 10000);
}

// The paid lines of [start, end) and then the refunds, read by the two statements given (in their
// one-doctor form when `doctor` is given), every doctor's when it is none.
template <class Row>
std::vector<Row> paidThenRefunded(store::DB& db, const Ctx& ctx, std::optional<std::int64_t> doctor, Time start,
                                  Time end, const store::Query<Row>& paid, unsigned paidOfDoctor,
                                  const store::Query<Row>& refunded, unsigned refundedOfDoctor) {
  try {
    std::vector<Row> out, refunds;
    if (doctor) {
      out = db.All(ctx, paid.with(paidOfDoctor), start, end, start, end, *doctor);
      refunds = db.All(ctx, refunded.with(refundedOfDoctor), start, end, *doctor);
    } else {
      out = db.All(ctx, paid.with(0), start, end, start, end);
      refunds = db.All(ctx, refunded.with(0), start, end);
    }
    out.insert(out.end(), std::make_move_iterator(refunds.begin()), std::make_move_iterator(refunds.end()));
    return out;
  } catch (const std::exception& e) {
    throw wrap(e, "reading what a doctor earned");
  }
}

}  // namespace

Paise share(const PayoutRuleLine& line, const PayoutRule& version, const PayoutEarning& e) {
  return shareOf(line, version, e);
}

std::vector<PayoutEarning> Payouts::earnings(const Ctx& ctx, std::int64_t doctor, Time start, Time end) const {
  return readEarnings(ctx, doctor, start, end);
}

std::vector<PayoutEarning> Payouts::readEarnings(const Ctx& ctx, std::optional<std::int64_t> doctor, Time start,
                                                 Time end) const {
  return paidThenRefunded(*db_, ctx, doctor, start, end, q::payout_paid_work, q::payout_paid_work_when::doctor,
                          q::payout_refunded_work, q::payout_refunded_work_when::doctor);
}

std::vector<PayoutCounted> Payouts::readCounted(const Ctx& ctx, std::optional<std::int64_t> doctor, Time start,
                                                Time end) const {
  return paidThenRefunded(*db_, ctx, doctor, start, end, q::payout_paid_counted, q::payout_paid_counted_when::doctor,
                          q::payout_refunded_counted, q::payout_refunded_counted_when::doctor);
}

std::pair<Time, Time> Payouts::window(const Ctx& ctx, std::int64_t doctor, Time first, Time last) const {
  Time start = first;
  Time end = payoutDayAfter(last);
  const Time dayBefore = addDate(first, 0, 0, -1);
  std::optional<std::string> before, own;
  try {
    before = db_->Maybe<std::string>(ctx, q::payout_closed_before, doctor, localDay(dayBefore));
    own = db_->Maybe<std::string>(ctx, q::payout_closed_own, doctor, localDay(first));
  } catch (const std::exception& e) {
    throw wrap(e, "reading the statements either side");
  }
  // Money collected on the day before after its statement closed early belongs here.
  if (auto t = ParseSQLTime(before.value_or("")); t && *t > dayBefore && *t < first) start = *t;
  // This period closed early: later money belongs to the next.
  if (auto t = ParseSQLTime(own.value_or("")); t && *t < end) end = *t;
  return {start, end};
}

PayoutStatement Payouts::Statement(const Ctx& ctx, std::int64_t doctor, Time day) const {
  std::optional<PayoutDoctorRow> who;
  try {
    who = db_->Maybe(ctx, q::payout_staff, doctor);
  } catch (const std::exception& e) {
    throw wrap(e, "reading a payout statement");
  }
  if (!who) throw Error(ErrNotFound);
  const auto versions = rulesFor(ctx, doctor);
  if (versions.empty()) throw refuse(ErrPayoutNoTerms);
  return statementOf(ctx, *who, versions, day);
}

PayoutStatement Payouts::statementOf(const Ctx& ctx, const PayoutDoctorRow& who,
                                     const std::vector<PayoutRule>& versions, Time day,
                                     const std::vector<PayoutEarning>* known) const {
  const PayoutRule* version = effective(versions, localDay(day));
  if (!version) version = &versions.front();
  const auto [first, last] = periodOf(version->period, day);
  PayoutStatement st;
  st.doctorId = who.id;
  st.doctorName = who.name;
  st.speciality = who.speciality;
  st.period = version->period;
  st.from = localDay(first);
  st.to = localDay(last);
  st.label = periodLabel(st.period, first, last);
  st.open = clock_->now() < payoutDayAfter(last);
  st.session = version->afterSession;

  std::optional<PayoutPaidRow> paid;
  try {
    paid = db_->Maybe(ctx, q::payout_paid_statement, who.id, st.from);
  } catch (const std::exception& e) {
    throw wrap(e, "reading a payout statement");
  }
  if (paid) {
    try {
      json::decode(paid->lines, st.lines, std::size_t(64) << 20);
    } catch (const std::exception& e) {
      throw wrap(e, "reading the lines of a paid statement");
    }
    st.earnedPaise = paid->earnedPaise;
    st.tdsPaise = paid->tdsPaise;
    st.tdsNote = paid->tdsNote;
    st.pan = paid->pan;
    st.discountsPaise = paid->discountsPaise;
    st.paid = PayoutPaid{paid->paidOn, paid->mode, paid->reference, paid->paidBy, paid->paidPaise};
    st.open = false;
    return st;
  }

  const auto [start, end] = window(ctx, who.id, first, last);
  std::vector<PayoutEarning> read;
  if (known) {
    for (const auto& e : *known)
      if (e.at >= start && e.at < end) read.push_back(e);
  } else {
    read = earnings(ctx, who.id, start, end);
  }
  std::map<std::string, std::size_t> at;
  for (const auto& e : read) {
    const auto match = applies(versions, payoutWorkOf(e));
    if (!match.line) continue;
    std::string label;
    auto key = payoutKey(*match.line, *match.version, e, &label);
    auto [it, added] = at.try_emplace(key, st.lines.size());
    if (added) {
      PayoutStatementLine line;
      line.key = std::move(key);
      line.label = std::move(label);
      line.basis = basisText(*match.version, match.line);
      line.deduction = e.refund;
      st.lines.push_back(std::move(line));
    }
    auto& line = st.lines[it->second];
    line.collectedPaise += e.money;
    line.sharePaise += share(*match.line, *match.version, e);
    if (!e.refund) {
      ++line.count;
      st.discountsPaise += e.gross - e.amount;
    }
  }
  std::stable_sort(st.lines.begin(), st.lines.end(), [](const auto& a, const auto& b) {
    if (a.deduction != b.deduction) return !a.deduction;
    return a.sharePaise > b.sharePaise;
  });
  for (const auto& l : st.lines) st.earnedPaise += l.sharePaise;

  // TDS on the financial year's running total once it passes the threshold, less what the year's
  // earlier statements already deducted.
  const PayoutRule* taxed = effective(versions, st.to);
  if (!taxed) taxed = &versions.front();
  st.pan = std::string(trimSpace(taxed->pan));
  const auto rate = tdsRateBp(*taxed);
  const auto yearStart = fmt::format("{:04d}-04-01", financialYear(last));
  PayoutYearRow year;
  try {
    year = db_->One(ctx, q::payout_year_before, who.id, yearStart, st.from);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the year's payouts");
  }
  const auto total = year.earnedPaise + st.earnedPaise;
  if (rate > 0 && total > taxed->tdsThresholdPaise && st.earnedPaise > Paise()) {
    st.tdsPaise = std::max(Paise(), total.PercentOf(rate) - year.tdsPaise);
    st.tdsNote = "TDS " + tdsRateText(rate);
    if (st.pan.empty()) st.tdsNote += " \u00b7 no PAN, so 20%";
    if (year.tdsPaise == Paise() && year.earnedPaise > Paise())
      st.tdsNote += " \u00b7 includes this year's earlier payments, now past the threshold";
  }
  st.toPayPaise = st.earnedPaise - st.tdsPaise;
  return st;
}

std::vector<PayoutRow> Payouts::Month(const Ctx& ctx, Time firstDay) const {
  const Time end = addDate(firstDay, 0, 1, 0);
  const auto lastDay = localDay(addDate(end, 0, 0, -1));
  std::vector<PayoutDoctorRow> doctors;
  try {
    doctors = db_->All(ctx, q::payout_consultants);
  } catch (const std::exception& e) {
    throw wrap(e, "listing consultants");
  }
  // Every consultant's earnings read at once, over a span that holds every window of the month: a
  // week reaches six days into the months either side, and a window may start on the day before
  // its first. Whose work a line is is worked out once per line, not once per statement.
  std::map<std::int64_t, std::vector<PayoutEarning>> byDoctor;
  for (auto& e : readEarnings(ctx, std::nullopt, addDate(firstDay, 0, 0, -8), addDate(end, 0, 0, 7)))
    if (e.doctorId) byDoctor[*e.doctorId].push_back(std::move(e));
  const std::vector<PayoutEarning> none;
  std::vector<PayoutRow> out;
  for (const auto& d : doctors) {
    const auto versions = rulesFor(ctx, d.id);
    const auto* version = effective(versions, lastDay);
    if (!version) continue;  // every version starts after the month
    PayoutRow row;
    row.doctorId = d.id;
    row.name = d.name;
    row.speciality = d.speciality;
    row.salaried = version->salaried;
    row.period = version->afterSession ? "session" : version->period;
    if (!row.salaried) {
      const auto found = byDoctor.find(d.id);
      const auto* known = found == byDoctor.end() ? &none : &found->second;
      for (Time day = firstDay; day < end;) {
        auto st = statementOf(ctx, d, versions, day, known);
        day = payoutDayAfter(periodOf(st.period, day).second);
        if (!st.paid && st.earnedPaise == Paise() && st.period != "month") continue;
        row.toPayPaise += st.toPayPaise;
        if (st.paid) row.paidPaise += st.paid->amountPaise;
        row.statements.push_back(std::move(st));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

PayoutStatement Payouts::MarkPaid(const Ctx& ctx, std::int64_t doctor, std::int64_t paidBy, std::string_view from,
                                  std::string_view mode, std::string_view reference, std::string_view paidOn) const {
  const auto day = payoutDay(from);
  if (!day) throw Error(ErrNotFound);
  if (mode != "cash" && mode != "upi" && mode != "bank" && mode != "cheque") throw refuse(ErrPayoutMode);
  const auto now = clock_->now();
  const auto on = payoutDay(paidOn) ? std::string(paidOn) : localDay(now);
  auto st = Statement(ctx, doctor, *day);
  if (st.paid) throw refuse(ErrPayoutPaid);
  if (st.open && !(st.session && *day < now)) throw refuse(ErrPayoutOpen);
  if (st.toPayPaise <= Paise()) throw refuse(ErrPayoutNothing);
  // Paid while its day runs: everything collected up to and within this second is in it.
  const auto closedAt =
      st.open ? SQLTime(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1)) : std::string();
  try {
    db_->Exec(ctx, q::payout_statement_insert, doctor, st.from, st.to, st.earnedPaise.value(), st.tdsPaise.value(),
              st.toPayPaise.value(), std::string(mode), std::string(trimSpace(reference)), on, json::encode(st.lines),
              paidBy, closedAt, std::string(st.pan), st.tdsNote, st.discountsPaise.value());
  } catch (const std::exception& e) {
    if (store::IsUniqueViolation(e)) throw refuse(ErrPayoutPaid);  // paid meanwhile
    throw wrap(e, "recording the payout");
  }
  return Statement(ctx, doctor, *day);
}

std::vector<PayoutEarningBill> Payouts::Bills(const Ctx& ctx, std::int64_t doctor, Time day,
                                              std::string_view key) const {
  const auto versions = rulesFor(ctx, doctor);
  if (versions.empty()) throw refuse(ErrPayoutNoTerms);
  const PayoutRule* version = effective(versions, localDay(day));
  if (!version) version = &versions.front();
  const auto [first, last] = periodOf(version->period, day);
  const auto [start, end] = window(ctx, doctor, first, last);
  auto found = earnings(ctx, doctor, start, end);
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  std::vector<PayoutEarningBill> out;
  for (const auto& e : found) {
    const auto match = applies(versions, payoutWorkOf(e));
    if (!match.line || payoutKey(*match.line, *match.version, e, nullptr) != key) continue;
    out.push_back({e.invoiceId, e.number, e.patient, dayMonth(e.at) + ", " + clock12(e.at), e.description, e.money,
                   share(*match.line, *match.version, e)});
  }
  return out;
}

PayoutEarned Payouts::EarnedBetween(const Ctx& ctx, std::int64_t doctor, Time from, Time to) const {
  return EarnedBetweenEach(ctx, {doctor}, from, to).at(doctor);
}

std::map<std::int64_t, PayoutEarned> Payouts::EarnedBetweenEach(const Ctx& ctx, const std::vector<std::int64_t>& doctors,
                                                               Time from, Time to) const {
  std::map<std::int64_t, PayoutEarned> out;
  std::map<std::int64_t, std::vector<PayoutRule>> versions;
  const auto lastDay = localDay(addDate(to, 0, 0, -1));
  for (const auto doctor : doctors) {
    auto& terms = versions[doctor] = rulesFor(ctx, doctor);
    auto& earned = out[doctor];
    earned.hasTerms = !terms.empty();
    if (const auto* v = effective(terms, lastDay)) earned.salaried = v->salaried;
  }
  // One doctor's lines alone, else everybody's read once: working out whose each line is costs the
  // same for one doctor as for all.
  const auto lines = doctors.size() == 1 ? readCounted(ctx, doctors.front(), from, to)
                                         : readCounted(ctx, std::nullopt, from, to);
  for (const auto& e : lines) {
    if (!e.doctorId) continue;  // a line nobody's work
    const auto terms = versions.find(*e.doctorId);
    if (terms == versions.end()) continue;
    auto& earned = out[*e.doctorId];
    earned.collectedPaise += e.money;
    if (const auto match = applies(terms->second, PayoutWork{e.category, e.rateItemId, e.at}); match.line)
      earned.sharePaise += shareOf(*match.line, *match.version, e);
  }
  return out;
}

}  // namespace sv::service
