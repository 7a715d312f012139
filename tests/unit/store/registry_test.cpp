// The hosted clinic registry against the real server: sign-up, its seed, the lookups that bind
// requests, and the staff operations that keep the sign-in registry in step.
#include "store/registry.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include <fmt/format.h>

#include "migrations/migrations.hpp"
#include "pg.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/settings.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support.hpp"

namespace sv::store {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using testing::throwsKind;

// Register takes a finished hash, not a password. The sign-up test expects this very text back
// from staff.password_hash, and no test here checks a password against it.
constexpr const char* kHash = "$2b$10$abcdefghijklmnopqrstuuA7xNkJxEr5w9Gc4nYvPqu1N8wTb0b2m";

// The starting rate card and packages as rows of text, in code order: every column a new clinic
// is given.
std::vector<std::string> startingCard(const Ctx& ctx, DB& db) {
  // The text leaves out row ids, which may differ between databases, and names items and packages
  // by code, so that two cards can be compared as plain lists. The queries name no clinic: on the
  // hosted database the context must be bound to one, and the binding decides whose rows are seen.
  std::vector<std::string> out;
  // Ordering by code makes the list independent of the order in which the rows were inserted.
  for (auto rows = db.Query(ctx,
                            "SELECT code, name, category, routes_to, result_type, unit, ref_low, ref_high, rate_paise, "
                            "per_unit_label, is_open_price, gst_rate_bp, hsn, active, modality, reported_by, tube "
                            "FROM rate_items ORDER BY code");
       rows.next();) {
    std::string code, name, category, routes, result, unit, label, hsn, modality, reported, tube;
    // A reference limit can be NULL, which a plain double could not hold.
    std::optional<double> low, high;
    std::int64_t rate = 0, open = 0, gst = 0, active = 0;
    rows.scan(code, name, category, routes, result, unit, low, high, rate, label, open, gst, hsn, active, modality,
              reported, tube);
    // A missing limit is written as "-", so that it cannot be mistaken for a limit of 0.
    out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", code, name, category, routes, result,
                              unit, low ? fmt::format("{}", *low) : "-", high ? fmt::format("{}", *high) : "-", rate,
                              label, open, gst, hsn, active, modality, reported, tube));
  }
  // Gives one line for each piece of a package, with the package's own columns repeated. The inner
  // joins mean that a package without pieces adds no line at all, which is why the rate card test
  // counts the packages separately.
  for (auto rows = db.Query(ctx,
                            "SELECT p.code, p.name, p.kind, p.price_paise, p.active, r.code, i.default_qty, i.sort_order "
                            "FROM packages p JOIN package_items i ON i.package_id = p.id "
                            "JOIN rate_items r ON r.id = i.rate_item_id ORDER BY p.code, i.sort_order");
       rows.next();) {
    std::string code, name, kind, item;
    std::int64_t price = 0, active = 0, qty = 0, order = 0;
    rows.scan(code, name, kind, price, active, item, qty, order);
    out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", code, name, kind, price, active, item, qty, order));
  }
  return out;
}

// Gives each test its own hosted database handle and two ways into it. db() is the application's
// connection pool, where clinic tables are read through a context bound to one clinic. super()
// sees the rows of all clinics and may alter tables, which some tests use to make a chosen step
// fail. Several tests expect exact totals of 0 or 1, so a test must start with no clinics.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SV_NEED_POSTGRES(urls);
    // GoogleTest builds a new fixture object and calls SetUp for each test, so changes one test
    // makes to this object do not carry over. The urls name comes from the macro above.
    hosted = std::make_unique<testing::HostedDatabase>(urls);
  }
  DB& db() { return *hosted->db; }
  DB& super() { return *hosted->super; }
  // Counts through super() and an unbound context, so the figure covers every clinic, not just
  // one.
  std::int64_t count(const std::string& sql) {
    // Starts at -1, a value COUNT never gives, so an unfilled result cannot pass for an empty
    // table.
    std::int64_t n = -1;
    super().QueryRow(ctx, sql).scan(n);
    return n;
  }
  // Runs fn with a context bound to the clinic and gives the binding back afterwards. Clinic
  // tables must be read with the context handed to fn. The fixture's own ctx stays unbound.
  template <typename F>
  void bound(std::int64_t clinic, F&& fn) {
    auto [c, release] = db().Bind(ctx, clinic);
    // A guard whose destructor releases the binding, so it is given back even when fn throws. It
    // holds a reference to release, which is declared before it and therefore outlives it.
    struct R {
      std::function<void()>& f;
      ~R() { f(); }
    } r{release};
    fn(c);
  }
  // The refusal kind and text of what fn throws.
  template <typename F>
  void expectRefusal(F&& fn, const ErrorKind& kind) {
    // Only Error is caught here. An exception of another type leaves the helper and fails the test
    // by itself.
    try {
      fn();
      ADD_FAILURE() << "no refusal";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, kind)) << e.what();
      EXPECT_TRUE(e.isRefusal()) << e.what();
      // The whole text must match, not just the kind: a refusal is shown to the user as it stands,
      // with no context put in front.
      EXPECT_EQ(std::string(e.what()), kind.text);
    }
  }

  // Empty until SetUp fills it, because the connection addresses are not known when the fixture is
  // constructed.
  std::unique_ptr<testing::HostedDatabase> hosted;
  // Bound to no clinic. Sign-up and the registry lookups take it as it is, since they run before a
  // clinic is known.
  Ctx ctx;
};

