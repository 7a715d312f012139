/*
 * Stores health check, stay and casualty packages, and turns a priced one into a bill line. Save
 * cleans the input, checks the items and writes the package, its items and any price change in one
 * transaction, then reads the result back through List. List attaches the pieces to each package
 * and hands it to settle, which works out the totals and the descriptive text afresh on every
 * read. resolvePackage serves billing: it divides the package's price among its pieces in parts
 * per million. Casualty packages carry no price of their own, so many rules branch on the kind.
 */
#include "modules/billing/packages.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "modules/billing/queries.hpp"
#include "modules/billing/rows.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

constexpr std::int64_t kWhole = 1'000'000;  // parts per million of a package's price

constexpr std::string_view HealthCheck = "health_check";
constexpr std::string_view kStayKind = "stay";
constexpr std::string_view kCasualtyKind = "casualty";

// An empty or unknown kind counts as a health check and is not refused. For the other two kinds
// the result views the caller's string, so Save copies it before keeping it.
std::string_view kindOf(std::string_view kind) {
  if (kind == kStayKind || kind == kCasualtyKind) return kind;
  return HealthCheck;
}

// The start of a new package's code; the fallback matches the one in kindOf.
std::string_view prefixOf(std::string_view kind) {
  if (kind == kStayKind) return "SP";
  if (kind == kCasualtyKind) return "CP";
  return "HC";
}

// What a piece weighs in the package's figures: a quantity below 1 counts as 1.
Paise alone(const PackagePiece& p) { return p.ratePaise * std::max<std::int64_t>(p.qty, 1); }

// The package's items joined to the rate card, in package order.
std::vector<PackagePiece> piecesOf(const Ctx& ctx, store::On on, std::int64_t packageId) {
  return on.All(ctx, q::package_pieces, packageId);
}

// Each wanted item once, in the order of its first appearance, with its last quantity: always 1
// in a health check, at least 1 otherwise.
std::vector<std::pair<std::int64_t, std::int64_t>> distinctItems(const HealthPackage& in, std::string_view kind) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& p : in.pieces) {
    std::int64_t qty = kind == HealthCheck ? 1 : std::max<std::int64_t>(p.qty, 1);
    // A repeat overwrites the quantity but keeps the first position. In a stay package, item 5 ×
    // 2, item 8 × 1, item 5 × 3 becomes item 5 × 3, item 8 × 1.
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
  const auto item = on.Maybe(ctx, q::package_item_check, itemId);
  // Common to all kinds: the item must exist, be active, have a fixed price and not be a bed.
  const bool usable = item && item->active && !item->isOpenPrice && item->category != Category::Bed;
  // Casualty packages may hold stock items and consumables, which the other kinds refuse. In
  // exchange they refuse items that only print and items of the outside category.
  if (kind == kCasualtyKind) {
    if (!usable || item->routesTo == Routing::PrintsOnly || item->category == Category::Outside)
      throw refuse(ErrCasualtyPiece, 400);
    return;
  }
  if (!usable || item->routesTo == Routing::Stock || item->category == Category::Consumable)
    throw refuse(ErrPackagePiece, 400);
}

}  // namespace

Packages::Packages(store::DB& db) : db_(&db) {}

std::vector<HealthPackage> Packages::List(const Ctx& ctx, std::string_view kind, bool retired) const {
  std::vector<HealthPackage> out;
  try {
    // The pieces once the packages are read: one query per package.
    for (auto& r : db_->All(ctx, q::package_list, kindOf(kind), retired)) {
      HealthPackage p{.id = r.id,
                      .kind = std::move(r.kind),
                      .includedDays = r.includedDays,
                      .code = std::move(r.code),
                      .name = std::move(r.name),
                      .pricePaise = r.pricePaise,
                      .instructions = std::move(r.instructions),
                      .active = r.active,
                      .pieces = piecesOf(ctx, *db_, r.id)};
      // Must come after the pieces are filled in, because the totals and the text are computed
      // from them.
      settle(p);
      out.push_back(std::move(p));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading the packages");
  }
  return out;
}

// Creates a package when in.id is 0 or less, otherwise replaces the stored one. Shape errors are
// refused before the transaction opens; a bad item or an unknown id throws inside it, before the
// first write.
HealthPackage Packages::Save(const Ctx& ctx, std::int64_t staffId, const HealthPackage& in) const {
  const std::string kind(kindOf(in.kind));
  std::string name(trimSpace(in.name));
  std::string instructions(trimSpace(in.instructions));
  Paise price = in.pricePaise;
  // Included days belong to stays. For other kinds the value sent is dropped and 0 is stored.
  std::int64_t days = kind == kStayKind ? in.includedDays : 0;
  // Whatever price and instructions were sent, a casualty package is stored with neither.
  if (kind == kCasualtyKind) {
    price = Paise(0);
    instructions.clear();
  }
  auto items = distinctItems(in, kind);
  // Counted after duplicates are merged, so a health check naming one item twice has one item and
  // is refused.
  const std::size_t fewest = kind == HealthCheck ? 2 : 1;
  if (name.empty() || (kind != kCasualtyKind && price < Paise(1)) || items.size() < fewest || days < 0)
    throw refuse(ErrPackageShape, 400);

  std::int64_t id = in.id;
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    for (const auto& [item, qty] : items) checkItem(ctx, tx, item, kind);

    std::optional<std::int64_t> before;  // the price before, for an existing package
    if (id > 0) {
      // The row is locked before it is changed. A stored package of another kind is reported as
      // not found, so saving cannot turn one kind into another.
      auto stored = tx.Maybe(ctx, q::package_lock, id);
      if (!stored || stored->kind != kind) throw Error(ErrNotFound);
      before = stored->pricePaise.value();
      tx.Exec(ctx, q::package_update, name, price.value(), instructions, days, id);
      // Items are replaced as a whole: the old rows go here and the new list is inserted below, in
      // the same transaction.
      tx.Exec(ctx, q::package_delete_items, id);
    } else {
      // Taken before counting, so two packages created at once cannot read the same count and get
      // the same code. With a count of 11, a new stay package becomes SP-012.
      store::LockCounter(ctx, t, "package_code");
      const auto made = tx.Value<std::int64_t>(ctx, q::package_count);
      id = tx.InsertID(ctx, q::package_insert, fmt::format("{}-{:03d}", prefixOf(kind), made + 1), name, kind,
                       price.value(), instructions, days);
    }

    std::int64_t order = 0;
    for (const auto& [item, qty] : items) tx.Exec(ctx, q::package_insert_item, id, item, qty, order++);

    // For a new package before is empty, which differs from any price, so its first price is
    // recorded too. Saving an unchanged price adds no row. A staff id of 0 or less is stored as
    // null.
    if (kind != kCasualtyKind && before != price.value())
      tx.Exec(ctx, q::package_insert_price_history, id, price.value(),
              staffId > 0 ? std::optional<std::int64_t>(staffId) : std::nullopt);
  });

  // Read back through List once the transaction is done, so the caller gets the new code, the
  // pieces and the settled figures.
  for (auto& p : List(ctx, kind, true))
    if (p.id == id) return std::move(p);
  throw Error(ErrNotFound);
}

