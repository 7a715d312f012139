#include "modules/billing/packages.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

constexpr std::int64_t kWhole = 1'000'000;  // parts per million of a package's price

constexpr std::string_view HealthCheck = "health_check";
constexpr std::string_view kStayKind = "stay";
constexpr std::string_view kCasualtyKind = "casualty";

std::string_view kindOf(std::string_view kind) {
  if (kind == kStayKind || kind == kCasualtyKind) return kind;
  return HealthCheck;
}

std::string_view prefixOf(std::string_view kind) {
  if (kind == kStayKind) return "SP";
  if (kind == kCasualtyKind) return "CP";
  return "HC";
}

// What a piece weighs in the package's figures: a quantity below 1 counts as 1.
Paise alone(const PackagePiece& p) { return p.ratePaise * std::max<std::int64_t>(p.qty, 1); }

// The package's items joined to the rate card, in package order.
std::vector<PackagePiece> piecesOf(const Ctx& ctx, store::On on, std::int64_t packageId) {
  std::vector<PackagePiece> out;
  try {
    auto rows = on.Query(ctx,
                         "SELECT r.id, r.name, r.category, r.routes_to, r.modality, r.rate_paise, i.default_qty, "
                         "r.active FROM package_items i JOIN rate_items r ON r.id = i.rate_item_id "
                         "WHERE i.package_id = ? ORDER BY i.sort_order, i.id",
                         packageId);
    while (rows.next()) {
      PackagePiece p;
      std::string category, routesTo;
      std::int64_t rate = 0;
      bool active = true;
      rows.scan(p.rateItemId, p.name, category, routesTo, p.modality, rate, p.qty, active);
      p.category = Category{std::move(category)};
      p.routesTo = Routing{std::move(routesTo)};
      p.ratePaise = Paise(rate);
      if (!active) p.retired = true;
      out.push_back(std::move(p));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading what the package includes");
  }
  return out;
}

// Each wanted item once, in the order of its first appearance, with its last quantity: always 1
// in a health check, at least 1 otherwise.
std::vector<std::pair<std::int64_t, std::int64_t>> distinctItems(const HealthPackage& in, std::string_view kind) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& p : in.pieces) {
    std::int64_t qty = kind == HealthCheck ? 1 : std::max<std::int64_t>(p.qty, 1);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == p.rateItemId; });
    if (it != out.end())
      it->second = qty;
    else
      out.emplace_back(p.rateItemId, qty);
  }
  return out;
}

// Whether the rate-card item may go into a package of the kind; a missing item may not.
void checkItem(const Ctx& ctx, store::On on, std::int64_t itemId, std::string_view kind) {
  bool active = false, openPrice = false;
  std::string routesTo, category;
  bool found = on.QueryRow(ctx, "SELECT active, is_open_price, routes_to, category FROM rate_items WHERE id = ?", itemId)
                   .found(active, openPrice, routesTo, category);
  if (kind == kCasualtyKind) {
    if (!found || !active || openPrice || routesTo == Routing::PrintsOnly || category == Category::Outside ||
        category == Category::Bed)
      throw refuse(ErrCasualtyPiece, 400);
    return;
  }
  if (!found || !active || openPrice || routesTo == Routing::Stock || category == Category::Consumable ||
      category == Category::Bed)
    throw refuse(ErrPackagePiece, 400);
}

}  // namespace

Packages::Packages(store::DB& db) : db_(&db) {}

std::vector<HealthPackage> Packages::List(const Ctx& ctx, std::string_view kind, bool retired) const {
  std::vector<HealthPackage> out;
  try {
    auto rows = db_->Query(ctx,
                           "SELECT id, kind, included_days, code, name, price_paise, instructions, active "
                           "FROM packages WHERE kind = ? AND (active = 1 OR ? = 1) ORDER BY active DESC, name",
                           kindOf(kind), retired);
    while (rows.next()) {
      HealthPackage p;
      std::int64_t price = 0;
      rows.scan(p.id, p.kind, p.includedDays, p.code, p.name, price, p.instructions, p.active);
      p.pricePaise = Paise(price);
      out.push_back(std::move(p));
    }
    // The pieces once the packages are read: one query per package.
    for (auto& p : out) {
      p.pieces = piecesOf(ctx, *db_, p.id);
      settle(p);
    }
  } catch (const Error& e) {
    throw wrap(e, "reading the packages");
  }
  return out;
}

