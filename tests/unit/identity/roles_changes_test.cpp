// The change log as the roles page reads it, its CSV, the notices of new permissions and the
// one-click offer, against a real migrated database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "roles_fixture.hpp"
#include "store/settings.hpp"

namespace sv::service::testing {
namespace {

using ::testing::ElementsAre;

// Plants rows in the change log or lets the service write them, then reads them back as the page's
// list, as JSON and as CSV. Each test starts with one owner, who has the Owner role and usually
// acts as the person making the change. NoticeNew works from the setting permissions.known, so a
// test first stores a list with one key left out to make that key look new. Give and Save add
// lines of their own, which the later checks have to allow for.
class History : public RolesDB {
 protected:
  // The base SetUp has to run first: addStaff and hold write to its database, and the roles
  // service is created there.
  void SetUp() override {
    RolesDB::SetUp();
    owner = addStaff("Owner Rao", "owner");
    hold(owner, readyMade("owner"));
  }
  // Every catalogue key but the one named, joined as the setting stores them.
  std::string allBut(std::string_view missing) {
    // The comma depends on what is already in the text, so leaving out the first key leaves no
    // comma at the front. The order is the catalogue's, which matters because the tests compare
    // whole strings.
    std::string out;
    for (const auto& p : permission::permissionCatalogue())
      if (p.key != missing) out += (out.empty() ? "" : ",") + p.key;
    return out;
  }
  // The time is UTC text. Without a staff id the reader shows the actor text as who; with one it
  // shows that person's name.
  void logAt(const std::string& at, const std::string& summary, std::optional<std::int64_t> by, const std::string& actor,
             const std::string& perm = "") {
    db->Exec(ctx, "INSERT INTO role_changes (at, by_staff, actor, summary, permission) VALUES (?, ?, ?, ?, ?)", at, by,
             actor, summary, perm);
  }
  std::int64_t owner = 0;
};

TEST_F(History, ChangesAreNewestFirstWithWhoAndALocalTime) {
  // Kolkata is 5:30 ahead of UTC, so 08:37 reads 2:07 PM, and 18:30 on the 4th is already midnight
  // on the 5th.
  logAt("2025-03-05 08:37:00", "second", owner, "");
  logAt("2025-03-04 18:30:00", "first", std::nullopt, "Sorvantile");
  logAt("2025-03-05 08:37:00", "third", std::nullopt, "Update 2.0.0");
  auto all = roles->Changes(ctx, 0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].summary, "third");  // same time: the later line first
  EXPECT_EQ(all[0].who, "Update 2.0.0");
  EXPECT_EQ(all[1].who, "Owner Rao");
  EXPECT_EQ(all[1].at, "5 Mar 2025, 2:07 PM");
  EXPECT_EQ(all[2].at, "5 Mar 2025, 12:00 AM");
  // A limit of 2 cuts the list to two, while the 0 above returned all three.
  EXPECT_EQ(roles->Changes(ctx, 2).size(), 2u);
  EXPECT_EQ(json::encode(all[2]), R"({"at":"5 Mar 2025, 12:00 AM","who":"Sorvantile","summary":"first"})");
}

TEST_F(History, TheFirstNoticeOfAClinicStoresTheCatalogueAndAnnouncesNothing) {
  roles->NoticeNew(ctx, "2.0.0");
  auto stored = store::getSetting(ctx, *db, "permissions.known");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, allBut(""));
  // 46 commas separate 47 keys, so adding a permission to the catalogue changes this number and
  // the other counts of 47.
  EXPECT_EQ(std::count(stored->begin(), stored->end(), ','), 46);
  roles->NoticeNew(ctx, "2.0.0");
  EXPECT_TRUE(lines().empty());
}

