/*
 * Turns billing and patient rows into the figures of the revenue, referral and dashboard reports.
 * The free functions do the arithmetic on rows already read, while the Analytics methods run the
 * queries and hand them the results. Revenue gathers the totals and the split by source first,
 * then fill adds the breakdowns, some of which are derived from that split. DashboardFor runs
 * Revenue for a period and the one it is compared with, and adds daily series built from the
 * collections and the pharmacy's bills. Most queries take the doctor twice, so the order of bound
 * arguments must match the query.
 */
#include "modules/reports/analytics.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "domain/documents.hpp"
#include "domain/tables.hpp"
#include "modules/reports/queries.hpp"
#include "modules/reports/step.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// A patient counts as back when the next visit is at most this many calendar days after the first.
constexpr std::chrono::days kCameBackWithin{90};

// A day that does not parse counts as not back. Two local midnights can be an hour more or less
// than whole days apart when clocks change, so the gap is rounded: 90 days and 1 hour still counts
// as 90.
bool cameBackInTime(const std::string& first, const std::string& next) {
  auto a = startOfDay(first), b = startOfDay(next);
  return a && b && std::chrono::round<std::chrono::days>(*b - *a) <= kCameBackWithin;
}

// The period's bounds and its doctor (0 for all), bound as the doctor condition wants it twice.
struct Bounds {
  std::string from, to;
  std::int64_t doctor;
};
Bounds boundsOf(const Period& p) {
  auto [from, to] = Args(p);
  return {std::move(from), std::move(to), p.doctorId.value_or(0)};
}

// Monday 0 to Sunday 6 of the local day of `t`.
std::int64_t mondayFirst(Time t) {
  using namespace std::chrono;
  const auto l = localParts(t);
  // c_encoding counts from Sunday as 0, so adding 6 modulo 7 moves Monday from 1 to 0 and Sunday
  // from 0 to 6.
  return (weekday(sys_days(year{l.year} / l.month / l.day)).c_encoding() + 6) % 7;
}

}  // namespace

// The order here is the order of rows in the revenue report. A source with fewer than two
// categories pads its slots with empty ones, and "other" lists none because sourceOf falls back to
// it.
const std::array<RevenueSource, 8> revenueSourceLabels{{
    {"pharmacy", "Pharmacy", {"medicine", "consumable"}},
    {"consultation", "Consultations", {"consultation", ""}},
    {"lab", "Lab tests", {"lab", ""}},
    {"emergency", "Emergency \u2014 casualty", {"emergency", ""}},
    {"procedure", "Procedures \u2014 nurse", {"procedure", ""}},
    {"beds", "Beds and nursing", {"bed", ""}},
    {"registration", "Registration", {"registration", ""}},
    {"other", "Other", {"", ""}},
}};

std::string_view sourceOf(std::string_view category) {
  // An empty category has to skip the search, or it would match the padding of the first padded
  // source instead of falling to "other".
  if (!category.empty())
    for (const auto& s : revenueSourceLabels)
      if (s.categories[0] == category || s.categories[1] == category) return s.key;
  return "other";
}

// The padding is skipped, so "lab" gives one category and "pharmacy" two. An unknown source gives
// an empty list, and so does "other"; Items answers both with ErrNotFound.
std::vector<std::string_view> categoriesFor(std::string_view source) {
  std::vector<std::string_view> out;
  for (const auto& s : revenueSourceLabels)
    if (s.key == source)
      for (auto c : s.categories)
        if (!c.empty()) out.push_back(c);
  return out;
}

std::vector<SourceRow> sourceRows(const std::vector<KeyAmount>& sold, const std::vector<KeyAmount>& refunded) {
  // The keys are views of the table's own keys or of a literal, which outlive this map.
  std::map<std::string_view, Paise> net;
  Paise total;
  for (const auto& c : sold) {
    net[sourceOf(c.what)] += c.amount;
    total += c.amount;
  }
  // Refunds are sorted into sources by the same rule as sales, so each lowers the source its
  // category belongs to.
  for (const auto& c : refunded) {
    net[sourceOf(c.what)] -= c.amount;
    total -= c.amount;
  }
  std::vector<SourceRow> out;
  for (const auto& s : revenueSourceLabels) {
    const Paise amount = net[s.key];
    // Sources without sales, or with refunds that equal or exceed them, get no row.
    if (amount <= Paise()) continue;
    // A share of the net total. With pharmacy sold 700 and refunded 100, and lab sold 200, the
    // total is 800 and the shares are 75 and 25.
    const double percent = total > Paise() ? double(amount.value()) / double(total.value()) * 100 : 0;
    out.push_back({std::string(s.key), std::string(s.label), amount, percent});
  }
  return out;
}

