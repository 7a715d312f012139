#include "modules/billing/ratecard.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

constexpr std::array<std::string_view, 8> kCategories{"registration", "consultation", "lab",     "procedure",
                                                      "emergency",    "consumable",   "outside", "bed"};
constexpr std::array<std::string_view, 6> kRoutings{"none", "doctor", "lab", "nurse", "stock", "prints_only"};
constexpr std::array<std::string_view, 4> kResultTypes{"none", "number", "multi", "pdf"};
constexpr std::array<std::string_view, 8> kTubes{"edta", "plain", "fluoride", "citrate",
                                                 "heparin", "urine", "stool", "swab"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The form as it is stored: trimmed, checked and with what its kind cannot carry cleared.
RateItemInput normalised(const RateItemInput& in) {
  RateItemInput w = in;
  w.code = asciiUpper(trimSpace(in.code));
  w.name = std::string(trimSpace(in.name));
  w.unit = std::string(trimSpace(in.unit));
  w.perUnitLabel = std::string(trimSpace(in.perUnitLabel));
  w.hsn = std::string(trimSpace(in.hsn));

  if (w.name.empty()) throw refuse(ErrItemName, 400);
  if (!oneOf(kCategories, w.category)) throw refuse(ErrItemCategory, 400);
  if (!oneOf(kRoutings, w.routesTo)) throw refuse(ErrItemRouting, 400);
  if (!oneOf(kResultTypes, w.resultType)) throw refuse(ErrItemResultType, 400);
  if (w.ratePaise < 0) throw refuse(ErrItemPrice, 400);

  if (w.routesTo == Routing::Lab) {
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
    w.gstRateBp = 0;
    w.hsn.clear();
  }
  if (w.gstRateBp < 0) throw refuse(ErrItemGST, 400);

  if (w.resultType != "number") {
    w.refLow.reset();
    w.refHigh.reset();
  }
  return w;
}

[[noreturn]] void codeInUse(const std::string& code) {
  throw refuse("Another item already uses the code " + code + ".", 409);
}

void update(const Ctx& ctx, store::DB& db, const RateItemInput& w, std::int64_t staffId) {
  db.InTx(ctx, [&](store::Tx& tx) {
    std::int64_t current = 0;
    if (!tx.QueryRow(ctx, "SELECT rate_paise FROM rate_items WHERE id = ? FOR UPDATE", w.id).found(current))
      throw refuse(ErrItemGone, 404);
    if (current != w.ratePaise) {
      try {
        tx.Exec(ctx, "INSERT INTO rate_item_history (rate_item_id, rate_paise, changed_by) VALUES (?, ?, ?)", w.id,
                current, staffId > 0 ? std::optional<std::int64_t>(staffId) : std::nullopt);
      } catch (const Error& e) {
        throw wrap(e, "recording a rate change");
      }
    }
    tx.Exec(ctx,
            "UPDATE rate_items SET name = ?, category = ?, routes_to = ?, result_type = ?, unit = ?, ref_low = ?, "
            "ref_high = ?, per_unit_label = ?, hsn = ?, rate_paise = ?, gst_rate_bp = ?, modality = ?, "
            "reported_by = ?, tube = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
            w.name, w.category, w.routesTo, w.resultType, w.unit, w.refLow, w.refHigh, w.perUnitLabel, w.hsn,
            w.ratePaise, w.gstRateBp, w.modality, w.reportedBy, w.tube, w.id);
  });
}

void create(const Ctx& ctx, store::DB& db, const RateItemInput& w) {
  if (w.code.empty()) throw refuse(ErrItemCode, 400);
  bool taken = false;
  db.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM rate_items WHERE code = ?)", w.code).scan(taken);
  if (taken) codeInUse(w.code);
  try {
    db.Exec(ctx,
            "INSERT INTO rate_items (code, name, category, routes_to, result_type, unit, ref_low, ref_high, "
            "per_unit_label, hsn, rate_paise, gst_rate_bp, modality, reported_by, tube) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            w.code, w.name, w.category, w.routesTo, w.resultType, w.unit, w.refLow, w.refHigh, w.perUnitLabel, w.hsn,
            w.ratePaise, w.gstRateBp, w.modality, w.reportedBy, w.tube);
  } catch (const Error& e) {
    // Another save of the same code got in between the check and the insert.
    if (store::IsUniqueViolation(e)) codeInUse(w.code);
    throw;
  }
}

}  // namespace

std::vector<RateItem> RateCard(const Ctx& ctx, store::DB& db, bool retired) {
  std::vector<RateItem> out;
  auto rows = db.Query(ctx,
                       "SELECT id, code, name, category, routes_to, result_type, unit, ref_low, ref_high, rate_paise, "
                       "per_unit_label, is_open_price, gst_rate_bp, hsn, active, modality, reported_by, tube, "
                       "retired_at FROM rate_items WHERE active = 1 OR ? = 1 ORDER BY category, name",
                       retired);
  while (rows.next()) {
    RateItem it;
    std::string category, routesTo;
    std::int64_t rate = 0;
    std::optional<double> low, high;
    std::optional<Time> retiredAt;
    rows.scan(it.id, it.code, it.name, category, routesTo, it.resultType, it.unit, low, high, rate, it.perUnitLabel,
              it.isOpenPrice, it.gstRateBp, it.hsn, it.active, it.modality, it.reportedBy, it.tube, retiredAt);
    it.category = Category{std::move(category)};
    it.routesTo = Routing{std::move(routesTo)};
    it.refLow = low;
    it.refHigh = high;
    it.ratePaise = Paise(rate);
    if (!it.active) it.retiredAt = retiredAt;
    out.push_back(std::move(it));
  }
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
  db.Exec(ctx, "UPDATE rate_items SET active = 0, retired_at = CURRENT_TIMESTAMP WHERE id = ?", id);
}

void RestoreRateItem(const Ctx& ctx, store::DB& db, std::int64_t id) {
  auto r = db.Exec(ctx,
                   "UPDATE rate_items SET active = 1, retired_at = NULL, updated_at = CURRENT_TIMESTAMP "
                   "WHERE id = ? AND active = 0",
                   id);
  if (r.rowsAffected == 0) throw Error(ErrNotFound);
}

RateHistory RateItemHistory(const Ctx& ctx, store::DB& db, std::int64_t id) {
  RateHistory h;
  std::int64_t current = 0;
  if (!db.QueryRow(ctx, "SELECT name, rate_paise FROM rate_items WHERE id = ?", id).found(h.name, current))
    throw refuse(ErrItemGone, 404);
  h.currentPaise = Paise(current);
  auto rows = db.Query(ctx,
                       "SELECT h.rate_paise, h.changed_at, COALESCE(s.name, 'the system') FROM rate_item_history h "
                       "LEFT JOIN staff s ON s.id = h.changed_by WHERE h.rate_item_id = ? "
                       "ORDER BY h.changed_at DESC, h.id DESC LIMIT 100",
                       id);
  while (rows.next()) {
    RateChange c;
    std::int64_t rate = 0;
    rows.scan(rate, c.when, c.by);
    c.ratePaise = Paise(rate);
    h.changes.push_back(std::move(c));
  }
  return h;
}

}  // namespace sv::service
