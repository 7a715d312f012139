// Packages and the rate card on a migrated clinic database: how a package line is split into
// shares, how a package is summed up in words, and a price change that is all or nothing.
#include "modules/billing/packages.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "modules/billing/ratecard.hpp"
#include "store/db.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

// The owner set up here is the staff member named on each save, so the price history can later be
// checked against the name Asha.
class PackagesDB : public sv::test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    packages = std::make_unique<Packages>(*db);
    owner = addStaff("Asha", "owner");
  }
  std::int64_t item(const std::string& code) {
    std::int64_t id = 0;
    db->QueryRow(ctx, "SELECT id FROM rate_items WHERE code = ?", code).scan(id);
    return id;
  }
  // Saves a health check with one of each coded item, at a package price given in paise. The
  // pieces go in the order of the codes, and that order matters: whatever rounding leaves over
  // falls to the code named last.
  HealthPackage healthCheck(std::vector<std::string> codes, std::int64_t price) {
    HealthPackage p;
    p.kind = "health_check";
    p.name = "Check";
    p.pricePaise = Paise(price);
    for (auto& c : codes) p.pieces.push_back(PackagePiece{.rateItemId = item(c), .qty = 1});
    return packages->Save(ctx, owner, p);
  }
  // Resolves the package and keeps only the parts' shares, in parts per million and in the order
  // of the parts.
  std::vector<std::int64_t> shares(std::int64_t packageId) {
    std::vector<std::int64_t> out;
    for (auto& part : resolvePackage(ctx, *db, packageId).parts) out.push_back(part.sharePpm);
    return out;
  }

  std::unique_ptr<Packages> packages;
  std::int64_t owner = 0;
};

// The first two shares are cut down to whole millionths, and the last is what remains: 1000000 -
// 354838 - 451612 = 193550.
TEST_F(PackagesDB, APackageLineSharesItsPriceByWhatEachPieceCostsAlone) {
  auto p = healthCheck({"LAB-A1C", "LAB-LIP", "OPC-GEN"}, 120000);
  auto line = resolvePackage(ctx, *db, p.id);
  EXPECT_EQ(line.description, "Check");
  EXPECT_EQ(line.category, Category::Package);
  EXPECT_EQ(line.routesTo, Routing::None);
  EXPECT_EQ(line.unitPricePaise, Paise(120000));
  EXPECT_FALSE(line.stay);
  // Truncated shares; the leftover falls to the last piece.
  EXPECT_EQ(shares(p.id), (std::vector<std::int64_t>{354838, 451612, 193550}));

  // Pieces priced at nothing share evenly.
  db->Exec(ctx, "UPDATE rate_items SET rate_paise = 0 WHERE code IN ('LAB-BSF', 'LAB-BSR', 'LAB-URE')");
  // With a rate total of zero there is nothing to divide by, so the count of pieces decides:
  // 1000000 / 2 = 500000 each.
  auto free = healthCheck({"LAB-BSF", "LAB-BSR"}, 100);
  EXPECT_EQ(shares(free.id), (std::vector<std::int64_t>{500000, 500000}));
  // Three pieces do not divide a million evenly: 333333 each leaves 1 over, and the last piece
  // takes it to make 333334.
  auto three = healthCheck({"LAB-BSF", "LAB-BSR", "LAB-URE"}, 100);
  EXPECT_EQ(shares(three.id), (std::vector<std::int64_t>{333333, 333333, 333334}));
}

TEST_F(PackagesDB, SharesAddUpToTheWholeForPricesFarAboveAnyCard) {
  // Multiplying this rate by a million gives 4 × 10^21, far beyond a signed 64-bit integer, so the
  // share has to be worked out without that product overflowing.
  db->Exec(ctx, "UPDATE rate_items SET rate_paise = 4000000000000000 WHERE code = 'LAB-A1C'");
  db->Exec(ctx, "UPDATE rate_items SET rate_paise = 3 WHERE code = 'LAB-LIP'");
  auto p = healthCheck({"LAB-A1C", "LAB-LIP"}, 1);
  auto s = shares(p.id);
  EXPECT_EQ(std::accumulate(s.begin(), s.end(), std::int64_t{0}), 1'000'000);
  // The exact first share is a hair under 1000000, so truncation gives 999999 and the other piece
  // is left with 1.
  EXPECT_EQ(s[0], 999999);
}

