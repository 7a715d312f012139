// Role holdings against a real migrated database: giving roles with the guards, the change lines,
// the staff columns kept in step, turning old columns into holdings, ending holdings on a later
// day, and the care set.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/access.hpp"

#include "care_fixture.hpp"
#include "core/json.hpp"
#include "roles_fixture.hpp"

namespace sv::service::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Follows a person's roles from being given to being ended, and checks the staff_roles rows, the
// old staff columns and the change log against each other. Assign takes the whole new list and
// works out what was added, changed or removed; Expire ends holdings whose day has passed;
// FromLegacy builds holdings from the old columns. The same fake clock drives the service and the
// reading of holdings, so moving it a day on affects both. The last argument of Assign is the
// person acting, and the guard on one's own access depends on it.
class Holdings : public RolesDB {
 protected:
  void SetUp() override {
    RolesDB::SetUp();
    owner = addStaff("Owner Rao", "owner");
    hold(owner, readyMade("owner"));
  }
  // The staff columns Sync writes, as one text: role, practises, radiology, lab signing, discount.
  std::string columns(std::int64_t id) {
    // The flags are joined without separators, so "doctor:1000" is a doctor who practises and has
    // none of the other three.
    std::string s;
    db->QueryRow(ctx,
                 "SELECT role || ':' || practises || reports_radiology || signs_lab_reports || can_approve_discount "
                 "FROM staff WHERE id = ?",
                 id)
        .scan(s);
    return s;
  }
  // Ended holdings are left out here even while their row is still in staff_roles, so this can be
  // empty when a count of rows is not.
  std::vector<std::string> held(std::int64_t id) {
    std::vector<std::string> out;
    for (const auto& h : permission::Roles(ctx, *db, id, clock)) out.push_back(h.name + (h.until.empty() ? "" : "@" + h.until));
    return out;
  }
  std::int64_t owner = 0;
};

TEST_F(Holdings, AssignRefusesAListItCannotHold) {
  auto asha = addStaff("Asha", "nurse");
  const auto nurse = readyMade("nurse");
  struct Case {
    std::vector<Assignment> list;
    const ErrorKind* kind;
  } cases[] = {
      {{}, &ErrNeedsRole},
      {{{nurse, "2025-03-04"}}, &ErrUntilDate},
      {{{nurse, "2025-13-01"}}, &ErrUntilDate},
      {{{nurse, "2025-02-30"}}, &ErrUntilDate},
      {{{nurse, "tomorrow"}}, &ErrUntilDate},
      {{{9999, ""}}, &ErrNotFound},
  };
  // The clock stands at 5 March 2025, so the 4th is already past. Month 13, 30 February and a
  // plain word are refused with the same error as a past day.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind->text);
    refusal([&] { roles->Assign(ctx, asha, c.list, staff(owner)); }, c.kind);
  }
  // A refused list must leave nothing behind, neither a holding nor a line in the log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff_roles WHERE staff_id = " + std::to_string(asha)), 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(Holdings, TodayIsAcceptedAndARepeatedRoleKeepsItsFirstEntry) {
  auto asha = addStaff("Asha", "nurse");
  // Nurse appears twice, first until the 5th and then without an end. The first entry wins, so the
  // open one does not lengthen it.
  roles->Assign(ctx, asha, {{readyMade("nurse"), "2025-03-05"}, {readyMade("lab"), ""}, {readyMade("nurse"), ""}},
                staff(owner));
  EXPECT_THAT(held(asha), ElementsAre("Nurse@2025-03-05", "Lab technician"));
  // The until day itself still counts, and the role is gone the day after. Expire is not called
  // here: the date alone ends the holding for readers.
  clock.days(1);
  EXPECT_THAT(held(asha), ElementsAre("Lab technician"));
}