TEST_F(RegistryTest, ASignUpMakesTheClinicItsOwnerAndItsSignIn) {
  // The stray blanks and capitals are deliberate: the checks below expect trimmed names and an
  // address both trimmed and in lower case.
  auto [clinic, owner] = Register(ctx, db(), "  Asha Clinic ", " Dr Asha Rao ", "  Asha@Example.IN ", kHash);
  EXPECT_GT(clinic, 0);
  EXPECT_EQ(ClinicForLogin(ctx, db(), "asha@example.in"), clinic);
  // The lookup cleans the address in the same way as the sign-up, so a person need not type it
  // exactly as registered.
  EXPECT_EQ(ClinicForLogin(ctx, db(), " ASHA@example.in"), clinic);
  std::string email;
  std::int64_t staffID = 0;
  // The logins row ties the address to both the clinic and the owner's staff row, and both ids are
  // checked against what Register returned.
  super().QueryRow(ctx, "SELECT email, staff_id FROM logins WHERE clinic_id = ?", clinic).scan(email, staffID);
  EXPECT_EQ(email, "asha@example.in");
  EXPECT_EQ(staffID, owner);
  bound(clinic, [&](const Ctx& c) {
    std::string name, role, mail, password, pin;
    std::int64_t cap = 0;
    bool approve = false, practises = false;
    db().QueryRow(c, "SELECT name, role, email, password_hash, pin_hash, discount_cap_percent, can_approve_discount, practises "
                     "FROM staff WHERE id = ?",
                  owner)
        .scan(name, role, mail, password, pin, cap, approve, practises);
    EXPECT_EQ(name, "Dr Asha Rao");
    EXPECT_EQ(role, "owner");
    EXPECT_EQ(mail, "asha@example.in");
    EXPECT_EQ(password, kHash);
    // A sign-up sets a password only, so the PIN is left empty.
    EXPECT_EQ(pin, "");
    EXPECT_EQ(cap, 100);
    EXPECT_TRUE(approve);
    EXPECT_TRUE(practises);
    std::string clinicName;
    // Through the binding each clinic finds its own row under id 1, whatever its number in the
    // clinics registry. The same SQL therefore serves the hosted and the single-clinic database.
    db().QueryRow(c, "SELECT name FROM clinic WHERE id = 1").scan(clinicName);
    EXPECT_EQ(clinicName, "Asha Clinic");
    EXPECT_EQ(getSetting(c, db(), "brand.hospital_name"), "Asha Clinic");
    EXPECT_EQ(getSetting(c, db(), "schema.edition"), "saas");
    std::int64_t roles = 0;
    db().QueryRow(c, "SELECT COUNT(*) FROM roles WHERE key IS NOT NULL").scan(roles);
    // Counts only the roles that carry a key.
    EXPECT_EQ(roles, 6);
  });
}

