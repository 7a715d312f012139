#include "modules/wards/stay_charges.hpp"

#include <chrono>
#include <fmt/format.h>

#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/tables.hpp"
#include "modules/billing/billing.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/wards.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

using std::chrono::hours;

// A room above ₹5,000 a day carries 5 % GST; intensive care never does.
constexpr std::int64_t kRoomGSTAbove = 500000;

bool intensive(const BedCharges& w) { return w.intensiveCare || tables().intensiveKinds.contains(w.kind); }

std::string minuteKey(Time t) {
  const auto p = localParts(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", p.year, p.month, p.day, p.hour, p.minute);
}

// Thrown inside a day's transaction when one of its rows is already there, to roll back what the
// day wrote so far.
struct AlreadyPosted {};

}  // namespace

std::string DayCount::label() const {
  if (key.size() == 10) {
    if (auto day = startOfDay(key)) return "night of " + dayMonth(*day);
  } else if (auto minute = localMinute(key)) {
    return fmt::format("day from {}, {}", dayMonth(*minute), clock12(*minute));
  }
  return key;
}

Counted countDays(Time admitted, Time upTo, bool final, const DayRules& rules) {
  Counted out;
  if (rules.fullDays) {
    for (std::int64_t n = 1; admitted + hours(24 * n) <= upTo; ++n)
      out.days.push_back({minuteKey(admitted + hours(24 * (n - 1))), admitted + hours(24 * n)});
  } else {
    // A night counts once the midnight that ends it has passed, keyed by the evening's date.
    for (Time m = addDate(admitted, 0, 0, 1); m <= upTo; m = addDate(m, 0, 0, 1))
      out.days.push_back({localDay(m - hours(12)), m});
  }
  if (!final) return out;
  const auto careHours = hours(rules.dayCareHours);
  if (out.days.empty()) {
    if (upTo - admitted < careHours && rules.dayCareItem) {
      out.dayCare = true;
      return out;
    }
    out.days.push_back({localDay(admitted), admitted});
  } else if (rules.fullDays) {
    const Time rest = admitted + hours(24 * static_cast<std::int64_t>(out.days.size()));
    if (upTo - rest > careHours) out.days.push_back({minuteKey(rest), upTo - std::chrono::seconds(1)});
  }
  return out;
}

void Admissions::PostBedDays(const Ctx& ctx) const {
  const auto stays = db_->All<std::int64_t>(ctx, q::charge_open_stays);
  std::string failed;
  std::optional<Error> first;
  int failures = 0;
  for (auto id : stays) {
    try {
      postStay(ctx, id, clock_->now(), false);
    } catch (const std::exception& e) {
      // A pass whose context ended, or whose database is gone, stops here; one stay's failure
      // does not keep the others from being posted.
      if (neverNone(ctx, e)) throw;
      auto err = wrapf(e, "posting the bed-days of stay {}", id);
      if (!first) first = err;
      if (++failures > 1) failed += '\n';
      failed += err.message();
    }
  }
  if (!first) return;
  // One stay's failure is that stay's own; more are joined into one text, one a line.
  if (failures == 1) throw *first;
  throw Error(failed);
}

void Admissions::postStay(const Ctx& ctx, std::int64_t stayId, Time upTo, bool final) const {
  auto stay = db_->Maybe(ctx, q::charge_stay, stayId);
  if (!stay) throw Error(ErrNotFound);
  const auto admitted = ParseSQLTime(stay->admittedAt);
  if (!admitted) throw errorf("reading when stay {} began", stayId);
  const auto ward = n_.wards->Settings(ctx);
  const auto settings = n_.wards->StaySettings(ctx);
  const auto counted = countDays(*admitted, upTo, final,
                                 {.fullDays = ward.bedDay == "24h",
                                  .dayCareHours = ward.dayCareHours,
                                  .dayCareItem = settings.dayCareItemId != 0});
  const auto [packageId, included] = stayPackage(ctx, *db_, stayId);
  if (counted.dayCare)
    return postDayCare(ctx, stayId, *admitted, settings.dayCareItemId, included > 0 ? packageId : 0);
  const auto posted = postedDays(ctx, stayId);
  for (std::size_t i = 0; i < counted.days.size(); ++i) {
    const auto& day = counted.days[i];
    if (!posted.contains(day.key))
      postDay(ctx, stayId, day, static_cast<std::int64_t>(i) < included ? packageId : 0);
  }
}