void Packages::Retire(const Ctx& ctx, std::int64_t id) const {
  // No row changed means the id matched nothing the query could retire.
  if (db_->Exec(ctx, q::package_retire, id).rowsAffected == 0) throw Error(ErrNotFound);
}

// Fills the derived fields from kind, price and pieces, overwriting what was there. The saving
// stops at zero: pieces worth 150000 paise in a package priced 120000 save 30000, while a price of
// 180000 saves 0.
void settle(HealthPackage& p) {
  const bool casualty = p.kind == kCasualtyKind;
  p.alonePaise = Paise(0);
  // Retired pieces are left out of a casualty total but still counted for the other kinds.
  for (const auto& piece : p.pieces)
    if (!(casualty && piece.retired.value_or(false))) p.alonePaise += alone(piece);
  p.savesPaise = casualty ? Paise(0) : std::max(p.alonePaise - p.pricePaise, Paise(0));
  if (!casualty) {
    p.includes = includes(p.pieces);
    return;
  }
  // The casualty text names every piece, retired ones included, and shows a quantity above 1, as
  // in "Dressing · Saline × 2".
  p.includes.clear();
  for (const auto& piece : p.pieces) {
    if (!p.includes.empty()) p.includes += " · ";
    p.includes += piece.name;
    if (piece.qty > 1) p.includes += fmt::format(" × {}", piece.qty);
  }
}

// Builds the phrase shown for a package: the number of lab pieces first, other pieces by name in
// package order, and one "a review" last however many doctor pieces there are. Quantities are not
// shown. Three lab tests, an ECG and a doctor's visit give "3 lab tests, ECG and a review"; no
// pieces give an empty string.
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
    // The last phrase is joined with "and", earlier ones with commas; a single phrase gets
    // neither.
    if (i > 0) out += i + 1 == phrases.size() ? " and " : ", ";
    out += phrases[i];
  }
  return out;
}

// Reads a package for billing. A missing, inactive or casualty package is the same not-found
// error, with the id in its text. The reads go through the caller's On, so they can take part in
// its transaction.
PackageLine resolvePackage(const Ctx& ctx, store::On on, std::int64_t packageId) {
  auto head = on.Maybe(ctx, q::package_head, packageId);
  if (!head || !head->active || head->kind == kCasualtyKind)
    throw Error(ErrNotFound, fmt::format("{}: package {}", ErrNotFound.text, packageId));
  PackageLine line{.description = std::move(head->name),
                   .unitPricePaise = head->pricePaise,
                   .packageId = packageId,
                   .stay = head->kind == kStayKind};

  auto pieces = piecesOf(ctx, on, packageId);
  // The weights are rate times quantity, the same measure settle uses for a package that is not
  // casualty.
  Paise total;
  for (const auto& p : pieces) total += alone(p);
  std::int64_t given = 0;
  // Shares are cut down to whole parts and the last piece takes the rest, so they add up to
  // exactly 1000000. Three equal pieces get 333333, 333333 and 333334, and a single piece gets
  // everything. When all the rates are zero there is nothing to weigh by, so the pieces share
  // equally.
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
    // The piece is moved out here, after its weight has been read for the share.
    line.parts.push_back({std::move(pieces[i]), share});
  }
  return line;
}

}  // namespace sv::service