TEST_F(RegistryTest, ANewHostedClinicStartsWithTheClinicEditionsSeed) {
  auto [clinic, owner] = Register(ctx, db(), "Asha Clinic", "", "asha@example.in", kHash);
  std::map<std::string, std::string> hostedSettings, offlineSettings;
  std::vector<std::string> hostedRoles, offlineRoles;
  bound(clinic, [&](const Ctx& c) {
    // An empty prefix matches every setting, so the comparison below covers the whole table and
    // not a chosen few.
    for (auto& [k, v] : settingsWithPrefix(c, db(), "")) hostedSettings[k] = v;
    // Ordering by id also holds both editions to the same order of creation, not just the same set
    // of roles.
    for (auto rows = db().Query(c, "SELECT key || '/' || base || '/' || name FROM roles ORDER BY id"); rows.next();)
      hostedRoles.push_back(rows.get<std::string>(0));
  });
  testing::TempDir dir;
  auto offline = sqlite::Open(ctx, dir.file("clinic.db"));
  // A newly migrated SQLite database is the reference. The expected seed is read from it instead
  // of being listed here, so a change to one edition's seed alone makes this test fail.
  sqlite::Migrate(ctx, *offline);
  for (auto& [k, v] : settingsWithPrefix(ctx, *offline, "")) offlineSettings[k] = v;
  for (auto rows = offline->Query(ctx, "SELECT key || '/' || base || '/' || name FROM roles ORDER BY id"); rows.next();)
    offlineRoles.push_back(rows.get<std::string>(0));

  EXPECT_EQ(hostedSettings["schema.edition"], "saas");
  EXPECT_EQ(offlineSettings["schema.edition"], "offline");
  EXPECT_EQ(hostedSettings["brand.hospital_name"], "Asha Clinic");  // set by the sign-up
  EXPECT_EQ(hostedSettings["branding.credit_line"], "Powered by Sorvantile · Halvorin");
  // These two keys must differ, as checked above, and are taken out of both maps. All that
  // remains, keys as well as values, must be equal, so an extra setting on either side fails too.
  for (auto* differs : {"schema.edition", "brand.hospital_name"}) {
    hostedSettings.erase(differs);
    offlineSettings.erase(differs);
  }
  EXPECT_EQ(hostedSettings, offlineSettings);
  EXPECT_EQ(hostedRoles, offlineRoles);
  // The same "Default" letterhead, under the new clinic's name.
  std::string letterhead;
  // The expected text puts the new clinic's name in both the heading and the footer.
  bound(clinic, [&](const Ctx& c) {
    db().QueryRow(c, "SELECT name || '/' || is_default || '/' || clinic_name || '/' || footer_text || '/' || paper "
                     "FROM letterheads")
        .scan(letterhead);
  });
  EXPECT_EQ(letterhead, "Default/1/Asha Clinic/Asha Clinic/A5");
  // An empty owner name gives the placeholder's.
  std::string name;
  bound(clinic, [&](const Ctx& c) { db().QueryRow(c, "SELECT name FROM staff WHERE id = ?", owner).scan(name); });
  EXPECT_EQ(name, "Clinic Owner");
}

TEST_F(RegistryTest, ANewHostedClinicStartsWithTheRateCardAndPackagesOfANewClinicDatabase) {
  auto [clinic, owner] = Register(ctx, db(), "Asha Clinic", "", "asha@example.in", kHash);
  std::vector<std::string> hostedCard;
  bound(clinic, [&](const Ctx& c) { hostedCard = startingCard(c, db()); });
  testing::TempDir dir;
  auto offline = sqlite::Open(ctx, dir.file("clinic.db"));
  sqlite::Migrate(ctx, *offline);
  auto offlineCard = startingCard(ctx, *offline);
  // The sum is 52 lines. Without this check two empty cards would compare equal and the test would
  // prove nothing.
  EXPECT_EQ(offlineCard.size(), 30u + 7 + 5 + 5 + 5);  // the items, then the four packages' pieces
  EXPECT_EQ(hostedCard, offlineCard);
  // The sum above counts pieces, so the number of packages is checked by itself. Only one clinic
  // exists here, so the total over all clinics is that clinic's own.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT code) FROM packages"), 4);
}

