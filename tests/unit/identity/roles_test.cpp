// Role definitions against a real migrated database: listing, saving with its checks, warnings
// and change lines, deleting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "roles_fixture.hpp"
#include "support/log_lines.hpp"

namespace sv::service::testing {
namespace {

using ::testing::ElementsAre;

// Lists, saves and deletes role definitions, and checks both the answer and what is left in the
// tables. A Save can be refused outright, can throw Warnings until the input is confirmed, or can
// go through, which may add a log line and update its holders' staff columns. Roles and holdings
// are mostly planted straight in the tables, so the log holds only lines from the call being
// tested. The owner has every permission, so tests about a permission nobody is left with first
// make the owner inactive.
class RoleDefinitions : public RolesDB {
 protected:
  void SetUp() override {
    RolesDB::SetUp();
    owner = addStaff("Owner Rao", "owner");
    hold(owner, readyMade("owner"));
  }
  // An id of 0 makes a new role, and another id changes that role. The input is unconfirmed unless
  // a test sets confirm itself.
  RoleInput input(const std::string& name, permission::Grants g, std::int64_t id = 0) {
    RoleInput in;
    in.id = id;
    in.name = name;
    in.base = "nurse";
    in.permissions = std::move(g);
    return in;
  }
  // The owner holds every key; an inactive owner counts in no warning but may still act.
  void ownerAway() { db->Exec(ctx, "UPDATE staff SET active = 0 WHERE id = ?", owner); }
  std::int64_t owner = 0;
};

TEST_F(RoleDefinitions, ListShowsTheReadyMadeRolesFirstThenTheClinicsOwnByName) {
  clinicRole("zeta", {"care.vitals"});
  clinicRole("Alpha", {"care.vitals"});
  clinicRole("beta", {"care.vitals"});
  db->Exec(ctx, "UPDATE roles SET created_at = '2025-03-04 20:00:00' WHERE name = 'Alpha'");
  auto list = roles->List(ctx);
  std::vector<std::string> names;
  for (const auto& r : list) names.push_back(r.name);
  // The clinic's roles were made in another order, so the sorting has to come from List.
  EXPECT_THAT(names, ElementsAre("Owner", "Doctor", "Nurse", "Receptionist", "Lab technician", "Pharmacist", "Alpha",
                                 "beta", "zeta"));
  EXPECT_TRUE(list[0].readyMade);
  EXPECT_EQ(list[0].people, std::vector<std::string>{"Owner Rao"});
  // Owner has the whole catalogue, so this count moves with it.
  EXPECT_EQ(list[0].permissions.size(), 47u);
  EXPECT_FALSE(list[6].readyMade);
  EXPECT_EQ(list[6].baseName, "Nurse");
  // 20:00 UTC on the 4th is the 5th in Kolkata.
  EXPECT_EQ(list[6].createdAt, "5 Mar");
  EXPECT_EQ(json::encode(list[6].permissions), R"({"care.vitals":"all"})");
}

TEST_F(RoleDefinitions, HoldersCountPeopleNeverGivenRolesThroughTheirRoleColumn) {
  // addStaff leaves staff_roles empty, so this nurse can only be found through the role column.
  // The second one is inactive and must not appear.
  addStaff("Nurse Old", "nurse");
  addStaff("Nurse Gone", "nurse", "x", false);
  auto list = roles->List(ctx);
  EXPECT_EQ(list[2].name, "Nurse");
  EXPECT_EQ(list[2].people, std::vector<std::string>{"Nurse Old"});
}

TEST_F(RoleDefinitions, EachRoleListsItsHoldersOfEitherKindByName) {
  auto night = clinicRole("Night desk", {"care.vitals"});
  // Her one holding has ended: it stays, as a person's last holding does, and still counts.
  auto chitra = addStaff("Chitra", "nurse");
  hold(chitra, night, 0, "2025-03-04");
  addStaff("Bina", "nurse");  // never given roles: counted through her role column
  auto zara = addStaff("Zara", "doctor");
  hold(zara, readyMade("nurse"));  // her holdings decide, not her column
  // Zara has two roles and must be listed under both, whatever the position of each.
  hold(zara, night, 2);
  auto gone = addStaff("Gone", "nurse", "x", false);
  hold(gone, night);
  auto list = roles->List(ctx);
  auto people = [&](const std::string& name) {
    for (const auto& r : list)
      if (r.name == name) return r.people;
    // A misspelt role name returns this text and not an empty list. Otherwise the check that
    // Doctor has no holders would pass for a role that is not there.
    return std::vector<std::string>{"no such role"};
  };
  EXPECT_THAT(people("Nurse"), ElementsAre("Bina", "Zara"));
  // Zara's column says doctor, but she has holdings, and those replace the column.
  EXPECT_THAT(people("Doctor"), ElementsAre());
  EXPECT_THAT(people("Night desk"), ElementsAre("Chitra", "Zara"));
  EXPECT_THAT(people("Owner"), ElementsAre("Owner Rao"));
}

TEST_F(RoleDefinitions, SaveRefusesWhatARoleCannotHold) {
  struct Case {
    std::string name;
    std::vector<std::string> grants;
    std::string sentence;
  } cases[] = {
      {"  ", {"care.vitals"}, "a role needs a name of its own"},
      {"Night", {"patients.read:mine"}, R"("patients.read" is not a permission this version knows)"},
      {"Night", {"care.vitals:care"}, R"("care.vitals" is not a permission this version knows)"},
      {"Night", {"no.such"}, R"("no.such" is not a permission this version knows)"},
      {"nurse", {"care.vitals"}, "there is already a role called nurse"},
  };
  // Spaces alone are no name. A key can be known and still be refused for its scope, as
  // patients.read does not take "mine" and care.vitals does not take "care". The lower-case nurse
  // clashes with the ready-made Nurse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    auto in = input(c.name, permission::grants(c.grants));
    auto text = refusal([&] { roles->Save(ctx, in, staff(owner)); });
    EXPECT_EQ(text, c.sentence);
  }
  // Only ready-made roles have a key, so this counts the clinic's own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE key IS NULL"), 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(RoleDefinitions, SaveCleansScopesAndBaseAndLogsTheNewRole) {
  RoleInput in = input(" Night nurse ", {});
  in.permissions = permission::Grants(permission::Grants::Map{{"care.vitals", "all"}});
  // An unknown base is not refused but falls back to nurse, which the log line then names.
  in.base = "janitor";
  in.opensOn = "/vitals";
  auto r = roles->Save(ctx, in, staff(owner));
  EXPECT_EQ(r.name, "Night nurse");
  EXPECT_EQ(r.base, "nurse");
  EXPECT_EQ(r.opensOn, "/vitals");
  EXPECT_EQ(text("SELECT scope FROM role_permissions WHERE permission = 'care.vitals'"), "all");
  EXPECT_THAT(lines(), ElementsAre("New role Night nurse, from Nurse"));
  EXPECT_EQ(text("SELECT CAST(by_staff AS TEXT) FROM role_changes"), std::to_string(owner));

