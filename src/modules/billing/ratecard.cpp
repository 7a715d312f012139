/*
 * Lists, saves, retires and restores rate-card items and reads their price history. A save first
 * passes through normalised(), which returns a trimmed and checked copy with the fields its kind
 * cannot carry cleared; that copy, not the form, goes to update() or create(). Broken rules are
 * thrown as refusals with an HTTP status, so nothing is written for a form that fails one.
 */
#include "modules/billing/ratecard.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "modules/billing/queries.hpp"
#include "modules/billing/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The categories a form may name. "package", which package bill lines carry, is not among them and
// is refused.
constexpr std::array<std::string_view, 8> kCategories{"registration", "consultation", "lab",     "procedure",
                                                      "emergency",    "consumable",   "outside", "bed"};
constexpr std::array<std::string_view, 6> kRoutings{"none", "doctor", "lab", "nurse", "stock", "prints_only"};
constexpr std::array<std::string_view, 4> kResultTypes{"none", "number", "multi", "pdf"};
constexpr std::array<std::string_view, 8> kTubes{"edta", "plain", "fluoride", "citrate",
                                                 "heparin", "urine", "stool", "swab"};

// An exact match: categories, routings, result types and tubes are not trimmed or changed in case
// first, so "Lab" is refused.
template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The form as it is stored: trimmed, checked and with what its kind cannot carry cleared.
RateItemInput normalised(const RateItemInput& in) {
  RateItemInput w = in;
  // Capitals make "cbc" and "CBC" one code for the duplicate check.
  w.code = asciiUpper(trimSpace(in.code));
  w.name = std::string(trimSpace(in.name));
  w.unit = std::string(trimSpace(in.unit));
  w.perUnitLabel = std::string(trimSpace(in.perUnitLabel));
  w.hsn = std::string(trimSpace(in.hsn));

  if (w.name.empty()) throw refuse(ErrItemName, 400);
  if (!oneOf(kCategories, w.category)) throw refuse(ErrItemCategory, 400);
  if (!oneOf(kRoutings, w.routesTo)) throw refuse(ErrItemRouting, 400);
  if (!oneOf(kResultTypes, w.resultType)) throw refuse(ErrItemResultType, 400);
  // Zero is accepted as a price.
  if (w.ratePaise < 0) throw refuse(ErrItemPrice, 400);

  if (w.routesTo == Routing::Lab) {
    // A lab item may leave its tube empty; a tube that is named must be on the list.
    if (!w.tube.empty() && !oneOf(kTubes, w.tube)) throw refuse(ErrItemTube, 400);
  } else {
    w.tube.clear();
  }

  if (!w.modality.empty()) {
    if (w.modality != "xray" && w.modality != "usg") throw refuse(ErrItemModality, 400);
    if (w.category == Category::Outside) throw refuse(ErrItemImagingOutside, 400);
    // The paid work of an imaging item is a radiology study, not a queue's.
    w.routesTo = std::string(Routing::None);
  }
  // Only the ordering doctor of an X-ray may read it; everything else is the radiologist's.
  w.reportedBy = w.modality == "xray" && in.reportedBy == "ordering" ? "ordering" : "radiologist";

  if (w.category != Category::Consumable) {
    // Cleared before the check below, so a negative rate on anything but a consumable becomes 0
    // instead of being refused.
    w.gstRateBp = 0;
    w.hsn.clear();
  }
  if (w.gstRateBp < 0) throw refuse(ErrItemGST, 400);

  if (w.resultType != "number") {
    // A reference range means something only for a single numeric result.
    w.refLow.reset();
    w.refHigh.reset();
  }
  // Panic limits are the lab's: result entry holds a value past them until someone is told.
  if (w.routesTo != Routing::Lab) {
    // This test must stay after the imaging step, which sets the routing to none: an X-ray sent in
    // with the lab routing loses its panic limits here.
    w.panicLow.reset();
    w.panicHigh.reset();
  }
  // One limit alone is accepted. Equal limits are refused: a low of 3 needs a high above 3.
  if (w.panicLow && w.panicHigh && *w.panicLow >= *w.panicHigh) throw refuse(ErrItemPanic, 400);
  return w;
}

