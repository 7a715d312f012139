// The consents on both databases: the clinic's wording rows as they are read (rows that name no
// wording of the app left alone), one general and one against-advice consent to a stay that is not
// void held by the database itself, the count of consents owed, and a void that changed nothing.
#include <gtest/gtest.h>

#include <string>

#include "core/ctx.hpp"
#include "modules/inpatient/consents.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "support/both_databases.hpp"
#include "unit/wards/stays_fixture.hpp"

namespace sv::service {
namespace {

using sv::test::Backend;

class StayConsentsTest : public test::WardStays {
 protected:
  void SetUp() override {
    WardStays::SetUp();
    if (IsSkipped()) return;
    consents = std::make_unique<Consents>(*db, ::testing::TempDir(), clock);
    stay = stays->Admit(bound, input(patient(), bed(0)), by).id;
  }
  void insert(std::string_view kind, std::string_view status) {
    db->Exec(bound, "INSERT INTO consents (admission_id, kind, status) VALUES (?, ?, ?)", stay, kind, status);
  }
  // Whether the insert is refused by a unique key.
  bool clashes(std::string_view kind, std::string_view status) {
    try {
      insert(kind, status);
    } catch (const std::exception& e) {
      return store::IsUniqueViolation(e);
    }
    return false;
  }

  std::unique_ptr<Consents> consents;
  std::int64_t stay = 0;
};

TEST_P(StayConsentsTest, WordingRowsAreReadByKindAndLanguage) {
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"consents.general.wording", "I, {patient}, agree."},
           {"consents.general.wording.ta", "{patient} ஒப்புக்கொள்கிறேன்"},
           {"consents.general.wording.fr", "Je consens."},          // no second language of the app
           {"consents.blood.wording", "   "},                       // blank: the default stays
           {"consents.blood.wordings", "Not a wording."},           // not the wording key
           {"consents.against_advice.wording", "Not worded here."},  // the clinic does not word it
           {"consents.surgery.wording", "No such kind."}})
    store::putSetting(bound, *db, key, value);
  const auto w = consents->Wording(bound);
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w.at("general").english, "I, {patient}, agree.");
  EXPECT_EQ(w.at("general").local, (std::map<std::string, std::string>{{"ta", "{patient} ஒப்புக்கொள்கிறேன்"}}));
  EXPECT_EQ(w.at("blood").english, consentWordings[3].text);
  EXPECT_TRUE(w.at("blood").local.empty());
  const auto [english, local] = consents->words(bound, "general", "ta", {{"patient", " Ravi "}});
  EXPECT_EQ(english, "I, Ravi, agree.");
  EXPECT_EQ(local, "Ravi ஒப்புக்கொள்கிறேன்");
  EXPECT_EQ(consents->words(bound, "against_advice", "ta", {}), (std::pair<std::string, std::string>{}));
}

TEST_P(StayConsentsTest, OneGeneralAndOneAgainstAdviceNotVoidToAStay) {
  for (const auto* kind : {"general", "against_advice"}) {
    insert(kind, "owed");
    EXPECT_TRUE(clashes(kind, "owed")) << kind;
    EXPECT_TRUE(clashes(kind, "signed")) << kind;
    db->Exec(bound, "UPDATE consents SET status = 'void' WHERE admission_id = ? AND kind = ?", stay, kind);
    EXPECT_NO_THROW(insert(kind, "owed")) << kind << ": a void one is made again";
  }
  EXPECT_NO_THROW(insert("procedure", "owed"));
  EXPECT_NO_THROW(insert("procedure", "owed"));
  EXPECT_EQ(ConsentsOwed(bound, *db, stay), 4);
  EXPECT_EQ(ConsentsOwed(bound, *db, stay + 1), 0);
}

TEST_P(StayConsentsTest, AVoidThatChangesNothingIsRefusedAndNotLogged) {
  if (GetParam() != Backend::SQLite) GTEST_SKIP() << "the lost update is staged with a SQLite trigger";
  const auto c = consents->Create(bound, stay, {.kind = "general"}, by);
  // The consent changes under the void between its read and its update: the update matches nothing.
  db->Exec(bound, "CREATE TRIGGER lost_void BEFORE UPDATE ON consents WHEN NEW.status = 'void' "
                  "BEGIN SELECT RAISE(IGNORE); END");
  const auto events = [&] {
    std::int64_t n = 0;
    db->QueryRow(bound, "SELECT COUNT(*) FROM stay_events WHERE kind = 'consent'").scan(n);
    return n;
  };
  const auto before = events();
  try {
    consents->Void(bound, stay, c.id, "wrong bed", by);
    ADD_FAILURE() << "a void that changed nothing was answered as done";
  } catch (const Error& e) {
    EXPECT_TRUE(e.isRefusal() && e.status() == 409) << e.what();
  }
  EXPECT_EQ(events(), before);
  EXPECT_EQ(consents->Get(bound, stay, c.id).status, "owed");
}

INSTANTIATE_TEST_SUITE_P(Databases, StayConsentsTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
