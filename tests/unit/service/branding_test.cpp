/*
 * Checks the label made from a patient's age and sex, then the letterhead, credit line and PDF
 * paper that a clinic gets from its own rows. The second half changes settings between two reads
 * of the same Branding object, so a value kept from the first read would fail it.
 */
#include "service/branding.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "store/settings.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::ClinicDB;

TEST(AgeSex, JoinsWhatIsKnown) {
  // A sex of " " counts as unknown, like "", so with no age the label is empty.
  struct Case {
    std::optional<std::int64_t> age;
    std::string_view sex, want;
  } cases[] = {{34, "female", "34 F"}, {std::nullopt, "male", "M"}, {34, "", "34"}, {std::nullopt, " ", ""}};
  for (const auto& c : cases) EXPECT_EQ(ageSex(c.age, c.sex), c.want) << c.sex;
}

class ClinicLetterheadTest : public ClinicDB {};

TEST_F(ClinicLetterheadTest, EveryUseIsServedByTheClinicsDefaultWithItsCreditLine) {
  db->Exec(ctx, "UPDATE clinic SET name = 'Asha Clinic', phone = '080 2345 6789'");
  ClinicLetterhead letterheads(*db);
  Branding branding(*db, letterheads);
  auto [l, credit] = branding.paperFor(ctx, 7, "bills");
  EXPECT_EQ(l.name, "Default");
  EXPECT_TRUE(l.isDefault);
  EXPECT_EQ(l.clinicName, "Asha Clinic");
  EXPECT_EQ(l.subtitle, "Ph 080 2345 6789");
  EXPECT_EQ(l.usedOn.size(), std::size(letterheadUses));
  EXPECT_EQ(credit, defaultCreditLine);

  // An UPDATE changes only an existing row, so this relies on the migrated database already
  // holding the key.
  db->Exec(ctx, "UPDATE settings SET value = 'Kept by Asha' WHERE key = 'branding.credit_line'");
  store::putSetting(ctx, *db, "brand.accent", "maroon");
  auto p = branding.pdfPaper(ctx, 0, "stay_forms");
  EXPECT_EQ(p.ClinicName, "Asha Clinic");
  EXPECT_EQ(p.CreditLine, "Kept by Asha");
  EXPECT_EQ(p.Accent, pdf::accentColour("maroon"));
  EXPECT_TRUE(p.Logo.empty());
  EXPECT_FALSE(branding.signatureOf(ctx, 1));
}

}  // namespace
}  // namespace sv::service