TEST_F(RegistryTest, ClinicsThatExistBeforeTheRateCardAreGivenItsStartingRows) {
  SV_NEED_POSTGRES(urls);
  // This test needs a database it can stop halfway through its migrations, so it makes its own and
  // does not use the fixture's.
  testing::PgDatabase fresh(urls, testing::userOf(urls.migration));
  auto mig = postgres::OpenForMigration(ctx, fresh.migrationURL());
  std::vector<MigrationFile> before;
  // Keeps folder entries and the migrations that sort before 0009. Comparing the paths as text
  // works because the numbers are padded to four digits: "migrations/0008..." sorts before
  // "migrations/0009", and "migrations/0009_..." sorts after it.
  for (const auto& f : migrations::Postgres())
    if (f.folder || f.path < "migrations/0009") before.push_back(f);
  Migrate(ctx, *mig, before, "migrations");
  std::vector<std::int64_t> clinics;
  // Two clinics, so that a migration which fills only one of them is caught. They are inserted
  // straight into the registry, without the seed that Register would give them.
  for (auto* name : {"A", "B"}) clinics.push_back(mig->InsertID(ctx, "INSERT INTO clinics (name) VALUES (?)", name));
  // Now the full set is run over the same database, and the remaining migrations meet clinics that
  // already exist.
  postgres::Migrate(ctx, *mig);

  // The checks below read the tables as the application's role, so the role gets its rights before
  // that connection is opened.
  postgres::GrantAppRole(ctx, *mig, testing::userOf(urls.app));

  testing::TempDir dir;
  auto offline = sqlite::Open(ctx, dir.file("clinic.db"));
  sqlite::Migrate(ctx, *offline);
  auto app = postgres::Open(ctx, fresh.appURL());
  for (auto clinic : clinics) {
    auto [c, release] = app->Bind(ctx, clinic);
    // Each clinic is compared with the SQLite reference on its own, and its number is printed to
    // show which one differs.
    EXPECT_EQ(startingCard(c, *app), startingCard(ctx, *offline)) << clinic;
    release();
  }
}

TEST_F(RegistryTest, ASignUpIsRefusedBeforeAnyClinicIsMade) {
  Register(ctx, db(), "First", "", "taken@example.in", kHash);
  // Taken after the first sign-up and compared at the end, so the test shows that none of the four
  // refusals left a clinic behind.
  auto clinics = count("SELECT COUNT(*) FROM clinics");
  // The name is blank only after trimming, and the address is usable, so the name is the only
  // reason to refuse.
  expectRefusal([&] { Register(ctx, db(), "   ", "", "a@example.in", kHash); }, ErrClinicNeedsName);
  expectRefusal([&] { Register(ctx, db(), "Second", "", "  ", kHash); }, ErrEmailNeeded);
  expectRefusal([&] { Register(ctx, db(), "Second", "", "no-at-sign", kHash); }, ErrEmailNeeded);
  // Differs from the registered address in blanks and capitals only, so the check must clean the
  // address before it looks for it.
  expectRefusal([&] { Register(ctx, db(), "Second", "", " Taken@Example.in ", kHash); }, ErrEmailTaken);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clinics"), clinics);
}

TEST_F(RegistryTest, ASignUpWhoseSeedFailsLeavesNothingBehind) {
  // The seed's settings now break a rule of the table.
  super().Exec(ctx, "ALTER TABLE settings ADD CONSTRAINT no_token_reset CHECK (key <> 'token.reset')");
  auto text = errorOf([&] { Register(ctx, db(), "Doomed", "", "doomed@example.in", kHash); });
  // rfind with position 0 asks whether the text starts with the prefix. What follows is the
  // database's own message, which the test leaves open.
  EXPECT_EQ(text.rfind("setting up the new clinic: ", 0), 0u) << text;
  // The registry table clinics and the clinic's own table clinic are both checked, as the sign-up
  // had to undo its work in each.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clinics"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clinic"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM logins"), 0);
  EXPECT_EQ(db().pool().stats().inUse, 0);  // the binding was released
}

TEST_F(RegistryTest, ASignUpThatFailsAfterItsOwnerWasMadeRemovesTheClinicAndTheOwner) {
  // Blocks just this address in the sign-in table. The clinic, its seed and its owner have been
  // written by the time this insert fails, so more must be undone than in the test above.
  super().Exec(ctx, "ALTER TABLE logins ADD CONSTRAINT no_doomed CHECK (email <> 'doomed@example.in')");
  auto text = errorOf([&] { Register(ctx, db(), "Doomed", "", "doomed@example.in", kHash); });
  EXPECT_EQ(text.rfind("registering the sign-in address: ", 0), 0u) << text;
  EXPECT_EQ(count("SELECT COUNT(*) FROM clinics"), 0);
  // Removing the registry row alone would not be enough: the owner and the seeded roles must go as
  // well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 0);
}

