// The ward and stay settings: key and value rows of the clinic's settings, read over their
// defaults and written a panel at a time.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "domain/errors.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/wards.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// Reading and saving share these names. A row stored under a name changed here would no longer be
// matched, and its default would show instead.
constexpr std::string_view keyBedDay = "ward.bed_day", keyDayCareHours = "ward.day_care_hours",
                           keyRegisteredBeds = "ward.registered_beds";
constexpr std::string_view keyDepositDue = "stay.deposit_due_percent", keyCasualty = "stay.casualty",
                           keyVisitItem = "stay.visit_item", keyDayCareItem = "stay.day_care_item",
                           keyDepositGST = "stay.deposit_gst";

// The whole text as a base-10 integer, or none.
std::optional<std::int64_t> integer(std::string_view s) {
  // from_chars takes no leading blank or plus sign, and the parse must reach the end of the text:
  // "24" gives 24, while "24h", " 24", an empty text and a number too large for 64 bits give none.
  // A minus sign is accepted, so callers check the range themselves.
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// An id of 0 means no item is chosen and passes without a query.
bool activeItem(const Ctx& ctx, store::DB& db, std::int64_t id) {
  return id == 0 || db.Value<std::int64_t>(ctx, q::ward_active_item_count, id) > 0;
}

}  // namespace

WardSettings Wards::Settings(const Ctx& ctx) const {
  // Each stored row replaces one default, so a clinic with no rows gets midnight, 6 hours and no
  // registered count. Other keys under the prefix are passed over, and a number that does not read
  // leaves its default in place.
  WardSettings out{.bedDay = "midnight", .dayCareHours = 6, .registeredBeds = 0};
  for (const auto& [key, value] : store::settingsWithPrefix(ctx, *db_, "ward.")) {
    if (key == keyBedDay)
      out.bedDay = value;
    else if (key == keyDayCareHours)
      out.dayCareHours = integer(value).value_or(out.dayCareHours);
    else if (key == keyRegisteredBeds)
      out.registeredBeds = integer(value).value_or(out.registeredBeds);
  }
  return out;
}

WardSettings Wards::SaveSettings(const Ctx& ctx, const WardSettings& in) const {
  // A panel sent without bedDay or dayCareHours is refused here, since empty and 0 are outside the
  // accepted values. One without registeredBeds passes and stores 0, which turns the registration
  // warning off.
  if ((in.bedDay != "midnight" && in.bedDay != "24h") || in.dayCareHours < 1 || in.dayCareHours > 23 ||
      in.registeredBeds < 0)
    throw refuse(ErrWardSettings, 400);
  // One transaction keeps the three rows of a panel together. Numbers are written as plain decimal
  // text, the form integer() reads back.
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    store::putSetting(ctx, on, keyBedDay, in.bedDay);
    store::putSetting(ctx, on, keyDayCareHours, fmt::format("{}", in.dayCareHours));
    store::putSetting(ctx, on, keyRegisteredBeds, fmt::format("{}", in.registeredBeds));
  });
  return in;
}

service::StaySettings Wards::StaySettings(const Ctx& ctx) const {
  // These stand only where no row is stored. The two texts are taken as found, because their
  // values are checked on saving and not on reading.
  service::StaySettings out{
      .depositDuePercent = 80, .casualty = "carry", .visitItemId = 0, .dayCareItemId = 0, .depositGst = "none"};
  for (const auto& [key, value] : store::settingsWithPrefix(ctx, *db_, "stay.")) {
    // Unlike the ward settings, a number that does not read is 0, not the default.
    if (key == keyDepositDue)
      out.depositDuePercent = integer(value).value_or(0);
    else if (key == keyCasualty)
      out.casualty = value;
    else if (key == keyVisitItem)
      out.visitItemId = integer(value).value_or(0);
    else if (key == keyDayCareItem)
      out.dayCareItemId = integer(value).value_or(0);
    else if (key == keyDepositGST)
      out.depositGst = value;
  }
  return out;
}

service::StaySettings Wards::SaveStaySettings(const Ctx& ctx, const service::StaySettings& in) const {
  // The percentage runs from 50 to 100, both included. Negative item ids are refused here, so the
  // queries that follow see only 0 or a positive id.
  if (in.depositDuePercent < 50 || in.depositDuePercent > 100 || (in.casualty != "carry" && in.casualty != "separate") ||
      (in.depositGst != "none" && in.depositGst != "at_receipt") || in.visitItemId < 0 || in.dayCareItemId < 0)
    throw refuse(domain::ErrStaySettings, 400);
  // A count that cannot be made stops the save with its own error; nothing is written.
  if (!activeItem(ctx, *db_, in.visitItemId) || !activeItem(ctx, *db_, in.dayCareItemId))
    throw refuse(domain::ErrStaySettings, 400);
  // Opened after the item checks, so a refused panel never starts a transaction.
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    store::putSetting(ctx, on, keyDepositDue, fmt::format("{}", in.depositDuePercent));
    store::putSetting(ctx, on, keyCasualty, in.casualty);
    store::putSetting(ctx, on, keyVisitItem, fmt::format("{}", in.visitItemId));
    store::putSetting(ctx, on, keyDayCareItem, fmt::format("{}", in.dayCareItemId));
    store::putSetting(ctx, on, keyDepositGST, in.depositGst);
  });
  return in;
}

}  // namespace sv::service