TEST_F(Holdings, TheLastOwnerCannotStopBeingTheOwner) {
  const std::vector<Assignment> doctorOnly{{readyMade("doctor"), ""}};
  EXPECT_EQ(refusal([&] { roles->Assign(ctx, owner, doctorOnly, staff(owner)); }, &ErrLastOwner),
            "the clinic's last owner cannot stop being the owner");
  refusal([&] { roles->KeepsAnOwner(ctx, owner); }, &ErrLastOwner);
  // An inactive second owner does not count.
  auto old = addStaff("Old Owner", "owner", "x", false);
  refusal([&] { roles->KeepsAnOwner(ctx, owner); }, &ErrLastOwner);
  (void)old;

  auto second = addStaff("Second", "nurse");
  roles->Assign(ctx, second, {{readyMade("owner"), ""}}, staff(owner));
  // With a second active owner the check passes, and the next refusal comes from the guard on
  // one's own access.
  EXPECT_NO_THROW(roles->KeepsAnOwner(ctx, owner));
  // Giving herself Doctor alone takes away her own access to staff and roles.
  refusal([&] { roles->Assign(ctx, owner, doctorOnly, staff(owner)); }, &ErrOwnAccess);
  // The same list is accepted when somebody else gives it.
  EXPECT_NO_THROW(roles->Assign(ctx, owner, doctorOnly, staff(second)));
  EXPECT_EQ(columns(owner), "doctor:1000");
}

TEST_F(Holdings, OwnAccessThroughAClinicRoleIsGuardedOnlyForOneself) {
  // The key clinic.staff is what Mina and Ravi would lose, as the Receptionist role does not make
  // up for it.
  auto admin = clinicRole("Admin", {"clinic.staff"}, "receptionist");
  auto mina = addStaff("Mina", "receptionist"), ravi = addStaff("Ravi", "receptionist");
  hold(mina, admin);
  hold(ravi, admin);
  const std::vector<Assignment> desk{{readyMade("receptionist"), ""}};
  refusal([&] { roles->Assign(ctx, mina, desk, staff(mina)); }, &ErrOwnAccess);
  // Ravi loses the same access as Mina would have, but Mina is the one acting, so nothing is
  // refused.
  EXPECT_NO_THROW(roles->Assign(ctx, ravi, desk, staff(mina)));
}

TEST_F(Holdings, TheChangeLinesSayWhoWasGivenAndWhoNoLongerHolds) {
  auto asha = addStaff("Asha", "nurse");
  // From the old columns: one line naming every new role.
  roles->Assign(ctx, asha, {{readyMade("nurse"), "2025-03-20"}, {readyMade("lab"), ""}}, staff(owner));
  // The same roles with only an until changed, one added, one taken away.
  roles->Assign(ctx, asha, {{readyMade("nurse"), "2025-04-01"}, {readyMade("receptionist"), ""}}, staff(owner));
  // Nothing changed: nothing written.
  roles->Assign(ctx, asha, {{readyMade("nurse"), "2025-04-01"}, {readyMade("receptionist"), ""}}, staff(owner));
  // Four lines come from three calls. The first call makes one line for the whole list; the second
  // makes one for each role that changed, given ones before the one taken away; the third makes
  // none. A new until date is worded as the role being given again.
  EXPECT_THAT(lines(), ElementsAre("Asha holds Nurse until 20 Mar · Lab technician",
                                   "Asha given the role Nurse until 1 Apr", "Asha given the role Receptionist",
                                   "Asha no longer holds Lab technician"));
  // Nurse is held as well and comes first in the list, so the role column does not simply follow
  // the list's order.
  EXPECT_EQ(columns(asha), "receptionist:0001");  // the desk role gives discounts
}

TEST_F(Holdings, SyncWritesTheColumnsFromWhatIsHeld) {
  auto rao2 = addStaff("Dr Owner", "owner");
  roles->Assign(ctx, rao2, {{readyMade("owner"), ""}, {readyMade("doctor"), ""}}, staff(owner));
  // Owner carries every key, yet the radiology and lab signing flags stay 0, so holding a key
  // through Owner is not enough to set them.
  EXPECT_EQ(columns(rao2), "owner:1001");

  auto shop = clinicRole("Till", {"money.pharmacy"});
  auto beds = clinicRole("Beds", {"facility.housekeeping"});
  auto p = addStaff("Pooja", "nurse"), h = addStaff("Hari", "lab");
  roles->Assign(ctx, p, {{shop, ""}}, staff(owner));
  roles->Assign(ctx, h, {{beds, ""}}, staff(owner));
  // Neither person has a ready-made role now, so the column comes from what the clinic role
  // allows. It is not the old column, as Pooja was a nurse and Hari was in the lab, nor the base,
  // which is nurse for both roles.
  EXPECT_EQ(columns(p), "pharmacist:0000");
  EXPECT_EQ(columns(h), "nurse:0000");
  EXPECT_EQ(nearest(permission::grants({"rad.take"})), "lab");
  // A desk key mixed with a pharmacy key comes out as receptionist.
  EXPECT_EQ(nearest(permission::grants({"patients.register", "pharmacy.stock"})), "receptionist");
}