std::pair<std::int64_t, std::int64_t> Admissions::stayPackage(const Ctx& ctx, store::On on,
                                                              std::int64_t stayId) const {
  auto p = on.Maybe(ctx, q::stay_package, stayId);
  if (!p) return {0, 0};
  return {p->id, p->includedDays};
}

std::set<std::string> Admissions::postedDays(const Ctx& ctx, std::int64_t stayId) const {
  auto days = db_->All<std::string>(ctx, q::charge_posted_days, stayId);
  return {days.begin(), days.end()};
}

std::int64_t Admissions::bedAt(const Ctx& ctx, store::On on, std::int64_t stayId, Time at) const {
  if (auto bed = on.Maybe<std::int64_t>(ctx, q::charge_bed_at, stayId, at, at)) return *bed;
  auto first = on.Maybe<std::int64_t>(ctx, q::charge_first_bed, stayId);
  if (!first) throw errorf("stay {} has no bed history", stayId);
  return *first;
}

void Admissions::postDay(const Ctx& ctx, std::int64_t stayId, const DayCount& day, std::int64_t packageId) const {
  const auto bed = bedAt(ctx, *db_, stayId, day.at);
  const auto ward = db_->One(ctx, q::charge_bed_items, bed);
  const auto words = day.label();
  std::vector<Charge> charges;
  if (ward.bedItemId != 0)
    charges.push_back({"bed",
                       {.rateItemId = ward.bedItemId,
                        .qty = 1,
                        .roomGST = !intensive(ward) && ward.bedRatePaise > kRoomGSTAbove,
                        .note = words,
                        .coveredBy = packageId}});
  if (ward.nursingItemId != 0)
    charges.push_back({"nursing", {.rateItemId = ward.nursingItemId, .qty = 1, .note = words, .coveredBy = packageId}});
  // A ward with neither item posts nothing, and the day is counted again on the next run.
  if (!charges.empty()) postCharges(ctx, stayId, day.key, bed, charges);
}

void Admissions::postDayCare(const Ctx& ctx, std::int64_t stayId, Time admitted, std::int64_t itemId,
                             std::int64_t packageId) const {
  const auto bed = bedAt(ctx, *db_, stayId, admitted);
  postCharges(ctx, stayId, localDay(admitted), bed,
              {{"day_care", {.rateItemId = itemId, .qty = 1, .note = "day care", .coveredBy = packageId}}});
}

void Admissions::postCharges(const Ctx& ctx, std::int64_t stayId, const std::string& day, std::int64_t bedId,
                             const std::vector<Charge>& charges) const {
  const auto stay = db_->One(ctx, q::charge_stay, stayId);
  std::vector<Billing::StayLineMade> made;
  try {
    db_->InTx(ctx, [&](store::Tx& tx) {
      made.clear();
      for (const auto& c : charges) {
        if (tx.Exec(ctx, q::charge_insert, stayId, day, c.kind, bedId).rowsAffected == 0) throw AlreadyPosted{};
        // Raised in the name of the member who admitted the stay.
        made.push_back(n_.billing->stayLineTx(ctx, tx, stay.patientId, stay.visitId, stay.admittedBy, c.line));
        tx.Exec(ctx, q::charge_line, made.back().lineId, stayId, day, c.kind);
      }
    });
  } catch (const AlreadyPosted&) {
    return;
  }
  for (const auto& m : made) n_.billing->stayLineDone(ctx, m, stay.admittedBy);
}

StayView Admissions::AddVisit(const Ctx& ctx, std::int64_t stayId, std::int64_t doctorId, const Staff& by) const {
  const auto s = open(ctx, stayId);
  clinician(ctx, *db_, doctorId);
  const auto item = n_.wards->StaySettings(ctx).visitItemId;
  if (item == 0) throw refuse(ErrNoVisitItem, 400);
  const auto doctor = db_->One(ctx, q::charge_doctor, doctorId);
  // The line and its log line together: a visit is never on the bill without its record, and a
  // retry after a failure cannot charge it twice.
  Billing::StayLineMade made;
  db_->InTx(ctx, [&](store::Tx& tx) {
    made = n_.billing->stayLineTx(
        ctx, tx, s.patientId, s.visitId, by.id,
        {.rateItemId = item, .qty = 1, .doctorId = doctorId, .ratePaise = doctor.ipVisitPaise, .note = doctor.name});
    service::stayEvent(ctx, store::On(*db_, tx), stayId, by.id, "visit", "Visit — " + doctor.name);
  });
  n_.billing->stayLineDone(ctx, made, by.id);
  publish(ctx, "charged", stayId);
  return Stay(ctx, stayId);
}