TEST_F(RegistryTest, TwoSignUpsRacingForOneAddressLeaveExactlyOneClinic) {
  constexpr int kRacers = 4;
  // Holds each thread until all four have arrived, so that the sign-ups overlap as closely as
  // possible.
  std::barrier start(kRacers);
  // Sized before the threads start. Each thread writes only its own element and the vector never
  // grows, so no lock is needed.
  std::vector<std::string> results(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i)
    racers.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        Register(ctx, db(), "Racer " + std::to_string(i), "", "race@example.in", kHash);
        results[i] = "won";
      } catch (const Error& e) {
        results[i] = e.what();
      }
    });
  // The results may be read only after every thread has been joined.
  for (auto& t : racers) t.join();
  EXPECT_EQ(std::count(results.begin(), results.end(), "won"), 1);
  for (auto& r : results) {
    if (r != "won") {
      // A loser may be stopped by the early check or later by the table's unique key. Both must
      // give the same refusal text.
      EXPECT_EQ(r, ErrEmailTaken.text);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM clinics"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM logins"), 1);
  // One owner in all: a loser that had already made its clinic and owner must have removed them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff"), 1);
}

TEST_F(RegistryTest, AnAddressTakenAfterTheCheckIsRefusedAtTheSignInAndTheClinicRemoved) {
  auto [first, owner] = Register(ctx, db(), "First", "", "first@example.in", kHash);
  // Another sign-up's login for the address, not yet committed: the check does not see it, and
  // the sign-in insert waits for it.
  auto other = db().reserve(ctx);
  // The transaction runs on a connection reserved for it, so that it stays open while Register
  // works through the pool from another thread.
  auto tx = other->Begin(ctx);
  // Uses the first clinic's real ids, so that the row is valid and only its address matters.
  tx.Exec(ctx, "INSERT INTO logins (email, clinic_id, staff_id) VALUES ('late@example.in', ?, ?)", first, owner);
  std::string result;
  // Needs its own thread, because Register blocks until the transaction is committed, and this
  // test is what commits it.
  std::thread signUp([&] {
    try {
      Register(ctx, db(), "Late", "", "late@example.in", kHash);
      result = "won";
    } catch (const Error& e) {
      result = e.what();
    }
  });
  // Commit once the sign-up waits on the address's key.
  for (int i = 0; i < 500; ++i) {
    // PostgreSQL lists a session waiting for a lock in pg_stat_activity. A single such session in
    // this database is taken as the sign-up having reached its insert.
    if (count("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'") > 0)
      break;
    // At most 500 rounds of 10 ms, about 5 seconds. The test then goes on in any case, so it
    // cannot hang here.
    std::this_thread::sleep_for(10ms);
  }
  // The commit makes the address taken for good, and the waiting insert then fails on the unique
  // key.
  tx.Commit(ctx);
  // The thread writes result, so it must be joined before the text is read.
  signUp.join();
  EXPECT_EQ(result, ErrEmailTaken.text);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clinics"), 1);
  // By the time its insert failed the late sign-up had made a clinic, which must be gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clinics WHERE name = 'Late'"), 0);
}