// Shared by the check before the insert and the unique key's refusal, so both give the same 409
// sentence.
[[noreturn]] void codeInUse(const std::string& code) {
  throw refuse("Another item already uses the code " + code + ".", 409);
}

void update(const Ctx& ctx, store::DB& db, const RateItemInput& w, std::int64_t staffId) {
  db.InTx(ctx, [&](store::Tx& tx) {
    // The price is read under the row's lock in the transaction that changes it, so the history
    // gets the price really replaced even when two saves meet. Going from 50000 to 60000 paise
    // records 50000; an unchanged price records nothing.
    const auto current = tx.Maybe<std::int64_t>(ctx, q::ratecard_lock_rate, w.id);
    if (!current) throw refuse(ErrItemGone, 404);
    if (*current != w.ratePaise)
      tx.Exec(ctx, q::ratecard_insert_history, w.id, *current,
              staffId > 0 ? std::optional<std::int64_t>(staffId) : std::nullopt);
    // The code is not among the values written, so a different code on the form of an existing
    // item has no effect.
    tx.Exec(ctx, q::ratecard_update_item, w.name, w.category, w.routesTo, w.resultType, w.unit, w.refLow, w.refHigh,
            w.panicLow, w.panicHigh, w.perUnitLabel, w.hsn, w.ratePaise, w.gstRateBp, w.modality, w.reportedBy, w.tube,
            w.id);
  });
}

void create(const Ctx& ctx, store::DB& db, const RateItemInput& w) {
  if (w.code.empty()) throw refuse(ErrItemCode, 400);
  // Answers the usual duplicate before trying to insert; it holds no lock, so the unique key still
  // decides between two saves at once.
  if (db.Value<bool>(ctx, q::ratecard_code_taken, w.code)) codeInUse(w.code);
  try {
    db.Exec(ctx, q::ratecard_insert_item, w.code, w.name, w.category, w.routesTo, w.resultType, w.unit, w.refLow,
            w.refHigh, w.panicLow, w.panicHigh, w.perUnitLabel, w.hsn, w.ratePaise, w.gstRateBp, w.modality,
            w.reportedBy, w.tube);
  } catch (const Error& e) {
    // Another save of the same code got in between the check and the insert.
    if (store::IsUniqueViolation(e)) codeInUse(w.code);
    throw;
  }
}

}  // namespace

std::vector<RateItem> RateCard(const Ctx& ctx, store::DB& db, bool retired) {
  std::vector<RateItem> out;
  // Fields are matched by position, so this list must follow the member order of RateItem.
  for (auto& r : db.All(ctx, q::ratecard_items, retired))
    out.push_back({r.id, std::move(r.code), std::move(r.name), std::move(r.category), std::move(r.routesTo),
                   std::move(r.resultType), std::move(r.unit), r.refLow, r.refHigh, r.panicLow, r.panicHigh,
                   r.ratePaise, std::move(r.perUnitLabel), r.isOpenPrice, r.gstRateBp, std::move(r.hsn), r.active,
                   std::move(r.modality), std::move(r.reportedBy), std::move(r.tube), r.retiredAt});
  return out;
}

void SaveRateItem(const Ctx& ctx, store::DB& db, const RateItemInput& in, std::int64_t staffId) {
  auto w = normalised(in);
  if (w.id > 0)
    update(ctx, db, w, staffId);
  else
    create(ctx, db, w);
}

void RetireRateItem(const Ctx& ctx, store::DB& db, std::int64_t id) {
  // No row changed is how an unknown id shows, which saves a separate lookup.
  if (db.Exec(ctx, q::ratecard_retire_item, id).rowsAffected == 0) throw Error(ErrNotFound);
}

void RestoreRateItem(const Ctx& ctx, store::DB& db, std::int64_t id) {
  if (db.Exec(ctx, q::ratecard_restore_item, id).rowsAffected == 0) throw Error(ErrNotFound);
}

RateHistory RateItemHistory(const Ctx& ctx, store::DB& db, std::int64_t id) {
  auto item = db.Maybe(ctx, q::ratecard_item_price, id);
  // Without this an unknown id would look like an item whose price never changed.
  if (!item) throw refuse(ErrItemGone, 404);
  return {std::move(item->name), item->currentPaise, db.All(ctx, q::ratecard_item_history, id)};
}

}  // namespace sv::service