StayView Admissions::AddCharges(const Ctx& ctx, std::int64_t stayId, std::vector<LineRequest> lines,
                                const Staff& by) const {
  const auto s = open(ctx, stayId);
  if (lines.empty()) throw refuse(ErrNothingToCharge, 400);
  for (auto& l : lines) {
    if (l.rateItemId <= 0 || l.medicineId != 0 || l.packageId != 0 || l.doctorId != 0 || l.discountPaise != Paise(0))
      throw refuse(ErrWardChargeOnly, 400);
    auto item = db_->Maybe(ctx, q::charge_item_check, l.rateItemId);
    if (!item || !item->active || item->category == "bed") throw refuse(ErrWardChargeOnly, 400);
    l.ratePaise = Paise(0);
    l.roomGST = false;
    l.note.clear();
    l.coveredBy = 0;
  }
  std::size_t posted = 0;
  try {
    for (const auto& l : lines) {
      n_.billing->StayLine(ctx, s.patientId, s.visitId, by.id, l);
      ++posted;
    }
  } catch (...) {
    // The lines before the refused one stay on the bill, so the ward's screens are told.
    if (posted > 0) publish(ctx, "charged", stayId);
    throw;
  }
  publish(ctx, "charged", stayId);
  return Stay(ctx, stayId);
}

Paise Admissions::packagePrice(const Ctx& ctx, store::On on, std::int64_t packageId) const {
  auto price = on.Maybe<Paise>(ctx, q::package_stay_price, packageId);
  if (!price) throw refuse(ErrNotStayPackage, 400);
  return *price;
}

void Admissions::chargePackage(const Ctx& ctx, std::int64_t stayId, std::int64_t packageId, const Staff& by) const {
  const auto stay = db_->Maybe(ctx, q::charge_stay, stayId);
  if (!stay) throw Error(ErrNotFound);
  Billing::StayLineMade made;
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    // The stay's row is held, so two desks choosing at once put one package on it, not two.
    if (!tx.Maybe<std::int64_t>(ctx, q::stay_lock_open, stayId)) lost(ctx, tx, stayId);
    if (stayPackage(ctx, tx, stayId).first != 0) throw refuse(ErrOnPackage, 400);
    packagePrice(ctx, tx, packageId);
    // The line and its log line together: a package is never on the bill without its record,
    // and a retry after a failure cannot charge it twice.
    made = n_.billing->stayLineTx(ctx, t, stay->patientId, stay->visitId, by.id, {.packageId = packageId, .qty = 1});
    const auto name = tx.Maybe<std::string>(ctx, q::package_stay_name, packageId).value_or("");
    service::stayEvent(ctx, tx, stayId, by.id, "package", "On the package · " + name);
  });
  n_.billing->stayLineDone(ctx, made, by.id);
}

StayView Admissions::SetPackage(const Ctx& ctx, std::int64_t stayId, std::int64_t packageId, const Staff& by) const {
  // Whether the stay is open and has no package is asked under the stay's lock.
  chargePackage(ctx, stayId, packageId, by);
  publish(ctx, "charged", stayId);
  return Stay(ctx, stayId);
}

StayView Admissions::SetEstimate(const Ctx& ctx, std::int64_t stayId, Paise estimate, std::string_view note,
                                 const Staff& by) const {
  open(ctx, stayId);
  if (estimate < Paise(0)) throw refuse(ErrEstimate, 400);
  const auto trimmed = std::string(trimSpace(note));
  auto text = "Estimate " + estimate.Display();
  if (!trimmed.empty()) text += " · " + trimmed;
  db_->InTx(ctx, [&](store::Tx& tx) {
    // Only while the stay is open: one that ended meanwhile keeps what it had.
    if (tx.Exec(ctx, q::charge_set_estimate, estimate.value(), trimmed, stayId).rowsAffected == 0)
      throw refuse(ErrStayEnded, 400);
    service::stayEvent(ctx, store::On(*db_, tx), stayId, by.id, "estimate", text);
  });
  publish(ctx, "estimate", stayId);
  return Stay(ctx, stayId);
}

}  // namespace sv::service