std::vector<HourPoint> byHour(const std::vector<Collection>& collections) {
  // All 24 hours are present from the start, so quiet hours come out as zero and the local hour
  // can serve as the index.
  std::vector<HourPoint> out(24);
  for (std::int64_t h = 0; h < 24; ++h) out[h].hour = h;
  for (const auto& c : collections) {
    // The date plays no part: collections at 9 on different days of the period add up in the same
    // slot.
    auto& h = out[localParts(c.when).hour];
    h.collectedPaise += c.amount;
    ++h.bills;
  }
  return out;
}

Series seriesOf(const Period& p, const std::vector<Collection>& collections,
                const std::map<std::string, DayMargin>& pharmacy) {
  struct Bucket {
    Paise collected;
    std::int64_t bills = 0;
    std::set<std::int64_t> patients;
  };
  std::map<std::string, Bucket> days;
  std::map<std::pair<std::int64_t, std::int64_t>, Paise> cells;
  for (const auto& c : collections) {
    // Days are keyed by localDay text. The walk below and the pharmacy map must use the same form,
    // or their lookups find nothing.
    auto& b = days[localDay(c.when)];
    b.collected += c.amount;
    ++b.bills;
    // A set, so a patient who pays twice in one day counts once among patients but twice among
    // bills.
    b.patients.insert(c.patient);
    // Grouped by weekday and hour over the whole period, so every Monday at 9 adds to cell (0, 9).
    cells[{mondayFirst(c.when), localParts(c.when).hour}] += c.amount;
  }
  Series out;
  // `to` is excluded. Walking the calendar instead of the buckets gives a point to days without
  // collections too, so the series has no gaps.
  for (Time day = p.from; day < p.to; day = addDate(day, 0, 0, 1)) {
    DayPoint d{.date = localDay(day), .label = dayMonth(day)};
    if (auto b = days.find(d.date); b != days.end()) {
      d.collectedPaise = b->second.collected;
      d.patients = static_cast<std::int64_t>(b->second.patients.size());
      d.bills = b->second.bills;
      // A bucket exists only after a collection was counted into it, so the divisor is at least 1.
      d.averagePaise = Paise(d.collectedPaise.value() / d.bills);
    }
    // A day whose pharmacy revenue is not above zero keeps the default margin, since a percentage
    // of it would mean nothing.
    if (auto m = pharmacy.find(d.date); m != pharmacy.end() && m->second.revenue > Paise())
      d.pharmacyMarginPercent = marginPercent(m->second.revenue - m->second.cost, m->second.revenue);
    out.days.push_back(std::move(d));
  }
  // The map is sorted by weekday and then hour, so the cells come out in that order; hours with no
  // collection have no cell.
  for (const auto& [at, amount] : cells) out.cells.push_back({at.first, at.second, amount});
  return out;
}

FigureMovement movement(double value, double previous, bool lowerIsBetter) {
  FigureMovement m{.value = value, .previous = previous, .points = value - previous};
  // From 200 to 150 the points are -50 and the percent -25. With a previous value of 0 there is
  // nothing to divide by, and the percent stays unset.
  if (previous != 0) m.percent = (value - previous) / previous * 100;
  // No change counts as better for ordinary figures, but not where lower is better.
  m.better = lowerIsBetter ? value < previous : value >= previous;
  return m;
}

double average(double amount, std::int64_t count) { return count == 0 ? 0 : amount / double(count); }

double marginPercent(Paise margin, Paise revenue) {
  return revenue == Paise() ? 0 : double(margin.value()) / double(revenue.value()) * 100;
}

double discountPercent(Paise discounts, Paise collected) {
  // The base is the amount before discounts: 900 collected and 100 discounted make 1000, so the
  // share is 10 percent.
  const Paise base = collected + discounts;
  return base == Paise() ? 0 : double(discounts.value()) / double(base.value()) * 100;
}

Analytics::Analytics(store::DB& db) : db_(&db) {}

