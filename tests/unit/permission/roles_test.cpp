// Holdings read from a real SQLite database built by the real migrations.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "migrations/migrations.hpp"
#include "permission/catalogue.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/in_kolkata.hpp"

namespace sv::permission {
namespace {

// Stands still at one instant, so that whether a holding has ended depends on the test's date and
// not on the day the test runs. The text is a UTC time in SQL form and has to parse.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::string_view utc) : t_(*ParseSQLTime(utc)) {}
  Time now() const override { return t_; }

 private:
  Time t_;
};

// The tick columns of a staff row and the discount cap. Each starts at 0, so a test names only the
// ticks it is about.
struct Flags {
  int practises = 0, reportsRadiology = 0, signsLabReports = 0, canApproveDiscount = 0, cap = 0;
};

// "key/base/name" of each role, in order: what a reader of the list sees.
std::vector<std::string> brief(const std::vector<Held>& roles) {
  std::vector<std::string> out;
  // A clinic's own role has no key, so its text begins with a slash, as in "/nurse/Night desk".
  for (const auto& h : roles) out.push_back(fmt::format("{}/{}/{}", h.key, h.base, h.name));
  return out;
}

// Gives each test a database file in a directory of its own. Opening it does not create the
// schema: a test calls migrate() itself, because one of them must first write staff into an older
// schema.
class RolesTest : public sv::test::InKolkata {
 protected:
  void SetUp() override {
    InKolkata::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "sv-permission-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters, so the template has to be a string
    // that can be changed, and dir_ is taken from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = store::sqlite::Open(ctx_, (dir_ / "sorvantile.db").string());
  }
  void TearDown() override {
    // The database is let go before its directory is removed, so the file is no longer in use when
    // it is deleted.
    db_.reset();
    std::error_code ec;
    // With an error code passed in, a failed removal is not thrown out of the teardown.
    std::filesystem::remove_all(dir_, ec);
    InKolkata::TearDown();
  }
  void migrate() { store::sqlite::Migrate(ctx_, *db_); }

  // Writes the staff row alone and no holding, so after a migration this person's roles are worked
  // out from the columns until hold() is called. The columns named here exist both before and
  // after the roles migration, which lets the same helper serve both schemas.
  std::int64_t staff(const std::string& name, const std::string& role, Flags f = {}) {
    return db_->InsertID(ctx_,
                         "INSERT INTO staff (name, role, pin_hash, practises, reports_radiology, signs_lab_reports, "
                         "can_approve_discount, discount_cap_percent) VALUES (?, ?, 'x', ?, ?, ?, ?, ?)",
                         name, role, f.practises, f.reportsRadiology, f.signsLabReports, f.canApproveDiscount, f.cap);
  }
  // Finds the row by key, so the ready-made roles must have been seeded by migrate() first.
  std::int64_t readyMadeId(const std::string& key) {
    std::int64_t id = 0;
    db_->QueryRow(ctx_, "SELECT id FROM roles WHERE key = ?", key).scan(id);
    return id;
  }
  // The key column is left out and stays NULL, which marks the role as the clinic's own. The rows
  // are stored exactly as given, unknown permissions and empty scopes included, so that a test can
  // check how they are read back.
  std::int64_t ownRole(const std::string& name, const std::vector<std::pair<std::string, std::string>>& rows,
                       const std::string& opensOn = "") {
    auto id = db_->InsertID(ctx_, "INSERT INTO roles (base, name, opens_on) VALUES ('nurse', ?, ?)", name, opensOn);
    for (const auto& [perm, scope] : rows)
      db_->Exec(ctx_, "INSERT INTO role_permissions (role_id, permission, scope) VALUES (?, ?, ?)", id, perm, scope);
    return id;
  }
  // An empty `until` means the holding has no end. A date is the last day on which it still
  // counts, by the clinic's calendar.
  void hold(std::int64_t staffId, std::int64_t roleId, int position, const std::string& until = "") {
    db_->Exec(ctx_, "INSERT INTO staff_roles (staff_id, role_id, position, until) VALUES (?, ?, ?, ?)", staffId,
              roleId, position, until);
  }

