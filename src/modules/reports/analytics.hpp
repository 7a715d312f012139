#pragma once
// The owner's analytics: what the clinic's own records say about a period. Where new patients
// came from; the money of a period by source, mode, doctor and till with its two drill-downs; and
// the owner's dashboard, which sets a period against the one before it. Every figure is read
// afresh from the billing tables; nothing is kept.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "domain/period.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

// The new patients of one way of coming (a came-through value with its referrer's name and town).
struct ReferralSource {
  std::string kind;   // the came-through value; "" is not asked
  std::string label;  // the referrer's name, else the kind's label
  Omit<std::string> place;
  std::int64_t new_ = 0;
  std::int64_t visits = 0;    // all their visits, whatever the day
  std::int64_t cameBack = 0;  // came again within 90 days of the first visit
};
BOOST_DESCRIBE_STRUCT(ReferralSource, (), (kind, label, place, new_, visits, cameBack))

// Consultations in which a doctor here sent the patient on to a colleague.
struct InternalReferral {
  std::string from;
  std::string to;  // the colleague's name, " · " and speciality when there is one
  std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(InternalReferral, (), (from, to, count))

// One new patient of a period as the report reads them: how they came, their first and next
// visit's days ("" when there is no next) and all their visits.
struct NewPatientRow {
  std::string cameThrough;
  std::string referrer;
  std::string place;
  std::string firstDay;
  std::string nextDay;
  std::int64_t visits = 0;
};
BOOST_DESCRIBE_STRUCT(NewPatientRow, (), (cameThrough, referrer, place, firstDay, nextDay, visits))

struct ReferralReport {
  std::int64_t new_ = 0;
  std::vector<ReferralSource> sources;  // most new patients first
  std::vector<InternalReferral> internal;
};
BOOST_DESCRIBE_STRUCT(ReferralReport, (), (new_, sources, internal))

// Revenue of one source after refunds, with its share of the period's total over all sources.
struct SourceRow {
  std::string source;
  std::string label;
  Paise amountPaise;
  double percent = 0;
};
BOOST_DESCRIBE_STRUCT(SourceRow, (), (source, label, amountPaise, percent))

struct NamedAmount {
  std::string name;
  Paise amountPaise;
  std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(NamedAmount, (), (name, amountPaise, count))

// One payment part of a paid bill; a bill without payment rows gives one with mode and collector
// empty. Amount is the bill's total, whatever the part.
struct Payment {
  std::int64_t invoiceId = 0;
  std::string time;  // the paid time, RFC 3339 in local time
  std::string number;
  std::string patientName;
  std::string items;  // the bill's line descriptions joined by ", "
  Paise discountPaise;
  std::string mode;
  std::string collectedBy;
  Paise amountPaise;
};
BOOST_DESCRIBE_STRUCT(Payment, (), (invoiceId, time, number, patientName, items, discountPaise, mode, collectedBy,
                                    amountPaise))

struct ItemRow {
  std::string description;
  std::int64_t qty = 0;
  Paise grossPaise;  // quantity times unit price, before discount
  Paise discountPaise;
  Paise netPaise;
  Paise costPaise;
  Paise marginPaise;  // 0 for what has no cost (services)
};
BOOST_DESCRIBE_STRUCT(ItemRow, (), (description, qty, grossPaise, discountPaise, netPaise, costPaise, marginPaise))

struct HourPoint {
  std::int64_t hour = 0;  // of local time
  Paise collectedPaise;
  std::int64_t bills = 0;
};
BOOST_DESCRIBE_STRUCT(HourPoint, (), (hour, collectedPaise, bills))

struct Revenue {
  Period period;
  Paise collectedPaise;  // totals of the bills paid in the period
  std::int64_t patients = 0;
  Paise discountsPaise;
  Paise outstandingPaise;  // owed now, whatever the period, leaving out stays still open
  std::int64_t outstandingCount = 0;
  Paise staysChargedPaise;
  Paise refundedPaise;  // credit notes made in the period, whenever their bill was paid
  std::int64_t refundCount = 0;
  Paise keptPaise;
  std::vector<SourceRow> sources;
  std::map<std::string, Paise> byMode;
  std::vector<NamedAmount> byDoctor;
  std::vector<NamedAmount> byTill;
  std::vector<Payment> payments;  // the latest, at most 200
  std::vector<HourPoint> hours;   // always 24
  Paise pharmacyRevenuePaise;
  Paise pharmacyCostPaise;
  Paise pharmacyMarginPaise;
};
BOOST_DESCRIBE_STRUCT(Revenue, (),
                      (period, collectedPaise, patients, discountsPaise, outstandingPaise, outstandingCount,
                       staysChargedPaise, refundedPaise, refundCount, keptPaise, sources, byMode, byDoctor, byTill,
                       payments, hours, pharmacyRevenuePaise, pharmacyCostPaise, pharmacyMarginPaise))

// A figure of this period against the one before (the pharmacy has its stock Movement); percent
// is null when there was nothing before.
struct FigureMovement {
  double value = 0;
  double previous = 0;
  std::optional<double> percent;
  double points = 0;
  bool better = false;
};
BOOST_DESCRIBE_STRUCT(FigureMovement, (), (value, previous, percent, points, better))

struct DayPoint {
  std::string date;   // "YYYY-MM-DD" of the local day
  std::string label;  // "2 Jan"
  Paise collectedPaise;
  std::int64_t patients = 0;
  std::int64_t bills = 0;
  Paise averagePaise;
  double pharmacyMarginPercent = 0;
};
BOOST_DESCRIBE_STRUCT(DayPoint, (), (date, label, collectedPaise, patients, bills, averagePaise,
                                     pharmacyMarginPercent))

struct HourCell {
  std::int64_t weekday = 0;  // 0 Monday to 6 Sunday
  std::int64_t hour = 0;
  Paise collectedPaise;
};
BOOST_DESCRIBE_STRUCT(HourCell, (), (weekday, hour, collectedPaise))

struct Dashboard {
  Period period;
  Period previousPeriod;
  Paise collectedPaise;  // kept: collections less refunds
  FigureMovement collectedChange;
  Paise refundedPaise;
  Paise outstandingPaise;
  std::int64_t outstandingCount = 0;
  Paise staysChargedPaise;
  FigureMovement patients;
  FigureMovement averageBill;  // collections before refunds per patient
  FigureMovement pharmacyMargin;
  FigureMovement discountShare;  // lower is better
  std::vector<DayPoint> series;
  std::vector<DayPoint> previousSeries;
  std::vector<SourceRow> sources;
  std::vector<NamedAmount> byDoctor;
  std::vector<ItemRow> bestSellers;
  std::vector<HourCell> hours;
};
BOOST_DESCRIBE_STRUCT(Dashboard, (),
                      (period, previousPeriod, collectedPaise, collectedChange, refundedPaise, outstandingPaise,
                       outstandingCount, staysChargedPaise, patients, averageBill, pharmacyMargin, discountShare,
                       series, previousSeries, sources, byDoctor, bestSellers, hours))

// The rows the statements give, folded into the records above.
struct KeyAmount {
  std::string what;  // a category or a payment mode
  Paise amount;
};
BOOST_DESCRIBE_STRUCT(KeyAmount, (), (what, amount))

struct AmountCount {
  Paise amount;
  std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(AmountCount, (), (amount, count))

struct CollectionRow {
  std::string paidAt;
  Paise amount;
  std::int64_t patient = 0;
};
BOOST_DESCRIBE_STRUCT(CollectionRow, (), (paidAt, amount, patient))

struct PharmacyBillRow {
  std::string paidAt;
  Paise revenue;
  Paise cost;
};
BOOST_DESCRIBE_STRUCT(PharmacyBillRow, (), (paidAt, revenue, cost))

// One bill paid in a period: when, its total and its patient.
struct Collection {
  Time when{};
  Paise amount;
  std::int64_t patient = 0;
};

// Revenue sources in the order the owner reads them, each with its label and the categories of
// bill lines it gathers ("other" gathers whatever no other source names and offers no items).
struct RevenueSource {
  std::string_view key;
  std::string_view label;
  std::array<std::string_view, 2> categories;  // "" for none
};
extern const std::array<RevenueSource, 8> revenueSourceLabels;

// The source a line's category counts under; exact and case-sensitive, "other" for any other.
std::string_view sourceOf(std::string_view category);
// The categories a source key gathers for the items drill-down: none for "other" or a key it does
// not know.
std::vector<std::string_view> categoriesFor(std::string_view source);

// Sources from what was sold and what was refunded in the period, by category: the sources above
// zero in the fixed order, each percent of the total over all sources (negative ones included),
// every percent 0 when that total is zero or below.
std::vector<SourceRow> sourceRows(const std::vector<KeyAmount>& sold, const std::vector<KeyAmount>& refunded);

// 24 rows, one per local hour of the day, of the collections paid in it.
std::vector<HourPoint> byHour(const std::vector<Collection>& collections);

// The days of a period from its collections and its pharmacy sales by local day, and the
// weekday-and-hour cells that had a collection.
struct Series {
  std::vector<DayPoint> days;
  std::vector<HourCell> cells;
};
struct DayMargin {
  Paise revenue;
  Paise cost;
};
Series seriesOf(const Period& p, const std::vector<Collection>& collections,
                const std::map<std::string, DayMargin>& pharmacy);

// Value against previous; better when higher (or equal), or for a figure where lower is better,
// when strictly lower.
FigureMovement movement(double value, double previous, bool lowerIsBetter = false);
// amount ÷ count, 0 for no count.
double average(double amount, std::int64_t count);
// margin ÷ revenue × 100, 0 without revenue.
double marginPercent(Paise margin, Paise revenue);
// discounts ÷ (collected + discounts) × 100, 0 when that sum is 0.
double discountPercent(Paise discounts, Paise collected);

class Analytics {
 public:
  explicit Analytics(store::DB& db);