ReferralReport Analytics::Referrals(const Ctx& ctx, Time from, Time to) const {
  ReferralReport out;
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> met;
  for (const auto& p : db_->All(ctx, q::report_new_patients_by_source, localDay(from), localDay(to))) {
    // Maps each source to its position in out.sources. The size passed here is the index a new row
    // will get, so the push must follow at once when the key was added.
    auto [it, added] = met.try_emplace({p.cameThrough, p.referrer, p.place}, out.sources.size());
    if (added) {
      // The referrer's own name comes first, then the label for the way the patient came, and the
      // raw key when the table has no label for it.
      const auto& labels = tables().cameThroughLabels;
      auto label = labels.find(p.cameThrough);
      out.sources.push_back({.kind = p.cameThrough,
                             .label = !p.referrer.empty()    ? p.referrer
                                      : label != labels.end() ? label->second
                                                              : p.cameThrough,
                             .place = p.place});
    }
    // Taken after the push, which may move the vector's elements and leave an earlier reference
    // dangling.
    auto& source = out.sources[it->second];
    ++source.new_;
    ++out.new_;
    source.visits += p.visits;
    if (!p.nextDay.empty() && cameBackInTime(p.firstDay, p.nextDay)) ++source.cameBack;
  }
  // Sources with equally many new patients keep the order in which they were first met.
  std::stable_sort(out.sources.begin(), out.sources.end(),
                   [](const ReferralSource& a, const ReferralSource& b) { return a.new_ > b.new_; });
  out.internal = db_->All(ctx, q::report_internal_referrals, from, to);
  return out;
}

Revenue Analytics::Revenue(const Ctx& ctx, const Period& p) const {
  const auto [from, to, doctor] = boundsOf(p);
  // Qualified because inside this class the plain name means the method.
  service::Revenue r{.period = p};
  const auto paid = step("reading collections", [&] { return db_->One(ctx, q::revenue_collected, from, to, doctor, doctor); });
  r.collectedPaise = paid.amount;
  r.patients = paid.count;
  r.discountsPaise = step("reading discounts", [&] {
    return db_->Value<Paise>(ctx, q::revenue_discounts, from, to, doctor, doctor);
  });
  const auto refunds = step("reading refunds", [&] { return db_->One(ctx, q::revenue_refunds, from, to, doctor, doctor); });
  r.refundedPaise = refunds.amount;
  r.refundCount = refunds.count;
  // Kept is what remains after refunds; the dashboard shows this as its collected figure.
  r.keptPaise = r.collectedPaise - r.refundedPaise;
  r.staysChargedPaise = step("reading what stays were charged", [&] {
    return db_->Value<Paise>(ctx, q::revenue_stays_charged, from, to, doctor, doctor);
  });
  // Takes no period, only the doctor: this is what is owed at the time of the call, not what arose
  // between the two dates.
  const auto owed = step("reading outstanding", [&] { return db_->One(ctx, q::revenue_outstanding, doctor, doctor); });
  r.outstandingPaise = owed.amount;
  r.outstandingCount = owed.count;
  const auto sold = step("reading revenue by category", [&] {
    return db_->All(ctx, q::revenue_by_category, from, to, doctor, doctor);
  });
  // This query wants the period a second time after the doctor, unlike the others here.
  const auto refunded = step("reading refunds by category", [&] {
    return db_->All(ctx, q::revenue_refunds_by_category, from, to, doctor, doctor, from, to);
  });
  // Must be set before fill, which looks up the pharmacy's revenue in these rows.
  r.sources = sourceRows(sold, refunded);
  fill(ctx, p, r);
  return r;
}

void Analytics::fill(const Ctx& ctx, const Period& p, service::Revenue& r) const {
  const auto [from, to, doctor] = boundsOf(p);
  for (auto& m : step("reading payment modes", [&] { return db_->All(ctx, q::revenue_by_mode, from, to, doctor, doctor); }))
    r.byMode[std::move(m.what)] = m.amount;
  r.byDoctor = step("reading revenue by doctor", [&] {
    return db_->All(ctx, q::revenue_by_doctor, from, to, doctor, doctor);
  });
  r.byTill = step("reading tills", [&] { return db_->All(ctx, q::revenue_by_till, from, to, doctor, doctor); });
  r.pharmacyCostPaise = step("reading cost of goods sold", [&] {
    return db_->Value<Paise>(ctx, q::revenue_cost_of_goods, from, to, doctor, doctor);
  });
  // The pharmacy's revenue is already net of refunds here. Without a pharmacy row it stays at its
  // default, and the margin below is then that default less the cost.
  for (const auto& s : r.sources)
    if (s.source == "pharmacy") r.pharmacyRevenuePaise = s.amountPaise;
  r.pharmacyMarginPaise = r.pharmacyRevenuePaise - r.pharmacyCostPaise;
  r.payments = Payments(ctx, "", p);
  r.hours = byHour(collections(ctx, p));
}