TEST_F(RegistryTest, LookupsFindOnlyActiveClinicsAndLiveCodes) {
  auto [a, ownerA] = Register(ctx, db(), "A", "", "a@example.in", kHash);
  auto [b, ownerB] = Register(ctx, db(), "B", "", "b@example.in", kHash);
  super().Exec(ctx, "INSERT INTO device_serials (serial, clinic_id) VALUES ('ZK-123', ?)", a);
  super().Exec(ctx, "INSERT INTO connect_keys (key_hash, clinic_id) VALUES ('key-a', ?)", a);
  super().Exec(ctx,
               "INSERT INTO connect_code_book (code_hash, clinic_id, expires_at) VALUES "
               "('live', ?, '2000-01-01 12:15:00'), ('old', ?, '2000-01-01 11:59:59')",
               a, a);
  // ClinicForReset is given no time, unlike the code and session lookups, so the expiry is set
  // from the database's own clock, an hour ahead.
  super().Exec(ctx,
               "INSERT INTO password_resets (token_hash, clinic_id, staff_id, email, expires_at) "
               "VALUES ('reset-b', ?, ?, 'b@example.in', CURRENT_TIMESTAMP + INTERVAL '1 hour')",
               b, ownerB);
  // The serial is trimmed and matched without regard to letter case: "  zk-123 " finds 'ZK-123'.
  EXPECT_EQ(ClinicForDevice(ctx, db(), "  zk-123 "), a);
  EXPECT_EQ(ClinicForConnectKey(ctx, db(), "key-a"), a);
  // A code, too, is judged by the server's clock, which wrote its expiry.
  const Time noon = *ParseSQLTime("2000-01-01 12:00:00");
  EXPECT_EQ(ClinicForConnectCode(ctx, db(), "live", noon), a);
  // Noon plus 15 minutes is exactly the stored expiry of 12:15:00, so a code is already dead at
  // that instant.
  EXPECT_TRUE(throwsKind([&] { ClinicForConnectCode(ctx, db(), "live", noon + std::chrono::minutes(15)); }, ErrNoRows));
  EXPECT_EQ(ClinicForReset(ctx, db(), "reset-b"), b);
  // A session is judged by the server's clock, which wrote its expiry, never the database's.
  super().Exec(ctx, "INSERT INTO sessions (clinic_id, token, staff_id, expires_at) VALUES (?, 'tok', ?, '2000-01-02 00:00:00')",
               a, ownerA);
  {
    // One second before the stored expiry of midnight, so the session still counts.
    auto live = BindSession(ctx, db(), "tok", *ParseSQLTime("2000-01-01 23:59:59"));
    // ASSERT ends the test here on failure, so the empty result is not dereferenced below.
    ASSERT_TRUE(live);
    EXPECT_EQ(ClinicFrom(live->first), a);
    std::string setting;
    // Reads the value from the connection itself, which shows that the binding reached the
    // database session and is not only kept in the context.
    db().QueryRow(live->first, "SELECT current_setting('sorvantile.clinic_id')").scan(setting);
    EXPECT_EQ(setting, std::to_string(a));
    // The binding holds a pooled connection until it is released. The check for zero in use
    // further down depends on this call.
    live->second();
  }
  // An expired or unknown session gives an empty result, where the other lookups throw ErrNoRows.
  EXPECT_FALSE(BindSession(ctx, db(), "tok", *ParseSQLTime("2000-01-02 00:00:01")));
  EXPECT_FALSE(BindSession(ctx, db(), "no-such-token", *ParseSQLTime("2000-01-01 23:59:59")));
  // Also shows that the two refused bindings kept no connection.
  EXPECT_EQ(db().pool().stats().inUse, 0);
  EXPECT_TRUE(throwsKind([&] { ClinicForConnectCode(ctx, db(), "old", noon); }, ErrNoRows));
  EXPECT_TRUE(throwsKind([&] { ClinicForConnectKey(ctx, db(), "KEY-A"); }, ErrNoRows));  // hashes are exact
  EXPECT_TRUE(throwsKind([&] { ClinicForLogin(ctx, db(), "nobody@example.in"); }, ErrNoRows));

  // The keys, codes and serials are left as they were, so the clinic's status alone explains why
  // the lookups that worked above now find nothing.
  super().Exec(ctx, "UPDATE clinics SET status = 'suspended' WHERE id = ?", a);
  super().Exec(ctx, "UPDATE clinics SET status = 'closed' WHERE id = ?", b);
  EXPECT_TRUE(throwsKind([&] { ClinicForLogin(ctx, db(), "a@example.in"); }, ErrNoRows));
  EXPECT_TRUE(throwsKind([&] { ClinicForDevice(ctx, db(), "ZK-123"); }, ErrNoRows));
  EXPECT_TRUE(throwsKind([&] { ClinicForConnectKey(ctx, db(), "key-a"); }, ErrNoRows));
  EXPECT_TRUE(throwsKind([&] { ClinicForConnectCode(ctx, db(), "live", noon); }, ErrNoRows));
  EXPECT_TRUE(throwsKind([&] { ClinicForReset(ctx, db(), "reset-b"); }, ErrNoRows));
  // The background loops still walk every clinic.
  EXPECT_EQ(ClinicIDs(ctx, db()), (std::vector<std::int64_t>{a, b}));
}