TEST_F(History, ANewPermissionIsAnnouncedOnceNamingTheReadyMadeRolesThatHaveIt) {
  struct Case {
    std::string key, summary;
  } cases[] = {
      {"clinic.abdm",
       "New permission ABDM — the facility's registry ID, the doctors' IDs, the connection; offer it to the clinic's "
       "own roles if they need it"},
      {"abdm.link",
       "New permission ABHA — create, verify and link a patient's ABHA: given to Receptionist as designed; offer it to "
       "the clinic's own roles if they need it"},
      {"patients.read",
       "New permission Find and read patient records: given to Doctor, Nurse, Receptionist, Lab technician, "
       "Pharmacist as designed; offer it to the clinic's own roles if they need it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    clearLog();
    store::putSetting(ctx, *db, "permissions.known", allBut(c.key));
    // The first call writes the line and stores the key as known, so the second finds nothing new.
    // A single expected line proves both.
    roles->NoticeNew(ctx, "2.0.0");
    roles->NoticeNew(ctx, "2.0.0");
    EXPECT_THAT(lines(), ElementsAre(c.summary));
    EXPECT_EQ(text("SELECT actor || '|' || permission FROM role_changes"), "Update 2.0.0|" + c.key);
    EXPECT_EQ(*store::getSetting(ctx, *db, "permissions.known"), allBut(""));
  }
  clearLog();
  store::putSetting(ctx, *db, "permissions.known", "");
  roles->NoticeNew(ctx, "2.1.0");
  // Each new key gets a line of its own, not one line for the whole update.
  EXPECT_EQ(lines().size(), 47u);
}

TEST_F(History, ANoticeOffersItsPermissionToTheClinicsRolesThatLackIt) {
  auto aide = clinicRole("Aide", {"care.vitals"});
  auto desk = clinicRole("Desk", {"abdm.link"});
  store::putSetting(ctx, *db, "permissions.known", allBut("abdm.link"));
  roles->NoticeNew(ctx, "2.0.0");
  // Inserted after the notice but dated earlier, so it must come second: time decides before the
  // order of insertion.
  logAt("2025-03-01 00:00:00", "older", owner, "");
  auto changes = roles->Changes(ctx, 0);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].permission, "abdm.link");
  // Desk already has the key, so only Aide is offered it. The ready-made roles are not offered it
  // either.
  ASSERT_EQ(changes[0].offer.size(), 1u);
  EXPECT_EQ(changes[0].offer[0].id, aide);
  EXPECT_EQ(changes[0].offer[0].name, "Aide");
  EXPECT_TRUE(changes[1].offer.empty());

  // One click gives it; a role that has it already changes nothing.
  auto given = roles->Give(ctx, aide, "abdm.link", staff(owner));
  EXPECT_TRUE(given.permissions.Has("abdm.link"));
  EXPECT_EQ(lines().back(), "Aide gained \"ABHA — create, verify and link a patient's ABHA\" · 0 people");
  auto before = lines().size();
  roles->Give(ctx, desk, "abdm.link", staff(owner));
  EXPECT_EQ(lines().size(), before);
  changes = roles->Changes(ctx, 0);
  // Giving the key to Aide added a line too, so the notice is found by its permission and not by
  // its index.
  auto notice = std::find_if(changes.begin(), changes.end(), [](const Change& c) { return !c.permission.empty(); });
  ASSERT_NE(notice, changes.end());
  EXPECT_TRUE(notice->offer.empty());
  EXPECT_EQ(json::encode(*notice).find("\"offer\":"), std::string::npos);
}

TEST_F(History, GiveKeepsANarrowerScopeAndGivesANewKeyWhole) {
  auto r = clinicRole("Aide", {"patients.read:care"});
  auto kept = roles->Give(ctx, r, "patients.read", staff(owner));
  EXPECT_EQ(kept.permissions.Scope("patients.read"), "care");
  EXPECT_TRUE(lines().empty());
  // A key the role did not have comes with the scope "all".
  EXPECT_EQ(roles->Give(ctx, r, "clinic.payouts", staff(owner)).permissions.Scope("clinic.payouts"), "all");
  refusal([&] { roles->Give(ctx, r, "no.such", staff(owner)); }, &ErrNotFound);
  refusal([&] { roles->Give(ctx, 9999, "care.vitals", staff(owner)); }, &ErrNotFound);
  refusal([&] { roles->Give(ctx, readyMade("nurse"), "lab.sign", staff(owner)); }, &ErrReadyMadeRole);
}

TEST_F(History, TheCSVHasTheHeaderAndEveryLineWithFormulasGuarded) {
  std::string empty;
  roles->ChangesCSV(ctx, empty);
  EXPECT_EQ(empty, "When,Who,What changed\n");

  auto r = clinicRole("Aide", {"care.vitals"});
  RoleInput in;
  in.id = r;
  // A spreadsheet would run a cell that starts with an equals sign, so the file must put an
  // apostrophe before it and double the quotes inside.
  in.name = "=HYPERLINK(\"http://x\",\"y\")";
  in.base = "nurse";
  in.permissions = permission::grants({"care.vitals", "care.procedures"});
  roles->Save(ctx, in, staff(owner));
  // Every row gets a fixed time, 2:00 PM in Kolkata. The printed date contains a comma, so the
  // file has to quote it, while the plain name stays bare.
  db->Exec(ctx, "UPDATE role_changes SET at = '2025-03-05 08:30:00'");
  std::string file;
  roles->ChangesCSV(ctx, file);
  EXPECT_EQ(file,
            "When,Who,What changed\n"
            "\"5 Mar 2025, 2:00 PM\",Owner Rao,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\") gained \"\"Nurse procedures\"\" · 0 "
            "people\"\n");
}

}  // namespace
}  // namespace sv::service::testing