std::vector<ItemRow> Analytics::Items(const Ctx& ctx, std::string_view source, const Period& p) const {
  const auto categories = categoriesFor(source);
  if (categories.empty()) throw Error(ErrNotFound, fmt::format("{}: source {}", ErrNotFound.text, quote(source)));
  const auto [from, to, doctor] = boundsOf(p);
  try {
    // The query has two category slots. A source with one category fills both with it, so "lab"
    // binds "lab" twice, while "pharmacy" binds "medicine" and "consumable".
    return db_->All(ctx, q::revenue_items, from, to, doctor, doctor, categories.front(), categories.back());
  } catch (const std::exception& e) {
    throw wrapf(e, "reading items for {}", source);
  }
}

std::vector<Payment> Analytics::Payments(const Ctx& ctx, std::string_view item, const Period& p) const {
  const auto [from, to, doctor] = boundsOf(p);
  auto rows = step("reading payments", [&] {
    return db_->All(ctx, q::revenue_payments, from, to, doctor, doctor, item, item);
  });
  // Times are turned into local stamps here, so callers get them ready to show and must not
  // convert them again.
  for (auto& row : rows) row.time = localStamp(row.time);
  return rows;
}

std::vector<Collection> Analytics::collections(const Ctx& ctx, const Period& p) const {
  const auto [from, to, doctor] = boundsOf(p);
  std::vector<Collection> out;
  for (const auto& row : step("reading collections", [&] {
         return db_->All(ctx, q::revenue_collections, from, to, doctor, doctor);
       })) {
    // A row whose time does not parse is dropped, since it could be placed in no hour or day.
    if (auto when = ParseSQLTime(row.paidAt)) out.push_back({*when, row.amount, row.patient});
  }
  return out;
}

Dashboard Analytics::DashboardFor(const Ctx& ctx, const Period& p) const {
  // Each figure is compared with the same figure of the previous period, so both need a full
  // Revenue run. The average bill and the discount share use collections before refunds, and only
  // the discount share treats a fall as better.
  const auto [current, previous] = dashPeriods(p);
  const auto r = Revenue(ctx, current);
  const auto rp = Revenue(ctx, previous);
  auto money = [](Paise v) { return double(v.value()); };
  Dashboard d{
      .period = current,
      .previousPeriod = previous,
      .collectedPaise = r.keptPaise,
      .collectedChange = movement(money(r.keptPaise), money(rp.keptPaise)),
      .refundedPaise = r.refundedPaise,
      .outstandingPaise = r.outstandingPaise,
      .outstandingCount = r.outstandingCount,
      .staysChargedPaise = r.staysChargedPaise,
      .patients = movement(double(r.patients), double(rp.patients)),
      .averageBill = movement(average(money(r.collectedPaise), r.patients),
                              average(money(rp.collectedPaise), rp.patients)),
      .pharmacyMargin = movement(marginPercent(r.pharmacyMarginPaise, r.pharmacyRevenuePaise),
                                 marginPercent(rp.pharmacyMarginPaise, rp.pharmacyRevenuePaise)),
      .discountShare = movement(discountPercent(r.discountsPaise, r.collectedPaise),
                                discountPercent(rp.discountsPaise, rp.collectedPaise), true),
      .sources = r.sources,
      .byDoctor = r.byDoctor,
  };
  auto now = dailySeries(ctx, current);
  d.series = std::move(now.days);
  d.hours = std::move(now.cells);
  // The earlier period gives just its daily points; the weekday and hour cells are shown for the
  // current one.
  d.previousSeries = dailySeries(ctx, previous).days;
  d.bestSellers = bestSellers(ctx, 5, current);
  return d;
}

Series Analytics::dailySeries(const Ctx& ctx, const Period& p) const {
  const auto paid = collections(ctx, p);
  return seriesOf(p, paid, pharmacyByDay(ctx, p));
}

std::map<std::string, DayMargin> Analytics::pharmacyByDay(const Ctx& ctx, const Period& p) const {
  // Only the dates are taken from the period; the doctor is not passed on to this query.
  const auto [from, to] = Args(p);
  std::map<std::string, DayMargin> out;
  for (const auto& row : step("reading pharmacy margin per day", [&] {
         return db_->All(ctx, q::revenue_pharmacy_bills, from, to);
       })) {
    auto when = ParseSQLTime(row.paidAt);
    if (!when) continue;
    // Bills are summed under the local day of payment, the key by which seriesOf looks them up.
    auto& day = out[localDay(*when)];
    day.revenue += row.revenue;
    day.cost += row.cost;
  }
  return out;
}

std::vector<ItemRow> Analytics::bestSellers(const Ctx& ctx, std::int64_t n, const Period& p) const {
  const auto [from, to] = Args(p);
  // `n` is bound last, after the dates; the dashboard passes 5.
  return step("reading best sellers", [&] { return db_->All(ctx, q::revenue_best_sellers, from, to, n); });
}

}  // namespace sv::service