TEST_F(RegistryTest, AddingStaffKeepsTheSignInRegistryInStep) {
  auto [clinic, owner] = Register(ctx, db(), "A", "", "owner@example.in", kHash);
  bound(clinic, [&](const Ctx& c) {
    // The blanks and capitals test the cleaning of the name and address, and practises is set to
    // false to show that the role overrides it.
    NewStaff doctor{.name = "  Dr Meena ", .role = "doctor", .email = " Meena@Example.in", .speciality = "ENT",
                    .discountCapPercent = 5, .practises = false};
    auto id = AddStaff(c, db(), clinic, doctor);
    std::string name, email, password, pin;
    bool practises = false, mustChange = true;
    db().QueryRow(c, "SELECT name, email, password_hash, pin_hash, practises, must_change_pin FROM staff WHERE id = ?", id)
        .scan(name, email, password, pin, practises, mustChange);
    EXPECT_EQ(name, "Dr Meena");
    EXPECT_EQ(email, "meena@example.in");
    EXPECT_EQ(password, "");
    EXPECT_EQ(pin, "");
    EXPECT_TRUE(practises);  // a doctor practises, whatever was asked
    EXPECT_FALSE(mustChange);
    // Looked up with the unbound context, as at a sign-in, when the clinic is still unknown.
    EXPECT_EQ(ClinicForLogin(ctx, db(), "meena@example.in"), clinic);

    // The owner's address in other letters. It clashes in the registry as well as within this
    // clinic.
    NewStaff again{.name = "Other", .role = "nurse", .email = "OWNER@example.in"};
    expectRefusal([&] { AddStaff(c, db(), clinic, again); }, ErrEmailTaken);
    NewStaff none{.name = "Other", .role = "nurse", .email = "   "};
    expectRefusal([&] { AddStaff(c, db(), clinic, none); }, ErrEmailNeeded);
    std::int64_t staff = 0;
    db().QueryRow(c, "SELECT COUNT(*) FROM staff").scan(staff);
    // The owner and the doctor. Neither refused person left a staff row.
    EXPECT_EQ(staff, 2);
  });
}

TEST_F(RegistryTest, ChangingAnAddressMovesTheSignInOrLeavesBothAsTheyWere) {
  auto [clinic, owner] = Register(ctx, db(), "A", "", "owner@example.in", kHash);
  // A second clinic holds this address, so the refusal below shows that an address is unique
  // across all clinics.
  Register(ctx, db(), "B", "", "other@example.in", kHash);
  bound(clinic, [&](const Ctx& c) {
    auto emailOf = [&](std::int64_t id) {
      std::string e;
      db().QueryRow(c, "SELECT email FROM staff WHERE id = ?", id).scan(e);
      return e;
    };
    auto updatedAt = [&](std::int64_t id) {
      Time t;
      db().QueryRow(c, "SELECT updated_at FROM staff WHERE id = ?", id).scan(t);
      return t;
    };
    // The time of the last change reveals a write even when the stored address ends up the same.
    auto before = updatedAt(owner);
    ChangeStaffEmail(c, db(), clinic, owner, " OWNER@example.in ");  // the same address: nothing changes
    // The cleaned address equals the current one, so the row must not be written at all.
    EXPECT_EQ(updatedAt(owner), before);

    expectRefusal([&] { ChangeStaffEmail(c, db(), clinic, owner, "other@example.in"); }, ErrEmailTaken);
    EXPECT_EQ(emailOf(owner), "owner@example.in");

    ChangeStaffEmail(c, db(), clinic, owner, "New@Example.in");
    EXPECT_EQ(emailOf(owner), "new@example.in");
    EXPECT_EQ(ClinicForLogin(ctx, db(), "new@example.in"), clinic);
    // The old address is moved, not kept as a second way in: it finds no clinic any more.
    EXPECT_TRUE(throwsKind([&] { ClinicForLogin(ctx, db(), "owner@example.in"); }, ErrNoRows));

    // A person who had no sign-in yet gets one.
    auto nurse = db().InsertID(c, "INSERT INTO staff (name, role, pin_hash) VALUES ('Nurse', 'nurse', '')");
    ChangeStaffEmail(c, db(), clinic, nurse, "nurse@example.in");
    EXPECT_EQ(ClinicForLogin(ctx, db(), "nurse@example.in"), clinic);

    // When the sign-in registry refuses the new address, the staff row keeps the old one.
    super().Exec(ctx, "ALTER TABLE logins ADD CONSTRAINT no_blocked CHECK (email <> 'blocked@example.in')");
    auto text = errorOf([&] { ChangeStaffEmail(c, db(), clinic, owner, "blocked@example.in"); });
    EXPECT_EQ(text.rfind("changing the sign-in address: ", 0), 0u) << text;
    // The staff row and the sign-in change together or not at all. The address here is the one set
    // earlier in this test, not the one from the sign-up.
    EXPECT_EQ(emailOf(owner), "new@example.in");
  });
}

}  // namespace
}  // namespace sv::store
