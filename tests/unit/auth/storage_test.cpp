/*
 * Checks how a clinic's first owner account comes to exist and what becomes of the file holding
 * its PIN. bootstrapOwner adds the staff row and writes the file; firstOwnerPINKeeper, run at a
 * later start, checks that file and hands back a callback. Passed to auth::Service, the callback
 * removes the file once that owner picks a PIN. The tests share one fixture, which points at the
 * file and gathers log lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/storage.hpp"
#include "auth/auth.hpp"
#include "support/clinic_db.hpp"

namespace sv::app {
namespace {

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st;
  // A failed stat gives 0, so a missing file fails the 0600 comparison; the mask drops the file
  // type bits.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FirstOwnerTest : public test::ClinicDB {
 protected:
  std::filesystem::path file() const { return dir / FirstOwnerPINFile; }
  // Lines are joined into one string so that a test can search it or show that nothing was logged.
  Logger log{[this](std::string_view line) { logged += std::string(line) + "\n"; }};
  std::string logged;
};

TEST_F(FirstOwnerTest, ANewClinicGetsAnOwnerWhosePINIsInTheFileAlone) {
  auto id = bootstrapOwner(ctx, *db, log, dir.string());
  ASSERT_TRUE(id);
  auto text = read(file());
  // Six digits and a newline make 7 characters.
  ASSERT_EQ(text.size(), 7u);
  EXPECT_EQ(text.back(), '\n');
  auto pin = text.substr(0, 6);
  EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
  EXPECT_EQ(modeOf(file()), 0600u);

  std::string name, role;
  std::int64_t cap = 0;
  bool approve = false, must = false, active = false;
  db->QueryRow(ctx,
               "SELECT name, role, discount_cap_percent, can_approve_discount, must_change_pin, active FROM staff "
               "WHERE id = ?",
               *id)
      .scan(name, role, cap, approve, must, active);
  EXPECT_EQ(name, "Clinic Owner");
  EXPECT_EQ(role, "owner");
  EXPECT_EQ(cap, 100);
  EXPECT_TRUE(approve && must && active);

  EXPECT_NE(logged.find("first run: an owner account was created"), std::string::npos) << logged;
  EXPECT_NE(logged.find(file().string()), std::string::npos) << logged;
  EXPECT_EQ(logged.find(pin), std::string::npos) << logged;

  auth::Service sessions(*db);
  sessions.WithLogger(Logger([](std::string_view) {}));
  EXPECT_EQ(sessions.SignIn(ctx, *id, pin, "t", "ip").staff.id, *id);
}

TEST_F(FirstOwnerTest, ASecondStartMakesNoOwner) {
  ASSERT_TRUE(bootstrapOwner(ctx, *db, log, dir.string()));
  // With the file and the log cleared, anything found below would come from the second call.
  std::filesystem::remove(file());
  logged.clear();
  EXPECT_FALSE(bootstrapOwner(ctx, *db, log, dir.string()));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(logged, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff"), 1);
}

TEST_F(FirstOwnerTest, AnInactivePersonCountsAsStaff) {
  addStaff("Old", "nurse", "x", false);
  EXPECT_FALSE(bootstrapOwner(ctx, *db, log, dir.string()));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(FirstOwnerTest, WhenTheFileCannotBeWrittenNoOwnerStays) {
  auto missing = (dir / "no such folder").string();
  // The folder does not exist, so writing the PIN fails, and the owner must not remain with a PIN
  // nobody can read.
  EXPECT_THROW(bootstrapOwner(ctx, *db, log, missing), Error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff"), 0);
}

TEST_F(FirstOwnerTest, TheFileGoesWhenThatOwnerChoosesTheirOwnPIN) {
  auto id = bootstrapOwner(ctx, *db, log, dir.string());
  auto pin = read(file()).substr(0, 6);
  auto other = addStaff("Lata", "nurse");

  // A later start finds the owner again by the PIN in the file.
  auto keep = firstOwnerPINKeeper(ctx, *db, log, dir.string(), std::nullopt);
  ASSERT_TRUE(keep);
  // Another person's PIN change must leave the owner's file alone.
  keep(ctx, other);
  EXPECT_TRUE(std::filesystem::exists(file()));

  auth::Service sessions(*db);
  sessions.WithLogger(Logger([](std::string_view) {})).WithOwnPINChanged(keep);
  auto s = sessions.SignIn(ctx, *id, pin, "t", "ip");
  // The new PIN has to differ from the generated one, so 135790 steps in if that was already
  // 246810.
  sessions.ChangeOwnPIN(ctx, *id, pin, pin == "246810" ? "135790" : "246810", s.token, "t", "ip");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(FirstOwnerTest, ALaterStartMakesALooseFileReadableByTheServerOnly) {
  ASSERT_TRUE(bootstrapOwner(ctx, *db, log, dir.string()));
  ::chmod(file().c_str(), 0644);
  EXPECT_TRUE(firstOwnerPINKeeper(ctx, *db, log, dir.string(), std::nullopt));
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(FirstOwnerTest, AFileWhosePINOpensNothingIsRemovedAtStart) {
  auto id = bootstrapOwner(ctx, *db, log, dir.string());
  // The file still holds the old PIN, which no longer matches the owner's hash.
  db->Exec(ctx, "UPDATE staff SET pin_hash = ? WHERE id = ?", auth::HashPIN("4321"), *id);
  EXPECT_FALSE(firstOwnerPINKeeper(ctx, *db, log, dir.string(), std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace sv::app
