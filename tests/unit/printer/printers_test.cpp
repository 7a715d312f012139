// The printer chosen per kind of page, on a clinic database.
#include <gtest/gtest.h>

#include "printer/printers.hpp"
#include "store/settings.hpp"
#include "support/clinic_db.hpp"

namespace sv::printer {
namespace {

class PrintersTest : public test::ClinicDB {
 protected:
  // Names all four kinds, because Choices returns each of them even when unset, with an empty
  // name.
  PrinterChoices all(std::string slip, std::string a4, std::string a5, std::string label) {
    return {{"slip", slip}, {"a4", a4}, {"a5", a5}, {"label", label}};
  }
};

TEST_F(PrintersTest, EveryKindIsThereUnsetOrChosenAndOtherKeysAreLeftOut) {
  Printers p(*db);
  EXPECT_EQ(p.Choices(ctx), all("", "", "", ""));
  // Neither "printer.legal", an unknown kind, nor "printerx.a4", which lacks the dot after
  // "printer", may show up among the choices.
  store::putSetting(ctx, *db, "printer.legal", "Big");
  store::putSetting(ctx, *db, "printer.a5", "Desk");
  store::putSetting(ctx, *db, "printerx.a4", "Not this");
  EXPECT_EQ(p.Choices(ctx), all("", "", "Desk", ""));
}

TEST_F(PrintersTest, SavingTrimsAndAnEmptyNameClears) {
  Printers p(*db);
  p.Save(ctx, {{"slip", "  Roll \t"}, {"a4", "Office"}});
  EXPECT_EQ(p.Choices(ctx), all("Roll", "Office", "", ""));
  // A save touches only the kinds it is given: a4 is cleared while slip keeps "Roll".
  p.Save(ctx, {{"a4", ""}});
  EXPECT_EQ(p.Choices(ctx), all("Roll", "", "", ""));
}

TEST_F(PrintersTest, AnUnknownKindRefusesTheWholeSave) {
  Printers p(*db);
  // Known kinds accompany the unknown one, so a save that wrote before checking them all could
  // leave a row for the count below to find.
  auto text = test::refusal([&] { p.Save(ctx, {{"a4", "Office"}, {"le\"gal", "Big"}, {"slip", "Roll"}}); });
  EXPECT_EQ(text, R"(no such kind of page: "le\"gal")");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'printer.%'"), 0);
}

}  // namespace
}  // namespace sv::printer