  // The patients whose first visit falls on a local day from that of `from` up to, not
  // including, that of `to`, by how they came; and the referrals between the clinic's doctors
  // made from `from` up to, not including, `to`.
  ReferralReport Referrals(const Ctx& ctx, Time from, Time to) const;

  // The money of the period; a doctor in it narrows every figure to that doctor's visits' bills.
  service::Revenue Revenue(const Ctx& ctx, const Period& p) const;
  // What sold within one source, grouped by description, largest net first; an unknown source,
  // or "other", is not found.
  std::vector<ItemRow> Items(const Ctx& ctx, std::string_view source, const Period& p) const;
  // The latest payments of the period (at most 200), of the bills holding a line of exactly this
  // description, or of every bill when it is empty.
  std::vector<Payment> Payments(const Ctx& ctx, std::string_view item, const Period& p) const;
  // The bills paid in the period, a paid time that does not read left out.
  std::vector<Collection> collections(const Ctx& ctx, const Period& p) const;

  // The period against the one of the same length before it.
  Dashboard DashboardFor(const Ctx& ctx, const Period& p) const;
  Series dailySeries(const Ctx& ctx, const Period& p) const;
  // Pharmacy revenue and the cost of what was dispensed for it, by local day of payment.
  std::map<std::string, DayMargin> pharmacyByDay(const Ctx& ctx, const Period& p) const;
  // The n items with the largest net amounts of the bills paid in the period, for every doctor.
  std::vector<ItemRow> bestSellers(const Ctx& ctx, std::int64_t n, const Period& p) const;

 private:
  void fill(const Ctx& ctx, const Period& p, service::Revenue& r) const;

  store::DB* db_;
};

}  // namespace sv::service