HealthPackage Packages::Save(const Ctx& ctx, std::int64_t staffId, const HealthPackage& in) const {
  const std::string kind(kindOf(in.kind));
  std::string name(trimSpace(in.name));
  std::string instructions(trimSpace(in.instructions));
  Paise price = in.pricePaise;
  std::int64_t days = kind == kStayKind ? in.includedDays : 0;
  if (kind == kCasualtyKind) {
    price = Paise(0);
    instructions.clear();
  }
  auto items = distinctItems(in, kind);
  const std::size_t fewest = kind == HealthCheck ? 2 : 1;
  if (name.empty() || (kind != kCasualtyKind && price < Paise(1)) || items.size() < fewest || days < 0)
    throw refuse(ErrPackageShape, 400);

  std::int64_t id = in.id;
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    for (const auto& [item, qty] : items) checkItem(ctx, tx, item, kind);

    std::optional<std::int64_t> before;  // the price before, for an existing package
    if (id > 0) {
      std::string storedKind;
      std::int64_t storedPrice = 0;
      if (!tx.QueryRow(ctx, "SELECT kind, price_paise FROM packages WHERE id = ? FOR UPDATE", id)
               .found(storedKind, storedPrice) ||
          storedKind != kind)
        throw Error(ErrNotFound);
      before = storedPrice;
      tx.Exec(ctx,
              "UPDATE packages SET name = ?, price_paise = ?, instructions = ?, included_days = ?, active = 1 "
              "WHERE id = ?",
              name, price.value(), instructions, days, id);
      tx.Exec(ctx, "DELETE FROM package_items WHERE package_id = ?", id);
    } else {
      store::LockCounter(ctx, t, "package_code");
      std::int64_t made = 0;
      tx.QueryRow(ctx, "SELECT COUNT(*) FROM packages").scan(made);
      try {
        id = tx.InsertID(ctx,
                         "INSERT INTO packages (code, name, kind, price_paise, instructions, included_days) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         fmt::format("{}-{:03d}", prefixOf(kind), made + 1), name, kind, price.value(), instructions,
                         days);
      } catch (const Error& e) {
        throw wrap(e, "adding the package");
      }
    }

    std::int64_t order = 0;
    for (const auto& [item, qty] : items)
      tx.Exec(ctx, "INSERT INTO package_items (package_id, rate_item_id, default_qty, sort_order) VALUES (?, ?, ?, ?)",
              id, item, qty, order++);

    if (kind != kCasualtyKind && before != price.value())
      tx.Exec(ctx, "INSERT INTO package_price_history (package_id, price_paise, changed_by) VALUES (?, ?, ?)", id,
              price.value(), staffId > 0 ? std::optional<std::int64_t>(staffId) : std::nullopt);
  });

  for (auto& p : List(ctx, kind, true))
    if (p.id == id) return std::move(p);
  throw Error(ErrNotFound);
}

void Packages::Retire(const Ctx& ctx, std::int64_t id) const {
  if (db_->Exec(ctx, "UPDATE packages SET active = 0 WHERE id = ?", id).rowsAffected == 0) throw Error(ErrNotFound);
}

void settle(HealthPackage& p) {
  const bool casualty = p.kind == kCasualtyKind;
  p.alonePaise = Paise(0);
  for (const auto& piece : p.pieces)
    if (!(casualty && piece.retired.value_or(false))) p.alonePaise += alone(piece);
  p.savesPaise = casualty ? Paise(0) : std::max(p.alonePaise - p.pricePaise, Paise(0));
  if (!casualty) {
    p.includes = includes(p.pieces);
    return;
  }
  p.includes.clear();
  for (const auto& piece : p.pieces) {
    if (!p.includes.empty()) p.includes += " · ";
    p.includes += piece.name;
    if (piece.qty > 1) p.includes += fmt::format(" × {}", piece.qty);
  }
}

std::string includes(const std::vector<PackagePiece>& pieces) {
  std::vector<std::string> phrases;
  auto labs = std::count_if(pieces.begin(), pieces.end(), [](const auto& p) { return p.routesTo == Routing::Lab; });
  if (labs == 1) phrases.emplace_back("1 lab test");
  if (labs > 1) phrases.push_back(fmt::format("{} lab tests", labs));
  bool review = false;
  for (const auto& p : pieces) {
    if (p.routesTo == Routing::Doctor)
      review = true;
    else if (p.routesTo != Routing::Lab)
      phrases.push_back(p.name);
  }
  if (review) phrases.emplace_back("a review");
  std::string out;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    if (i > 0) out += i + 1 == phrases.size() ? " and " : ", ";
    out += phrases[i];
  }
  return out;
}

PackageLine resolvePackage(const Ctx& ctx, store::On on, std::int64_t packageId) {
  PackageLine line;
  std::string kind;
  std::int64_t price = 0;
  bool active = false;
  if (!on.QueryRow(ctx, "SELECT name, kind, price_paise, active FROM packages WHERE id = ?", packageId)
           .found(line.description, kind, price, active) ||
      !active || kind == kCasualtyKind)
    throw Error(ErrNotFound, fmt::format("{}: package {}", ErrNotFound.text, packageId));
  line.unitPricePaise = Paise(price);
  line.packageId = packageId;
  line.stay = kind == kStayKind;

  auto pieces = piecesOf(ctx, on, packageId);
  Paise total;
  for (const auto& p : pieces) total += alone(p);
  std::int64_t given = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::int64_t share = 0;
    if (i + 1 == pieces.size())
      share = kWhole - given;  // the truncation leftover falls to the last piece
    else if (total > Paise(0))
      // In 128 bits: a price times a million may not fit in 64.
      share = static_cast<std::int64_t>(static_cast<__int128>(alone(pieces[i]).value()) * kWhole / total.value());
    else
      share = kWhole / static_cast<std::int64_t>(pieces.size());
    given += share;
    line.parts.push_back({std::move(pieces[i]), share});
  }
  return line;
}

}  // namespace sv::service