TEST_F(Holdings, ExpireEndsAHoldingOnALaterDayButNeverAPersonsLast) {
  auto asha = addStaff("Asha", "nurse"), bina = addStaff("Bina", "nurse");
  roles->Assign(ctx, asha, {{readyMade("nurse"), "2025-03-05"}, {readyMade("receptionist"), ""}}, staff(owner));
  roles->Assign(ctx, bina, {{readyMade("lab"), "2025-03-05"}}, staff(owner));
  // Assign has written its own lines, and clearing them leaves only what Expire writes.
  clearLog();

  roles->Expire(ctx);  // still the 5th: nothing ends
  EXPECT_TRUE(lines().empty());

  clock.days(1);
  roles->Expire(ctx);
  EXPECT_THAT(lines(), ElementsAre("Asha: Nurse ended, as set for 5 Mar"));
  // No person ended the role, so by_staff is NULL and the actor text alone says who did.
  EXPECT_EQ(text("SELECT actor FROM role_changes"), "Sorvantile");
  EXPECT_EQ(count("SELECT COUNT(*) FROM role_changes WHERE by_staff IS NULL"), 1);
  EXPECT_THAT(held(asha), ElementsAre("Receptionist"));
  EXPECT_EQ(columns(asha), "receptionist:0001");

  // Bina's only role ended: the row stays, she holds nothing, and still counts as its holder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff_roles WHERE staff_id = " + std::to_string(bina)), 1);
  EXPECT_TRUE(held(bina).empty());
  auto list = roles->List(ctx);
  // The ready-made roles come first in a fixed order, which puts Lab technician at index 4.
  EXPECT_EQ(list[4].name, "Lab technician");
  EXPECT_EQ(list[4].people, std::vector<std::string>{"Bina"});
}