  // Keeping its own name passes; a role may take the base owner.
  in.id = r.id;
  in.name = "Night nurse";
  // The check for a taken name must pass over the role being saved, or no role could be saved
  // again under its own name.
  EXPECT_NO_THROW(roles->Save(ctx, in, staff(owner)));
  auto copy = input("Deputy", permission::grants({"clinic.staff"}));
  copy.base = "owner";
  EXPECT_EQ(roles->Save(ctx, copy, staff(owner)).baseName, "Owner");
}

TEST_F(RoleDefinitions, ReadyMadeRolesCannotBeChangedOrDeleted) {
  auto in = input("My doctor", permission::grants({"care.patients"}), readyMade("doctor"));
  EXPECT_EQ(refusal([&] { roles->Save(ctx, in, staff(owner)); }, &ErrReadyMadeRole),
            "a ready-made role cannot be changed — copy it and change the copy");
  refusal([&] { roles->Delete(ctx, readyMade("nurse"), staff(owner)); }, &ErrReadyMadeRole);
  // An id that matches no role is an error; Save does not make a new role for it.
  refusal([&] { roles->Save(ctx, input("Ghost", {}, 9999), staff(owner)); }, &ErrNotFound);
  refusal([&] { roles->Delete(ctx, 9999, staff(owner)); }, &ErrNotFound);
}

TEST_F(RoleDefinitions, AChangeThatLeavesAPermissionWithNobodyWarnsUntilConfirmed) {
  ownerAway();
  auto path = clinicRole("Path", {"lab.sign", "patients.read"}, "doctor");
  auto asha = addStaff("Asha", "doctor");
  hold(asha, path);
  // Asha is now the only active person who can sign lab reports, and this input takes that key
  // away from her role.
  auto in = input("Path", permission::grants({"patients.read"}), path);

  try {
    roles->Save(ctx, in, staff(owner));
    FAIL() << "no warnings";
  } catch (const Warnings& w) {
    EXPECT_THAT(w.list(), ElementsAre("Nobody will be able to: sign lab reports."));
    EXPECT_STREQ(w.what(), "Nobody will be able to: sign lab reports.");
  }
  // The warning has to come without any change left behind: the grant is still there and the log
  // is empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM role_permissions WHERE permission = 'lab.sign'"), 1);
  EXPECT_TRUE(lines().empty());

  // The same input goes through once confirmed, so confirm is all that separates a warning from a
  // change.
  in.confirm = true;
  auto saved = roles->Save(ctx, in, staff(owner));
  EXPECT_FALSE(saved.permissions.Has("lab.sign"));
  EXPECT_THAT(lines(), ElementsAre("Path lost \"Sign lab reports\" · 1 person"));
}

TEST_F(RoleDefinitions, AChangeThatLeavesOnePersonWhereThereWereSeveralNamesThem) {
  ownerAway();
  auto path = clinicRole("Path", {"lab.sign"}, "doctor");
  auto keeper = clinicRole("Keeper", {"lab.sign"}, "doctor");
  auto a = addStaff("Asha", "doctor"), b = addStaff("Bina", "doctor");
  hold(a, path);
  hold(b, path, 0);
  // Bina can sign through either role. Once Path loses the key, two able people become one, Bina
  // through Keeper. An active owner would have made it three becoming two.
  hold(b, keeper, 1);
  auto in = input("Path", permission::grants({"care.vitals"}), path);
  try {
    roles->Save(ctx, in, staff(owner));
    FAIL() << "no warnings";
  } catch (const Warnings& w) {
    EXPECT_THAT(w.list(), ElementsAre("Only Bina will be able to: sign lab reports."));
  }
}

TEST_F(RoleDefinitions, TheChangeLineSaysWhatWasGainedThenLost) {
  auto r = clinicRole("Night", {"patients.read", "care.vitals"});
  auto a = addStaff("Asha", "nurse"), b = addStaff("Bina", "nurse");
  hold(a, r);
  hold(b, r);
  // Narrowing raises no warning: warnings look at keys only.
  roles->Save(ctx, input("Night", permission::grants({"patients.read:care", "care.vitals"}), r), staff(owner));
  // Renaming alone writes nothing.
  roles->Save(ctx, input("Night shift", permission::grants({"patients.read:care", "care.vitals"}), r), staff(owner));
  auto in = input("Night shift", permission::grants({"patients.read:care", "care.procedures", "care.casualty"}), r);
  // Dropping care.vitals takes it from both nurses and leaves the owner alone with it, where there
  // were three. That raises a warning, so the input has to be confirmed.
  in.confirm = true;
  roles->Save(ctx, in, staff(owner));
  // Three saves make two lines, as the rename wrote none. A changed scope is worded as gained,
  // followed by the new scope, even when it is narrower.
  EXPECT_THAT(lines(), ElementsAre("Night gained \"Find and read patient records\" for patients in their care · 2 people",
                                   "Night shift gained \"Nurse procedures\", \"Casualty\"; lost \"Record vitals\" · 2 people"));
}

TEST_F(RoleDefinitions, NobodyTakesAwayTheirOwnAccessToStaffAndRoles) {
  auto admin = clinicRole("Admin", {"clinic.staff", "clinic.settings"}, "receptionist");
  auto mina = addStaff("Mina", "receptionist");
  hold(mina, admin);
  auto in = input("Admin", permission::grants({"clinic.settings"}), admin);
  // Confirming gets past warnings only. Losing one's own access is refused all the same.
  in.confirm = true;
  EXPECT_EQ(refusal([&] { roles->Save(ctx, in, staff(mina)); }, &ErrOwnAccess),
            "you cannot take away your own access to staff and roles");
  // The owner keeps the access through the Owner role.
  EXPECT_NO_THROW(roles->Save(ctx, in, staff(owner)));
}

TEST_F(RoleDefinitions, SavingARoleBringsItsHoldersColumnsInStep) {
  auto r = clinicRole("Visiting", {"care.vitals"});
  auto a = addStaff("Asha", "nurse");
  hold(a, r);
  auto in = input("Visiting", permission::grants({"care.vitals", "care.patients", "rad.report"}), r);
  roles->Save(ctx, in, staff(owner));
  // The columns are joined without separators: doctor, practises 1, radiology 1, lab signing 0.
  // The holding was planted straight in the table, so Save itself brought the columns up to date.
  EXPECT_EQ(text("SELECT role || practises || reports_radiology || signs_lab_reports FROM staff WHERE name = 'Asha'"),
            "doctor110");
}

TEST_F(RoleDefinitions, ARoleStillHeldCannotBeDeletedAndAFreeOneGoesWithItsGrants) {
  auto r = clinicRole("Temp", {"care.vitals"});
  auto a = addStaff("Asha", "nurse");
  hold(a, r, 0, "2025-03-04");  // ended yesterday, still her last row
  EXPECT_EQ(refusal([&] { roles->Delete(ctx, r, staff(owner)); }, &ErrRoleHeld),
            "people still hold this role — give them another first");
  // Delete looks at whether a row exists, not at its dates, so the ended holding has to be removed
  // before the role can go.
  db->Exec(ctx, "DELETE FROM staff_roles WHERE role_id = ?", r);
  roles->Delete(ctx, r, staff(owner));
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE name = 'Temp'"), 0);
  // The whole table can be counted, because ready-made roles keep no rows in it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM role_permissions"), 0);
  EXPECT_THAT(lines(), ElementsAre("Role Temp deleted"));
}

TEST_F(RoleDefinitions, AHoldingsCountThatFailsKeepsTheRole) {
  auto r = clinicRole("Temp", {"care.vitals"});
  // The holdings cannot be counted: the delete fails as a fault, never as "nobody holds it".
  db->Exec(ctx, "ALTER TABLE staff_roles RENAME TO staff_roles_away");
  auto text = refusal([&] { roles->Delete(ctx, r, staff(owner)); });
  EXPECT_NE(text, "people still hold this role — give them another first");
  // The role and its one grant must both survive the failed delete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE name = 'Temp'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM role_permissions"), 1);
}

TEST_F(RoleDefinitions, AChangeWhoseLineCannotBeWrittenStandsAndIsLogged) {
  sv::test::Lines logged;
  // The logger has to be in place before Save, which is the call that writes the warning.
  roles->WithLogger(logged.logger());
  // With the table gone, the role itself can be stored but its log line cannot.
  db->Exec(ctx, "ALTER TABLE role_changes RENAME TO role_changes_away");
  roles->Save(ctx, input("Night nurse", permission::grants({"care.vitals"})), staff(owner));
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE name = 'Night nurse'"), 1);
  // This local name hides the fixture's lines(), which could not run here anyway, as it reads the
  // renamed table.
  auto lines = logged.matching(R"(level=WARN msg="writing a line of the roles' change log")");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no such table: role_changes"), std::string::npos) << lines[0];
}

TEST(RoleWording, DiffAndPlural) {
  using permission::grants;
  EXPECT_EQ(diff(grants({"care.vitals"}), grants({"care.vitals"})), "");
  // A newly gained key is named without its scope, even a narrow one. The scope is spelt out only
  // when a key held before changes it, as in the next two checks.
  EXPECT_EQ(diff({}, grants({"clinic.analytics:mine"})), "gained \"At a glance, revenue and analytics\"");
  EXPECT_EQ(diff(grants({"clinic.analytics:mine"}), grants({"clinic.analytics"})),
            "gained \"At a glance, revenue and analytics\" for everyone");
  EXPECT_EQ(diff(grants({"clinic.payouts"}), grants({"clinic.payouts:mine"})),
            "gained \"Payouts — terms and statements\" for their own");
  // The lost keys are not listed in the order they were passed in.
  EXPECT_EQ(diff(grants({"lab.sign", "lab.queue"}), {}), "lost \"Lab queue and results\", \"Sign lab reports\"");
  EXPECT_EQ(plural(0), "0 people");
  EXPECT_EQ(plural(1), "1 person");
  EXPECT_EQ(plural(3), "3 people");
}

}  // namespace
}  // namespace sv::service::testing
