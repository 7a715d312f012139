/*
 * Checks how a set of permission keys, each held with a scope, answers questions, merges and
 * passes through JSON, and then the tables built on it: the catalogue, the ready-made roles, the
 * templates and the held roles. Sets are mostly built from "key:scope" entries, where a missing
 * scope means "all". Effective merges the sets of several held roles in list order, and that order
 * decides between two scopes that are not "all". Counts, positions and JSON text are compared
 * exactly, so a new key or a reworded label has to be changed here too.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "permission/catalogue.hpp"

namespace sv::permission {
namespace {

// Keeps the list's order, so comparing two results checks the order of the keys as well as which
// ones are there.
std::vector<std::string> keysOf(const std::vector<Permission>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.key);
  return out;
}

TEST(Grants, AllowsByScope) {
  struct Case {
    std::string held;  // "" when the key is not held
    std::string asked;
    bool want;
  };
  // Asking with an empty scope means "in any scope", so "care" is enough for it. Holding "all"
  // answers every scope, while "care" answers neither "all" nor "mine".
  const Case cases[] = {
      {"all", "", true},     {"all", "care", true},  {"all", "all", true},    {"care", "", true},
      {"care", "care", true}, {"care", "all", false}, {"care", "mine", false}, {"", "", false},
      {"", "all", false},
  };
  for (const auto& c : cases) {
    Grants g;
    // A key that is not held is left out altogether instead of being set with an empty scope, as
    // the two need not mean the same: JSON reads an empty scope as "all".
    if (!c.held.empty()) g.Set("patients.read", c.held);
    // A second key keeps the set from being empty, so the refusals are about the key asked for and
    // not about an empty set.
    g.Set("care.vitals");
    EXPECT_EQ(g.Allows("patients.read", c.asked), c.want) << "held " << c.held << " asked " << c.asked;
    EXPECT_EQ(g.Has("patients.read"), !c.held.empty());
  }
}

// "all" wins from either side. Otherwise the receiving set keeps its scope: "care" merged with
// "mine" stays "care", and the reverse stays "mine"; the two are not combined. A key held on one
// side only is taken as it is.
TEST(Grants, MergeKeepsAllAndOtherwiseTheFirstScope) {
  struct Case {
    std::string first, second, want;
  };
  const Case cases[] = {
      {"care", "all", "all"}, {"all", "care", "all"}, {"care", "mine", "care"},
      {"mine", "care", "mine"}, {"", "care", "care"}, {"care", "", "care"},
  };
  for (const auto& c : cases) {
    Grants a, b;
    if (!c.first.empty()) a.Set("patients.read", c.first);
    if (!c.second.empty()) b.Set("patients.read", c.second);
    b.Set("care.vitals");
    a.Merge(b);
    EXPECT_EQ(a.Scope("patients.read"), c.want) << c.first << " then " << c.second;
    EXPECT_TRUE(a.Has("care.vitals"));
    // When the second scope is empty the key was not set in b, and Scope gives an empty string for
    // a key that is not held.
    EXPECT_EQ(b.Scope("patients.read"), c.second) << "the merged-in map stays as it was";
  }
}

TEST(Grants, MergedCareAndAllAllowsEveryScope) {
  // Both orders are tried because the first scope normally stays, and "all" must win even when it
  // comes second.
  for (bool careFirst : {true, false}) {
    Held care, all;
    care.grants = grants({"patients.read:care"});
    all.grants = grants({"patients.read"});
    auto g = careFirst ? Effective({care, all}) : Effective({all, care});
    EXPECT_EQ(g.Scope("patients.read"), "all");
    EXPECT_TRUE(g.Allows("patients.read", "care"));
  }
  EXPECT_TRUE(Effective({}).empty());
}

// Both roles hold clinic.analytics, one as "mine" and one as "care". The role listed first
// decides, so swapping them turns "mine" into "care"; keys held by a single role come through
// unchanged.
TEST(Grants, EffectiveMergesInListOrder) {
  Held mine, care;
  mine.grants = grants({"clinic.analytics:mine", "patients.read:care"});
  care.grants = grants({"clinic.analytics:care", "care.ward"});
  EXPECT_EQ(Effective({mine, care}).map(),
            (Grants::Map{{"care.ward", "all"}, {"clinic.analytics", "mine"}, {"patients.read", "care"}}));
  EXPECT_EQ(Effective({care, mine}).Scope("clinic.analytics"), "care");
}

TEST(Grants, RankOfScopes) {
  EXPECT_EQ(rank("all"), 2);
  // "care" and "mine" share a rank, in line with the merge tests, where neither replaces the other
  // and only "all" does.
  EXPECT_EQ(rank("care"), 1);
  EXPECT_EQ(rank("mine"), 1);
}

TEST(Grants, ParsesEntries) {
  struct Case {
    std::string entry, key, scope;
  };
  const Case cases[] = {
      {"clinic.analytics:mine", "clinic.analytics", "mine"},
      {"care.ward", "care.ward", "all"},
      {"care.ward:", "care.ward", "all"},
      {"patients.read:care:x", "patients.read", "care:x"},  // the scope is all after the first colon
  };
  for (const auto& c : cases) {
    auto g = grants({c.entry});
    EXPECT_EQ(g.map(), (Grants::Map{{c.key, c.scope}})) << c.entry;
    // A braced list and a vector of entries must give equal sets.
    EXPECT_EQ(grants(std::vector<std::string>{c.entry}), g) << c.entry;
  }
  EXPECT_EQ(grants({"care.ward:care", "care.ward"}).Scope("care.ward"), "all") << "a later entry replaces";
}

TEST(Grants, JsonIsAnObjectOfScopes) {
  // The members come out sorted by key, not in the order the entries were given.
  EXPECT_EQ(json::encode(grants({"patients.read:care", "care.vitals"})),
            R"({"care.vitals":"all","patients.read":"care"})");
  // Decoding replaces the whole set: lab.sign is held beforehand and gone afterwards. An empty
  // scope in the JSON is read as "all".
  Grants g = grants({"lab.sign"});
  json::decode(R"({"patients.read":"","care.vitals":"all","clinic.analytics":"mine"})", g);
  EXPECT_EQ(g.map(),
            (Grants::Map{{"care.vitals", "all"}, {"clinic.analytics", "mine"}, {"patients.read", "all"}}));
  // A scope that is not a string, or an array in place of the object, is an error of type and not
  // an empty set.
  EXPECT_THROW(json::decode(R"({"patients.read":1})", g), json::TypeError);
  EXPECT_THROW(json::decode(R"(["patients.read"])", g), json::TypeError);
}

TEST(Catalogue, ForEditionHidesTheHostedKeysOutsideTheHostedEdition) {
  auto all = keysOf(permissionCatalogue());
  ASSERT_EQ(all.size(), 47u);
  EXPECT_EQ(keysOf(ForEdition(true)), all);

  auto clinic = keysOf(ForEdition(false));
  ASSERT_EQ(clinic.size(), 45u);
  // The expected list is the full one without its two hosted keys, so the 45 keys left must also
  // keep their order.
  std::vector<std::string> want;
  for (const auto& k : all)
    if (k != "abdm.link" && k != "clinic.abdm") want.push_back(k);
  EXPECT_EQ(clinic, want);
}

TEST(Catalogue, OrderAndRows) {
  const auto& c = permissionCatalogue();
  EXPECT_EQ(c.front().key, "patients.read");
  EXPECT_EQ(c[6].key, "abdm.link");
  EXPECT_EQ(c[45].key, "staff.approve");
  EXPECT_EQ(c.back().key, "clinic.abdm");
  EXPECT_EQ(c.back().group, "Running the clinic");
  // A set drops duplicates, so equal sizes prove that no key appears twice.
  std::set<std::string> unique;
  for (const auto& p : c) unique.insert(p.key);
  EXPECT_EQ(unique.size(), c.size());

  // Labels carry their em dashes and middle dots as they stand.
  EXPECT_EQ(Find("lab.samples")->label, "Draw, receive and reject samples \u00b7 collect at home");
  EXPECT_EQ(Find("care.ward")->label, "The ward \u2014 admit, beds, notes, rounds");
  // Members with nothing in them are left out: this row has no scopes, and the next one has no
  // note or flag.
  EXPECT_EQ(json::encode(*Find("money.approve")),
            R"({"key":"money.approve","group":"Money","label":"Approve for someone above their cap",)"
            R"("note":"on the spot, within the approver's own cap","flag":"money"})");
  EXPECT_EQ(json::encode(*Find("clinic.analytics")),
            R"({"key":"clinic.analytics","group":"Running the clinic","label":"At a glance, revenue and analytics",)"
            R"("scopes":["all","mine"]})");
  // That a key belongs to the hosted edition must not show in its JSON.
  EXPECT_EQ(json::encode(*Find("abdm.link")).find("hosted"), std::string::npos);
  // Find returns a null pointer for an unknown key, so callers must check before using the row.
  EXPECT_EQ(Find("no.such"), nullptr);
  EXPECT_TRUE(Known("clinic.abdm"));
  EXPECT_FALSE(Known("clinic"));
}

// A key that lists no scopes of its own, such as care.vitals, can be given only as "all". The
// empty scope is refused here although Allows accepts it as a question, and an unknown key is
// refused even with "all".
TEST(Catalogue, ScopeAllowed) {
  struct Case {
    std::string key, scope;
    bool want;
  };
  const Case cases[] = {
      {"care.vitals", "all", true},        {"care.vitals", "mine", false},     {"care.vitals", "", false},
      {"patients.read", "care", true},     {"patients.read", "all", true},     {"patients.read", "mine", false},
      {"clinic.analytics", "mine", true},  {"clinic.payouts", "mine", true},   {"clinic.payouts", "care", false},
      {"no.such", "all", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ScopeAllowed(c.key, c.scope), c.want) << c.key << " " << c.scope;
}

// Whole sets are compared, so a grant too many fails as surely as one missing, and so does a wrong
// scope such as "all" in place of the doctor's "mine".
TEST(ReadyMade, GrantsOfEachRole) {
  struct Case {
    std::string key, name;
    Grants want;
  };
  const Case cases[] = {
      {"doctor", "Doctor",
       grants({"patients.read", "care.patients", "care.certificates", "care.vitals", "care.casualty", "care.ward",
               "care.ward_orders", "clinic.analytics:mine", "clinic.payouts:mine"})},
      {"nurse", "Nurse", grants({"patients.read", "care.vitals", "care.procedures", "care.casualty", "care.ward"})},
      {"receptionist", "Receptionist",
       grants({"patients.read", "patients.register", "desk.appointments", "desk.timetables", "desk.messages",
               "desk.home", "abdm.link", "money.reception", "money.discount", "money.refund", "money.approve",
               "money.account", "money.registers", "rad.formf"})},
      {"lab", "Lab technician",
       grants({"patients.read", "lab.queue", "lab.samples", "lab.verify", "rad.take", "desk.home"})},
      {"pharmacist", "Pharmacist",
       grants({"patients.read", "pharmacy.dispense", "pharmacy.stock", "money.pharmacy", "money.discount",
               "money.refund", "money.approve"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadyMade(c.key), c.want) << c.key;
    EXPECT_EQ(readyMadeName(c.key), c.name);
  }

  auto owner = ReadyMade("owner");
  // The count and the loop work together: every catalogue key is held as "all", and with 47 of
  // them there is no room for a key outside the catalogue.
  EXPECT_EQ(owner.size(), 47u);
  for (const auto& p : permissionCatalogue()) EXPECT_EQ(owner.Scope(p.key), "all") << p.key;

  // Role keys are case-sensitive. An unknown one gives an empty set or an empty name and no error,
  // so a misspelt role grants nothing.
  EXPECT_TRUE(ReadyMade("Owner").empty());
  EXPECT_TRUE(ReadyMade("").empty());
  EXPECT_EQ(readyMadeName("admin"), "");

  std::vector<std::string> order;
  for (const auto& r : readyMadeRoles()) order.push_back(r.key);
  EXPECT_EQ(order, (std::vector<std::string>{"owner", "doctor", "nurse", "receptionist", "lab", "pharmacist"}));
}

TEST(ReadyMade, EachCallGivesAFreshMap) {
  auto g = ReadyMade("nurse");
  g.Set("clinic.staff");
  // Narrows a key the role already holds, so the test covers a changed scope as well as an added
  // key.
  g.Set("patients.read", "care");
  EXPECT_FALSE(ReadyMade("nurse").Has("clinic.staff"));
  EXPECT_EQ(ReadyMade("nurse").Scope("patients.read"), "all");
}

// Copies share a map until one changes: a change by any path (merge, set, taking the map) must
// never reach the other copies or the ready-made roles.
TEST(ReadyMade, ChangesToAnyCopyStayInThatCopy) {
  Held nurse, extra;
  nurse.key = "nurse";
  nurse.grants = ReadyMade("nurse");
  extra.grants = grants({"lab.queue", "patients.read:care"});
  auto merged = Effective({nurse, extra});
  EXPECT_TRUE(merged.Has("lab.queue"));
  EXPECT_FALSE(nurse.grants.Has("lab.queue"));
  EXPECT_FALSE(ReadyMade("nurse").Has("lab.queue"));

  // After this merge the set equals extra.grants and the two may share one map, so the Set that
  // follows must change a copy of its own.
  Grants empty;
  empty.Merge(extra.grants);
  empty.Set("clinic.staff");
  EXPECT_FALSE(extra.grants.Has("clinic.staff"));

  auto shared = ReadyMade("nurse");
  // take hands the map itself to the caller. The erase must then leave the role's own grants
  // alone, and the set it was taken from must be empty afterwards.
  auto taken = std::move(shared).take();
  taken.erase("patients.read");
  EXPECT_TRUE(ReadyMade("nurse").Has("patients.read"));
  EXPECT_TRUE(shared.empty());
}

// The base names a ready-made role, but the permissions listed are the template's own:
// Housekeeping is based on the nurse and yet holds none of the nurse's grants.
TEST(Templates, AsTheRolesPageSendsThem) {
  EXPECT_EQ(json::encode(roleTemplates()),
            R"([{"name":"Housekeeping","base":"nurse","note":"makes the beds; sees no patient",)"
            R"("permissions":{"facility.housekeeping":"all"}},)"
            R"({"name":"Accountant","base":"receptionist","note":"the money and the books; no patient records",)"
            R"("permissions":{"clinic.accounts":"all","clinic.analytics":"all","clinic.payouts":"all",)"
            R"("clinic.tax":"all","money.registers":"all"}},)"
            R"({"name":"Administrator","base":"receptionist",)"
            R"("note":"staff, settings, wards and the rate card; no patient records",)"
            R"("permissions":{"clinic.audit":"all","clinic.ratecard":"all","clinic.settings":"all",)"
            R"("clinic.staff":"all","clinic.wards":"all"}}])");
}

// The key is left unset to show that empty members are dropped. The grants are filled in to show
// that they stay out of the JSON even when there are some.
TEST(Held, JsonLeavesOutGrantsAndEmptyMembers) {
  Held h;
  h.roleId = 7;
  h.base = "nurse";
  h.name = "Night nurse";
  h.until = "2025-03-05";
  h.grants = grants({"care.vitals"});
  EXPECT_EQ(json::encode(h), R"({"roleId":7,"base":"nurse","name":"Night nurse","until":"2025-03-05"})");
}

}  // namespace
}  // namespace sv::permission