TEST_F(Holdings, FromLegacyTurnsTheOldColumnsIntoHoldings) {
  auto dr = addStaff("Dr Mehta", "owner");
  // The owner column gives Owner, practises gives Doctor, and signing lab reports gives a clinic
  // role named Pathologist, made here because none exists yet.
  db->Exec(ctx, "UPDATE staff SET practises = 1, signs_lab_reports = 1 WHERE id = ?", dr);
  roles->FromLegacy(ctx, dr, staff(owner));
  EXPECT_THAT(held(dr), ElementsAre("Doctor", "Owner", "Pathologist"));
  // The line for the new role comes before the line that says who holds it.
  EXPECT_THAT(lines(), ElementsAre("New role Pathologist, from Doctor", "Dr Mehta holds Doctor · Owner · Pathologist"));
  auto path = roles->List(ctx).back();
  EXPECT_EQ(path.name, "Pathologist");
  EXPECT_EQ(json::encode(path.permissions), R"({"lab.sign":"all","patients.read":"all"})");

  // The role is found again by its name, not made twice.
  auto lab = addStaff("Lata", "lab");
  db->Exec(ctx, "UPDATE staff SET signs_lab_reports = 1, can_approve_discount = 1 WHERE id = ?", lab);
  roles->FromLegacy(ctx, lab, staff(owner));
  EXPECT_THAT(held(lab), ElementsAre("Lab technician", "Pathologist", "Discounts"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE name = 'Pathologist'"), 1);

  // A desk person without the approval tick keeps a cap of nothing.
  auto desk = addStaff("Dev", "receptionist");
  // The Receptionist role brings discounts with it, so turning the column into that role would
  // give Dev a right he did not have. The cap of 20 is set to 0, and the last digit below stays 0.
  db->Exec(ctx, "UPDATE staff SET discount_cap_percent = 20 WHERE id = ?", desk);
  roles->FromLegacy(ctx, desk, staff(owner));
  EXPECT_EQ(count("SELECT discount_cap_percent FROM staff WHERE id = " + std::to_string(desk)), 0);
  EXPECT_EQ(columns(desk), "receptionist:0000");

  refusal([&] { roles->FromLegacy(ctx, 9999, staff(owner)); }, &ErrNotFound);
}

TEST_F(Holdings, FromLegacyRefusesAClinicRoleNamedTheSameInAnotherCase) {
  // Role names clash whatever their case, so Radiologist cannot be made beside this one. The
  // clinic's role is not used in its place, as it holds quite different permissions.
  clinicRole("radiologist", {"care.vitals"});
  auto dr = addStaff("Dr Sen", "doctor");
  db->Exec(ctx, "UPDATE staff SET practises = 1, reports_radiology = 1 WHERE id = ?", dr);
  EXPECT_EQ(refusal([&] { roles->FromLegacy(ctx, dr, staff(owner)); }, &ErrRoleNameTaken),
            "there is already a role called Radiologist");
}

TEST_F(Holdings, PersonListsTheRolesAndWhereEachPermissionComesFrom) {
  auto nurse = addStaff("Asha", "nurse");
  auto p = roles->Person(ctx, nurse);
  // Nothing is in staff_roles yet, so the single role comes from the staff column, and its id is
  // 0.
  EXPECT_TRUE(p.legacy);
  ASSERT_EQ(p.roles.size(), 1u);
  EXPECT_EQ(p.roles[0].roleId, 0);

  auto scoped = clinicRole("Ward aide", {"patients.read:care", "care.vitals"});
  roles->Assign(ctx, nurse, {{scoped, ""}, {readyMade("nurse"), ""}}, staff(owner));
  p = roles->Person(ctx, nurse);
  EXPECT_FALSE(p.legacy);
  ASSERT_GE(p.can.size(), 2u);
  EXPECT_EQ(p.can[0].key, "patients.read");
  // Ward aide gives the key only for patients in care and Nurse gives it for all. The wider scope
  // wins, and both roles are named as sources in the order held.
  EXPECT_EQ(p.can[0].scope, "all");
  EXPECT_THAT(p.can[0].from, ElementsAre("Ward aide", "Nurse"));
  // Searching from position 0 only tests how the text begins, so the rest of the JSON is left
  // unchecked.
  EXPECT_EQ(json::encode(p).rfind(R"({"staffId":)" + std::to_string(nurse) + R"(,"roles":[{"roleId":)", 0), 0u);
}

TEST_F(Holdings, TheCareSetIsEmptyWithoutTheTablesAndTheUnionWithThem) {
  auto nurse = addStaff("Asha", "nurse"), dr = addStaff("Dr Sen", "doctor");
  EXPECT_TRUE(auth::InCare(ctx, *db, nurse, clock).empty());  // without the tables, or with them empty

  CareRows care(ctx, *db);
  // A visit waiting today with no doctor named is in the care of both people asked about below.
  care.visit(101, "2025-03-05", "waiting", std::nullopt);
  care.visit(102, "2025-03-05", "cancelled", dr);
  // Closed 23 days before the clock's day, this visit still counts for its doctor; the next one,
  // 54 days back, does not.
  care.visit(103, "2025-02-10", "closed", dr);
  care.visit(104, "2025-01-10", "closed", dr);
  auto fifth = care.visit(105, "2025-02-20", "closed", std::nullopt);
  care.stay(201, dr, std::nullopt, std::nullopt);
  // A discharge or a cancellation takes a stay out of the set, so of the three stays only patient
  // 201 remains.
  care.stay(202, dr, "2025-03-01 10:00:00", std::nullopt);
  care.stay(203, dr, std::nullopt, "2025-03-01 10:00:00");
  // Visit 105 names no doctor, so the nurse gets that patient only by having completed the order.
  care.order(fifth, std::nullopt, nurse);
  EXPECT_THAT(auth::InCare(ctx, *db, nurse, clock), UnorderedElementsAre(101, 201, 105));
  // The cancelled visit of patient 102 still counts for the doctor named on it, but not for the
  // nurse.
  EXPECT_THAT(auth::InCare(ctx, *db, dr, clock), UnorderedElementsAre(101, 201, 102, 103));
}

// The year is dropped and the day has no leading zero. Text that is not a real day comes back
// unchanged, so 30 February is not rolled over into March.
TEST(RoleDays, FormatDay) {
  EXPECT_EQ(formatDay("2025-03-05"), "5 Mar");
  EXPECT_EQ(formatDay("2025-12-31"), "31 Dec");
  EXPECT_EQ(formatDay("soon"), "soon");
  EXPECT_EQ(formatDay("2025-02-30"), "2025-02-30");
}

}  // namespace
}  // namespace sv::service::testing