// A retired health check, a package of another kind and an id that should match no package are all
// refused with the same words, so a caller cannot tell the three apart from the message.
TEST_F(PackagesDB, OnlyAnActiveHealthCheckOrStayPackageResolves) {
  auto p = healthCheck({"LAB-A1C", "LAB-LIP"}, 100000);
  std::int64_t casualty = 0;
  db->QueryRow(ctx, "SELECT id FROM packages WHERE code = 'PKG-SUT'").scan(casualty);
  packages->Retire(ctx, p.id);
  for (auto id : {p.id, casualty, std::int64_t{999}}) {
    auto [matches, text] = sv::test::thrown([&] { resolvePackage(ctx, *db, id); }, ErrNotFound);
    EXPECT_TRUE(matches) << text;
    EXPECT_EQ(text, "not found: package " + std::to_string(id));
  }
}

// The routing decides the wording, not the piece's name. Lab pieces are counted together and come
// first, doctor pieces shrink to a single "a review" at the end however many there are, and the
// rest are named in their own order between them.
TEST(PackageIncludes, NamesWhatThePackageCovers) {
  auto piece = [](const char* name, std::string_view routing) {
    PackagePiece p;
    p.name = name;
    p.routesTo = Routing{routing};
    return p;
  };
  struct Case {
    std::vector<PackagePiece> pieces;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{piece("CBC", "lab")}, "1 lab test"},
      {{piece("Review", "doctor")}, "a review"},
      {{piece("CBC", "lab"), piece("TSH", "lab"), piece("Review", "doctor")}, "2 lab tests and a review"},
      {{piece("Review", "doctor"), piece("ECG", "nurse"), piece("CBC", "lab"), piece("Chest X-ray", "none"),
        piece("Second review", "doctor")},
       "1 lab test, ECG, Chest X-ray and a review"},
      {{piece("ECG", "nurse"), piece("Dressing", "nurse")}, "ECG and Dressing"},
  };
  for (const auto& c : cases) EXPECT_EQ(includes(c.pieces), c.words);
}

// The trigger makes the history insert fail, and the rate must then still be 25000, which holds
// only if the new price and its history row stand or fall together. The same input goes through
// once the trigger is dropped.
TEST_F(PackagesDB, APriceChangeWhoseHistoryCannotBeWrittenIsNotMade) {
  auto id = item("PRC-DRS");
  RateItemInput in{.id = id, .name = "Wound Dressing", .category = "procedure", .routesTo = "nurse",
                   .resultType = "none", .ratePaise = 30000};
  db->Exec(ctx,
           "CREATE TRIGGER no_history BEFORE INSERT ON rate_item_history BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(SaveRateItem(ctx, *db, in, owner), Error);
  EXPECT_EQ(count("SELECT rate_paise FROM rate_items WHERE code = 'PRC-DRS'"), 25000);

  db->Exec(ctx, "DROP TRIGGER no_history");
  SaveRateItem(ctx, *db, in, owner);
  EXPECT_EQ(count("SELECT rate_paise FROM rate_items WHERE code = 'PRC-DRS'"), 30000);
  auto h = RateItemHistory(ctx, *db, id);
  // One row, not two: the failed attempt left nothing behind. The row holds the price that was
  // replaced, 25000, while the new 30000 lives on the item itself.
  ASSERT_EQ(h.changes.size(), 1u);
  EXPECT_EQ(h.changes[0].ratePaise, Paise(25000));
  EXPECT_EQ(h.changes[0].by, "Asha");
}

}  // namespace
}  // namespace sv::service
