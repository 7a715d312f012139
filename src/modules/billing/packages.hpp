#pragma once
// Packages: named bundles of rate-card items, of three kinds in one table.
//  - health_check: sold at its own price as one bill line; the pieces behind it are recorded
//    beside the line, each with its share of the price in proportion to what it costs alone.
//  - stay: the same for a stay in a bed, with the bed-days its price includes.
//  - casualty: a starting list of lines for a casualty bill; no price of its own.
//
// A package's pieces always show the rate card as it is now; a bill keeps the parts and shares it
// was given when its line was added. Packages are retired, never deleted; saving a retired one
// makes it active again. A new package's code is its kind's prefix and the count of packages so
// far plus one, taken one writer at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "domain/kinds.hpp"
#include "domain/money.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}  // namespace store
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrPackageShape{"a package needs a name, a price and at least two things in it"};
inline const ErrorKind ErrPackagePiece{
    "a package is built from services on the rate card — not medicines, stock or open-priced charges"};
inline const ErrorKind ErrCasualtyPiece{
    "a casualty package is built from what the rate card bills — not the custom charge, outside advice or a bed"};

// One rate-card item in a package, as the rate card has it now.
struct PackagePiece {
  std::int64_t rateItemId = 0;
  std::string name;
  Category category;
  Routing routesTo;
  Omit<std::string> modality;
  Paise ratePaise;  // the item's current rate
  std::int64_t qty = 0;
  Optional<bool> retired;  // present (true) only for an item retired on the rate card
};
BOOST_DESCRIBE_STRUCT(PackagePiece, (), (rateItemId, name, category, routesTo, modality, ratePaise, qty, retired))

struct HealthPackage {
  std::int64_t id = 0;
  std::string kind;  // "health_check", "stay" or "casualty"
  std::int64_t includedDays = 0;
  std::string code;
  std::string name;
  Paise pricePaise;
  std::string instructions;
  bool active = false;
  std::vector<PackagePiece> pieces;
  Paise alonePaise;  // what the pieces cost bought alone
  Paise savesPaise;
  std::string includes;  // the one-line summary
};
BOOST_DESCRIBE_STRUCT(HealthPackage, (),
                      (id, kind, includedDays, code, name, pricePaise, instructions, active, pieces, alonePaise,
                       savesPaise, includes))

// A piece handed to a bill line with its share of the package price in parts per million; the
// shares of one line add up to exactly 1,000,000.
struct PackagePart {
  PackagePiece piece;
  std::int64_t sharePpm = 0;
};

// A package resolved into the one bill line that sells it.
struct PackageLine {
  std::string description;  // the package's name
  Category category{Category::Package};
  Routing routesTo{Routing::None};
  Paise unitPricePaise;  // the package's own price
  std::int64_t packageId = 0;
  bool stay = false;  // a stay package, whose pieces a stay's later lines draw on
  std::vector<PackagePart> parts;
};

class Packages {
 public:
  explicit Packages(store::DB& db);

  // The packages of a kind ("stay", "casualty", anything else health_check), active first, then
  // by name; retired ones only when asked for.
  std::vector<HealthPackage> List(const Ctx& ctx, std::string_view kind, bool retired) const;
  // Creates or changes a package as the staff member and gives it back as List shows it.
  HealthPackage Save(const Ctx& ctx, std::int64_t staffId, const HealthPackage& in) const;
  // Marks a package inactive; ErrNotFound when there is no such package.
  void Retire(const Ctx& ctx, std::int64_t id) const;

 private:
  store::DB* db_;
};

// The package's figures from its pieces: what they cost alone, what the package saves, and the
// summary of what it includes.
void settle(HealthPackage& p);

// The one-line summary of what a package covers: "2 lab tests, X-ray and a review".
std::string includes(const std::vector<PackagePiece>& pieces);

// An active health-check or stay package as its bill line, inside the bill's transaction; a
// missing, retired or casualty package is ErrNotFound ("not found: package 12").
PackageLine resolvePackage(const Ctx& ctx, store::On on, std::int64_t packageId);

}  // namespace sv::service