  Ctx ctx_;
  std::filesystem::path dir_;
  std::unique_ptr<store::DB> db_;
  // Noon in the clinic on 5 March.
  FixedClock noon_{"2025-03-05 06:30:00"};
};

TEST_F(RolesTest, MigrationSeedsTheReadyMadeRolesInOrder) {
  migrate();
  std::vector<std::string> got;
  // The ids are part of what is checked. Roles at the same position are ordered by id, so the
  // seeded numbers decide that order.
  for (auto rows = db_->Query(ctx_, "SELECT id, key, base, name, opens_on FROM roles ORDER BY id"); rows.next();)
    got.push_back(fmt::format("{} {} {} {} [{}]", rows.get<std::int64_t>(0), rows.get<std::string>(1),
                              rows.get<std::string>(2), rows.get<std::string>(3), rows.get<std::string>(4)));
  EXPECT_EQ(got, (std::vector<std::string>{"1 owner owner Owner []", "2 doctor doctor Doctor []",
                                           "3 nurse nurse Nurse []", "4 receptionist receptionist Receptionist []",
                                           "5 lab lab Lab technician []", "6 pharmacist pharmacist Pharmacist []"}));
  // Starts at -1 so that the 0 below must have come from the query. No permission rows are seeded,
  // because the grants of ready-made roles come from the program.
  std::int64_t n = -1;
  db_->QueryRow(ctx_, "SELECT COUNT(*) FROM role_permissions").scan(n);
  EXPECT_EQ(n, 0);
}

TEST_F(RolesTest, MigrationTurnsOldTicksIntoRolesAndHoldings) {
  // Build the schema as it stood before roles, with staff written from the old columns alone.
  std::vector<store::MigrationFile> before;
  // The paths are compared as text, which works because the numbers are padded with zeros:
  // "migrations/0002…" sorts before "migrations/0003", and a longer name beginning with
  // "migrations/0003" sorts after it. Folder entries are kept whatever their path.
  for (const auto& f : migrations::SQLite())
    if (f.folder || std::string_view(f.path) < "migrations/0003") before.push_back(f);
  store::Migrate(ctx_, *db_, before, "migrations");
  // Each person stands for one rule. Asha practises and reports radiology beside being the owner;
  // Ravi has a cap but no approval tick; Meena has both; Nila has the tick in a role that does not
  // approve discounts by itself; Lakshmi signs lab reports; Dev is already a doctor, so practising
  // adds nothing.
  auto asha = staff("Asha", "owner", {.practises = 1, .reportsRadiology = 1});
  auto ravi = staff("Ravi", "receptionist", {.cap = 10});
  auto meena = staff("Meena", "pharmacist", {.canApproveDiscount = 1, .cap = 15});
  auto nila = staff("Nila", "nurse", {.canApproveDiscount = 1});
  auto lakshmi = staff("Lakshmi", "lab", {.signsLabReports = 1});
  auto dev = staff("Dev", "doctor", {.practises = 1});
  // Runs over staff who are already there, so that their ticks are turned into holdings.
  migrate();

  std::vector<std::string> roles;
  // The left join with COALESCE keeps a role that has no permission rows, with an empty text.
  // Filtering on a NULL key leaves out the six ready-made roles.
  for (auto rows = db_->Query(ctx_,
                              "SELECT r.name, r.base, COALESCE(GROUP_CONCAT(p.permission || ':' || p.scope, ','), '') "
                              "FROM roles r LEFT JOIN role_permissions p ON p.role_id = r.id WHERE r.key IS NULL "
                              "GROUP BY r.id ORDER BY r.id");
       rows.next();)
    roles.push_back(rows.get<std::string>(0) + " " + rows.get<std::string>(1) + " " + rows.get<std::string>(2));
  ASSERT_EQ(roles.size(), 3u);
  // Name, base and the space after them are fixed: "Radiologist doctor " is 19 characters and
  // "Discounts receptionist " is 23. GROUP_CONCAT promises no order for the permissions that
  // follow, so those are searched for one by one.
  EXPECT_EQ(roles[0].substr(0, 19), "Radiologist doctor ");
  EXPECT_EQ(roles[1].substr(0, 19), "Pathologist doctor ");
  EXPECT_EQ(roles[2].substr(0, 23), "Discounts receptionist ");
  for (const auto* want : {"rad.report:all", "patients.read:all"}) EXPECT_NE(roles[0].find(want), std::string::npos);
  for (const auto* want : {"lab.sign:all", "patients.read:all"}) EXPECT_NE(roles[1].find(want), std::string::npos);
  for (const auto* want : {"money.discount:all", "money.approve:all"})
    EXPECT_NE(roles[2].find(want), std::string::npos);

  // Gives "name@position" with the end date straight after it. The migrated holdings have no end,
  // so nothing follows the position.
  auto holdings = [&](std::int64_t id) {
    std::vector<std::string> out;
    for (auto rows = db_->Query(ctx_,
                                "SELECT r.name, sr.position, sr.until FROM staff_roles sr JOIN roles r ON "
                                "r.id = sr.role_id WHERE sr.staff_id = ? ORDER BY sr.position",
                                id);
         rows.next();)
      out.push_back(fmt::format("{}@{}{}", rows.get<std::string>(0), rows.get<std::int64_t>(1),
                                rows.get<std::string>(2)));
    return out;
  };
  using L = std::vector<std::string>;
  // Doctor goes in at -1 to come ahead of the main role at 0. Added roles have positions of their
  // own: Radiologist 2, Pathologist 3, Discounts 4. Gaps are left where a role is not held, as
  // between 0 and 2 here.
  EXPECT_EQ(holdings(asha), (L{"Doctor@-1", "Owner@0", "Radiologist@2"}));
  EXPECT_EQ(holdings(ravi), (L{"Receptionist@0"}));
  EXPECT_EQ(holdings(meena), (L{"Pharmacist@0"}));
  // Meena has the same tick but gets no Discounts role, as a pharmacist needs none; Nila, a nurse,
  // does.
  EXPECT_EQ(holdings(nila), (L{"Nurse@0", "Discounts@4"}));
  EXPECT_EQ(holdings(lakshmi), (L{"Lab technician@0", "Pathologist@3"}));
  EXPECT_EQ(holdings(dev), (L{"Doctor@0"}));

  auto cap = [&](std::int64_t id) {
    // Starts at -1, so that a cap of 0 can only be one read from the row.
    std::int64_t c = -1;
    db_->QueryRow(ctx_, "SELECT discount_cap_percent FROM staff WHERE id = ?", id).scan(c);
    return c;
  };
  EXPECT_EQ(cap(ravi), 0) << "a receptionist without the approval tick keeps a cap of nothing";
  EXPECT_EQ(cap(meena), 15);

  // The seeded holdings read back as roles, the clinic role's grants from its rows.
  auto held = Roles(ctx_, *db_, asha, noon_);
  EXPECT_EQ(brief(held), (L{"doctor/doctor/Doctor", "owner/owner/Owner", "/doctor/Radiologist"}));
  ASSERT_EQ(held.size(), 3u);
  // A migrated role is a stored one and has an id, unlike a role worked out from the columns,
  // which carries 0.
  EXPECT_NE(held[2].roleId, 0);
  EXPECT_EQ(held[2].grants, grants({"patients.read", "rad.report"}));
}

TEST_F(RolesTest, LegacyRolesFromTheStaffColumns) {
  migrate();
  using L = std::vector<std::string>;
  struct Case {
    std::string role;
    Flags flags;
    L want;
  };
  // Practising puts Doctor before Owner, and the other ticks add roles after the main one in the
  // order Radiologist, Pathologist, Discounts. The approval tick adds nothing for an owner, a
  // receptionist or a pharmacist.
  const Case cases[] = {
      {"owner", {.practises = 1}, {"doctor/doctor/Doctor", "owner/owner/Owner"}},
      {"owner", {}, {"owner/owner/Owner"}},
      {"owner", {.canApproveDiscount = 1}, {"owner/owner/Owner"}},
      {"receptionist", {.canApproveDiscount = 1}, {"receptionist/receptionist/Receptionist"}},
      {"pharmacist", {.canApproveDiscount = 1}, {"pharmacist/pharmacist/Pharmacist"}},
      {"nurse", {.canApproveDiscount = 1}, {"nurse/nurse/Nurse", "/receptionist/Discounts"}},
      {"doctor", {.practises = 1, .reportsRadiology = 1}, {"doctor/doctor/Doctor", "/doctor/Radiologist"}},
      {"lab",
       {.signsLabReports = 1, .canApproveDiscount = 1},
       {"lab/lab/Lab technician", "/doctor/Pathologist", "/receptionist/Discounts"}},
      {"doctor",
       {.reportsRadiology = 1, .signsLabReports = 1, .canApproveDiscount = 1},
       {"doctor/doctor/Doctor", "/doctor/Radiologist", "/doctor/Pathologist", "/receptionist/Discounts"}},
  };
  for (const auto& c : cases) {
    auto id = staff("Someone", c.role, c.flags);
    auto got = legacy(ctx_, *db_, id);
    EXPECT_EQ(brief(got), c.want) << c.role;
    for (const auto& h : got) {
      // These roles are worked out from the staff row: no stored role stands behind them, and they
      // have no end date.
      EXPECT_EQ(h.roleId, 0);
      EXPECT_TRUE(h.until.empty());
      // The three added roles have an empty key, so what is wanted for them is chosen by name. No
      // permission rows exist in this freshly migrated database, so their grants cannot have been
      // read from it.
      Grants want = ReadyMade(h.key);
      if (h.name == "Radiologist") want = grants({"patients.read", "rad.report"});
      if (h.name == "Pathologist") want = grants({"patients.read", "lab.sign"});
      if (h.name == "Discounts") want = grants({"money.discount", "money.approve"});
      EXPECT_EQ(h.grants, want) << h.name;
    }
    // Never given roles: Roles is the legacy list.
    EXPECT_EQ(brief(Roles(ctx_, *db_, id, noon_)), c.want) << c.role;
  }
  // An id that belongs to nobody gives an empty list and not an error.
  EXPECT_TRUE(legacy(ctx_, *db_, 9999).empty());
  EXPECT_TRUE(Roles(ctx_, *db_, 9999, noon_).empty());
}

TEST_F(RolesTest, HeldRolesInOrderWithTheirGrants) {
  migrate();
  auto id = staff("Kavya", "nurse");
  // A ready-made role's grants come from the program: rows written for it are never read.
  db_->Exec(ctx_, "INSERT INTO role_permissions (role_id, permission, scope) VALUES (?, 'clinic.staff', 'all')",
            readyMadeId("nurse"));
  // Each row tests one reading rule: "care" is kept as the scope, an empty scope is read as "all",
  // and a permission the catalogue does not know is dropped. That leaves three grants out of four
  // rows.
  auto night = ownRole("Night desk",
                       {{"patients.read", "care"}, {"care.vitals", ""}, {"retired.key", "all"}, {"lab.queue", "all"}},
                       "/vitals");
  // Once a person has holdings, they alone decide: the staff row says nurse, yet the pharmacist
  // role at position 0 comes first. Night desk is written before the nurse role at the same
  // position, so the order of insertion cannot pass for the right one.
  hold(id, readyMadeId("pharmacist"), 0);
  hold(id, night, 1, "2025-03-31");
  hold(id, readyMadeId("nurse"), 1);
  hold(id, readyMadeId("doctor"), 2);

  auto held = Roles(ctx_, *db_, id, noon_);
  // By position, then by role id (the nurse's 3 before the clinic role's 7).
  EXPECT_EQ(brief(held), (std::vector<std::string>{"pharmacist/pharmacist/Pharmacist", "nurse/nurse/Nurse",
                                                   "/nurse/Night desk", "doctor/doctor/Doctor"}));
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(held[1].grants, ReadyMade("nurse"));
  EXPECT_EQ(held[2].roleId, night);
  EXPECT_EQ(held[2].opensOn, "/vitals");
  EXPECT_EQ(held[2].until, "2025-03-31");
  EXPECT_EQ(held[2].grants.map(),
            (Grants::Map{{"care.vitals", "all"}, {"lab.queue", "all"}, {"patients.read", "care"}}));
  // Reading one role by id must agree with reading it as part of a person's holdings.
  EXPECT_EQ(RoleGrants(ctx_, *db_, night, ""), held[2].grants);

  auto merged = Effective(held);
  // Night desk allows patients.read for "care" only, while another held role allows it for "all".
  // Merging keeps the wider scope.
  EXPECT_EQ(merged.Scope("patients.read"), "all");
  // The row written for the ready-made nurse role above must not come through in the merged grants
  // either.
  EXPECT_FALSE(merged.Has("clinic.staff"));
}

TEST_F(RolesTest, AHoldingLastsToTheEndOfItsUntilDay) {
  migrate();
  auto owner = staff("Asha", "owner");
  auto nurse = staff("Nila", "nurse");
  auto temp = ownRole("Cover", {{"care.ward", "all"}});
  hold(owner, readyMadeId("owner"), 0, "2025-03-05");
  hold(nurse, temp, 0, "2025-03-05");
  // This holding has no end, so the nurse still has a role after Cover runs out; the owner has
  // nothing beside the one holding.
  hold(nurse, readyMadeId("nurse"), 1);

  using L = std::vector<std::string>;
  struct Case {
    const char* utc;
    L owner, nurse;
  };
  const Case cases[] = {
      {"2025-03-05 06:30:00", {"owner/owner/Owner"}, {"/nurse/Cover", "nurse/nurse/Nurse"}},
      // 23:59 on 5 March in the clinic.
      {"2025-03-05 18:29:00", {"owner/owner/Owner"}, {"/nurse/Cover", "nurse/nurse/Nurse"}},
      // 00:15 on 6 March in the clinic, still 5 March in UTC: the clinic's day counts. Every
      // holding of the owner has ended, so the owner holds nothing, whatever the staff row says.
      {"2025-03-05 18:45:00", {}, {"nurse/nurse/Nurse"}},
      {"2025-03-07 06:30:00", {}, {"nurse/nurse/Nurse"}},
  };
  // Only the clock changes between the rounds. An ended holding is passed over while reading, and
  // its row stays in the table.
  for (const auto& c : cases) {
    FixedClock clock(c.utc);
    EXPECT_EQ(brief(Roles(ctx_, *db_, owner, clock)), c.owner) << c.utc;
    EXPECT_EQ(brief(Roles(ctx_, *db_, nurse, clock)), c.nurse) << c.utc;
  }
}

// The lists read everyone at once; each person and each role must read as they do alone.
TEST_F(RolesTest, EveryonesRolesAndEveryRolesGrantsReadAsEachDoesAlone) {
  migrate();
  auto night = ownRole("Night desk", {{"patients.read", "care"}, {"care.vitals", ""}, {"retired.key", "all"}});
  auto cover = ownRole("Cover", {{"care.ward", "all"}});
  auto empty = ownRole("Empty", {});
  // A ready-made role's grants come from the program, whatever rows were written for it.
  db_->Exec(ctx_, "INSERT INTO role_permissions (role_id, permission, scope) VALUES (?, 'clinic.staff', 'all')",
            readyMadeId("nurse"));
  // These three have no holdings and must be worked out from their columns. The people added
  // further down have holdings, so the one bulk read has to serve both kinds.
  std::vector<std::int64_t> people = {
      staff("Dev", "doctor", {.practises = 1, .reportsRadiology = 1, .signsLabReports = 1, .canApproveDiscount = 1}),
      staff("Asha", "owner", {.practises = 1}),
      staff("Nila", "nurse", {.canApproveDiscount = 1}),
  };
  auto kavya = staff("Kavya", "nurse");
  hold(kavya, readyMadeId("pharmacist"), 0);
  hold(kavya, night, 1, "2025-03-31");
  hold(kavya, readyMadeId("nurse"), 1);
  // Ended the day before the clock's 5 March, so this role must be left out while the other three
  // remain.
  hold(kavya, cover, 2, "2025-03-04");
  auto ended = staff("Ended", "owner");
  // The only holding has ended. The result must be an empty list, not a return to the owner role
  // of the staff row.
  hold(ended, cover, 0, "2025-03-04");
  auto ravi = staff("Ravi", "receptionist");
  // Both of Ravi's roles are at position 0, so the lower id goes first: Receptionist, then Night
  // desk.
  hold(ravi, night, 0);
  hold(ravi, readyMadeId("receptionist"), 0);
  // Begins with the role the one before him ends with.
  auto mohan = staff("Mohan", "lab");
  // The same role on both sides of the change from one person to the next shows that the rows are
  // split by person, even where the role stays the same.
  hold(mohan, night, 0);
  people.insert(people.end(), {kavya, ended, ravi, mohan});

  auto all = RolesOfEveryone(ctx_, *db_, noon_);
  EXPECT_EQ(all.size(), people.size());
  for (auto id : people) {
    SCOPED_TRACE(id);
    // Checked before indexing, because all[id] would itself add an empty entry for an absent
    // person.
    ASSERT_TRUE(all.contains(id));
    auto alone = Roles(ctx_, *db_, id, noon_);
    EXPECT_EQ(brief(all[id]), brief(alone));
    ASSERT_EQ(all[id].size(), alone.size());
    // Compares what brief() leaves out: the id, the end date and the grants.
    for (std::size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(all[id][i].roleId, alone[i].roleId);
      EXPECT_EQ(all[id][i].until, alone[i].until);
      EXPECT_EQ(all[id][i].grants, alone[i].grants) << alone[i].name;
    }
  }
  // Present with an empty list, as the size check above also requires.
  EXPECT_TRUE(all[ended].empty());
  EXPECT_EQ(brief(all[kavya]), (std::vector<std::string>{"pharmacist/pharmacist/Pharmacist", "nurse/nurse/Nurse",
                                                         "/nurse/Night desk"}));

  auto every = EveryRole(ctx_, *db_);
  std::vector<std::pair<std::int64_t, std::string>> roles;
  // The key is NULL for the clinic's own roles; COALESCE turns it into the empty text that
  // RoleGrants takes for such a role.
  for (auto rows = db_->Query(ctx_, "SELECT id, COALESCE(key, '') FROM roles"); rows.next();)
    roles.emplace_back(rows.get<std::int64_t>(0), rows.get<std::string>(1));
  EXPECT_EQ(every.size(), roles.size());
  for (const auto& [id, key] : roles) {
    EXPECT_EQ(every[id].grants, RoleGrants(ctx_, *db_, id, key)) << id;
    EXPECT_EQ((every[id].id), id);
    EXPECT_EQ(every[id].key.value_or(""), key);
  }
  EXPECT_EQ(every[night].grants.map(), (Grants::Map{{"care.vitals", "all"}, {"patients.read", "care"}}));
  EXPECT_EQ(every[night].name, "Night desk");
  EXPECT_EQ(every[night].base, "nurse");
  // A role without permission rows still has an entry, with empty grants.
  EXPECT_TRUE(every[empty].grants.empty());
  EXPECT_EQ(every[readyMadeId("nurse")].grants, ReadyMade("nurse"));
}

// A cancelled context makes a database call fail, so a call that succeeds with it has not used the
// database. With the key "lab" the id 42 plays no part; with an empty key the id is looked up, and
// an unknown one gives empty grants.
TEST_F(RolesTest, RoleGrantsOfAReadyMadeRoleReadNoDatabase) {
  migrate();
  auto [ended, cancel] = ctx_.withCancel();
  cancel();
  EXPECT_EQ(RoleGrants(ended, *db_, 42, "lab"), ReadyMade("lab"));
  EXPECT_TRUE(RoleGrants(ctx_, *db_, 42, "").empty());
  // Written out instead of using EXPECT_THROW so that the error can be examined: it must be the
  // cancellation itself and not some other failure.
  try {
    RoleGrants(ended, *db_, 42, "");
    ADD_FAILURE() << "a clinic role's grants need the database";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrCanceled)) << e.what();
  }
}

// An empty list means that someone holds nothing, so a failed read must not look like one.
TEST_F(RolesTest, DatabaseFailuresAreThrownNotTakenForNoRoles) {
  migrate();
  auto id = staff("Asha", "owner");
  auto [ended, cancel] = ctx_.withCancel();
  cancel();
  EXPECT_THROW(Roles(ended, *db_, id, noon_), Error);
  EXPECT_THROW(RolesOfEveryone(ended, *db_, noon_), Error);
  EXPECT_THROW(EveryRole(ended, *db_), Error);
  EXPECT_THROW(legacy(ended, *db_, id), Error);
  // A failure reading the staff row is not "no such person".
  db_->Exec(ctx_, "ALTER TABLE staff RENAME COLUMN signs_lab_reports TO signs_lab");
  // The person exists and the context is live, but the query names a column that is now gone. For
  // an unknown id legacy returns an empty list; here it has to throw.
  EXPECT_THROW(legacy(ctx_, *db_, id), Error);
  EXPECT_THROW(RolesOfEveryone(ctx_, *db_, noon_), Error);
}

}  // namespace
}  // namespace sv::permission
