// Bed-days, nursing days and day care: how a stay's days are counted (Kolkata time), and how they
// go onto its running bill on both databases, once each, whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ctx.hpp"
#include "modules/billing/billing.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/stay_charges.hpp"
#include "modules/wards/wards.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/in_kolkata.hpp"
#include "unit/wards/stays_fixture.hpp"

namespace sv::service {
namespace {

using sv::test::Backend;

// The parsed minute is dereferenced without a check, so every literal passed in must be a readable
// "YYYY-MM-DD HH:MM" in local time.
Time local(const char* minute) { return *localMinute(minute); }

// Needs no database: countDays works only from the times and options it is handed. The Kolkata
// zone matters because the midnights counted are local ones: 00:00 on 15 Jan there is 18:30 UTC on
// 14 Jan.
class Counting : public sv::test::InKolkata {};

TEST_F(Counting, DaysFollowTheMidnightsOrTheWholePeriodsAndTheShortStayRules) {
  struct Case {
    const char* name;
    // False counts the local midnights passed; true counts whole 24-hour periods from the minute
    // of admission.
    bool fullDays;
    const char* admitted;
    const char* upTo;
    // True when the patient is leaving. Only then do the short-stay rules and the last part-day of
    // 24-hour counting apply; before that the count holds finished days alone.
    bool final;
    bool dayCareItem;
    // The expected answer. When it is true no days are expected beside it, so a stay is charged as
    // day care or by days, not both.
    bool dayCare;
    // A key is the date for a night or a one-day stay, and the date with its starting minute for a
    // 24-hour period. The third list holds the moment whose bed is charged: the midnight that
    // closes a night, the end of a 24-hour period, or the admission itself for a one-day stay.
    std::vector<std::string> keys, labels, ats;  // ats empty: not checked
  };
  // The limits are exact. Under six hours with an item is day care, while 09:00 to 15:00 is six
  // hours and counts as one day. In 24-hour counting from 10:00, leaving at 16:00 on the third day
  // has a remainder of exactly six hours and adds nothing; 16:01 adds a third day, but only if the
  // patient is leaving. A ten-hour stay has no whole period, so it falls back to one day labelled
  // as a night.
  const Case cases[] = {
      {"before the first midnight", false, "2026-01-14 22:00", "2026-01-14 23:50", false, false, false, {}, {}, {}},
      {"after it", false, "2026-01-14 22:00", "2026-01-15 00:30", false, false, false,
       {"2026-01-14"}, {"night of 14 Jan"}, {"2026-01-15 00:00"}},
      {"admitted at midnight, a second before the next", false, "2026-01-14 00:00", "2026-01-14 23:59", false,
       false, false, {}, {}, {}},
      {"admitted at midnight, at the next", false, "2026-01-14 00:00", "2026-01-15 00:00", false, false, false,
       {"2026-01-14"}, {"night of 14 Jan"}, {}},
      {"two nights, leaving in the afternoon", false, "2026-01-14 22:00", "2026-01-16 15:00", true, true, false,
       {"2026-01-14", "2026-01-15"}, {"night of 14 Jan", "night of 15 Jan"}, {}},
      {"four hours with a day-care item", false, "2026-01-14 09:00", "2026-01-14 13:00", true, true, true, {}, {},
       {}},
      {"four hours without one", false, "2026-01-14 09:00", "2026-01-14 13:00", true, false, false,
       {"2026-01-14"}, {"night of 14 Jan"}, {"2026-01-14 09:00"}},
      {"exactly six hours", false, "2026-01-14 09:00", "2026-01-14 15:00", true, true, false, {"2026-01-14"},
       {"night of 14 Jan"}, {}},
      {"four hours, not leaving yet", false, "2026-01-14 09:00", "2026-01-14 13:00", false, true, false, {}, {}, {}},
      {"24 hours, to 16:00", true, "2026-01-14 10:00", "2026-01-16 16:00", true, true, false,
       {"2026-01-14 10:00", "2026-01-15 10:00"}, {"day from 14 Jan, 10:00 AM", "day from 15 Jan, 10:00 AM"},
       {"2026-01-15 10:00", "2026-01-16 10:00"}},
      {"24 hours, to 16:01", true, "2026-01-14 10:00", "2026-01-16 16:01", true, true, false,
       {"2026-01-14 10:00", "2026-01-15 10:00", "2026-01-16 10:00"},
       {"day from 14 Jan, 10:00 AM", "day from 15 Jan, 10:00 AM", "day from 16 Jan, 10:00 AM"}, {}},
      {"24 hours, to 16:01, not leaving", true, "2026-01-14 10:00", "2026-01-16 16:01", false, true, false,
       {"2026-01-14 10:00", "2026-01-15 10:00"}, {"day from 14 Jan, 10:00 AM", "day from 15 Jan, 10:00 AM"}, {}},
      {"24 hours, a stay of ten", true, "2026-01-14 10:00", "2026-01-14 20:00", true, true, false, {"2026-01-14"},
       {"night of 14 Jan"}, {"2026-01-14 10:00"}},
      {"24 hours, afternoon times", true, "2026-01-14 15:30", "2026-01-15 16:00", false, false, false,
       {"2026-01-14 15:30"}, {"day from 14 Jan, 3:30 PM"}, {"2026-01-15 15:30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Six hours is given to every case, so the rows differ only in their times, the way of
    // counting, whether the stay is ending and whether there is a day-care item.
    const auto got = countDays(local(c.admitted), local(c.upTo), c.final,
                               {.fullDays = c.fullDays, .dayCareHours = 6, .dayCareItem = c.dayCareItem});
    EXPECT_EQ(got.dayCare, c.dayCare);
    std::vector<std::string> keys, labels;
    for (const auto& d : got.days) {
      keys.push_back(d.key);
      labels.push_back(d.label());
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(labels, c.labels);
    // Bounded by both lists, so a wrong number of days fails on the keys above instead of reading
    // past the end. Rows with no moments skip the loop.
    for (std::size_t i = 0; i < c.ats.size() && i < got.days.size(); ++i)
      EXPECT_EQ(got.days[i].at, local(c.ats[i].c_str())) << i;
  }
  // The last part-day of 24-hour counting is charged at the bed held a second before leaving.
  const auto last = countDays(local("2026-01-14 10:00"), local("2026-01-16 16:01"), true, {.fullDays = true});
  // The third period began at 10:00 on 16 Jan and would end after the patient has gone, so its
  // moment is 16:00:59, when a bed was still held.
  EXPECT_EQ(last.days.back().at, local("2026-01-16 16:01") - std::chrono::seconds(1));
  // A key that cannot be read as a date comes back unchanged as its own label.
  EXPECT_EQ((DayCount{"not a day", {}}.label()), "not a day");
}

// Runs the real Admissions and Billing against each database. Tests set the clock, or write past
// times straight into the tables, then post and read back the stored rows. The starting ward has
// both a bed and a nursing item, so each night there makes two lines.
class Posting : public test::WardStays {
 protected:
  void SetUp() override {
    WardStays::SetUp();
    // A skip in the base set-up only returns from that function, so this one has to stop by itself
    // before it uses a database that may not have been made.
    if (IsSkipped()) return;
    // The two services need each other. Billing is built first because Admissions takes its
    // pointer, and is then told of the stays through WithStays once they exist.
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    stays = std::make_unique<Admissions>(*db,
                                         AdmissionsNeighbours{.hub = &hub,
                                                              .wards = wards.get(),
                                                              .billing = billing.get(),
                                                              .money = &money,
                                                              .records = &records},
                                         clock);
    billing->WithStays(*stays);
    // Prices are in paise: 150000 is ₹1,500 a day for the bed, and the nursing item's 50000 is
    // ₹500.
    bedItem = item("BED-GEN", "General bed", "bed", 150000);
    nursing = item("NUR-GEN", "Nursing", "bed", 50000);
    items(ward.id, bedItem, nursing);
  }

  // Returns the new id, which wards, settings and line requests use to name the item. The category
  // matters to the tests: it decides whether billing or the ward's own check accepts the item.
  std::int64_t item(const std::string& code, const std::string& name, const std::string& category,
                    std::int64_t paise) {
    return db->InsertID(bound, "INSERT INTO rate_items (code, name, category, rate_paise) VALUES (?, ?, ?, ?)", code,
                        name, category, paise);
  }
  void items(std::int64_t wardId, std::int64_t bedId, std::int64_t nursingId) {
    // Passing 0 for either id leaves the ward without that item, and the ward then posts no line
    // of that kind.
    db->Exec(bound, "UPDATE wards SET bed_item_id = ?, nursing_item_id = ? WHERE id = ?", store::orNull(bedId),
             store::orNull(nursingId), wardId);
  }
  // A stay in bed `bedIndex` since the local minute given, admitted by Dr Rao.
  std::int64_t stay(int bedIndex, const char* since) {
    // Admits in the ordinary way and then moves the stay into the past. The admission time and the
    // start of the bed history must be changed together: days are counted from the first, and the
    // bed for each day is found in the second.
    auto s = stays->Admit(bound, input(patient(), bed(bedIndex)), by);
    const auto utc = SQLTime(local(since));
    // The admitting person becomes the doctor instead of the one acting in the test, so that
    // charges() can show whose name the bed-day bills are raised in.
    db->Exec(bound, "UPDATE admissions SET admitted_at = ?, admitted_by = ? WHERE id = ?", utc, doctor, s.id);
    db->Exec(bound, "UPDATE stay_beds SET from_at = ? WHERE admission_id = ?", utc, s.id);
    return s.id;
  }
  // Moves the stay to another bed at the local minute given.
  void move(std::int64_t stayId, std::int64_t toBed, const char* at) {
    const auto utc = SQLTime(local(at));
    // The open bed row must be closed before the new one is added. The new row also has no end, so
    // in the other order this update would close it too. Both use the same instant, which leaves
    // neither a gap nor an overlap.
    db->Exec(bound, "UPDATE stay_beds SET to_at = ? WHERE admission_id = ? AND to_at IS NULL", utc, stayId);
    db->Exec(bound, "INSERT INTO stay_beds (admission_id, bed_id, from_at) VALUES (?, ?, ?)", stayId, toBed, utc);
    db->Exec(bound, "UPDATE admissions SET bed_id = ? WHERE id = ?", toBed, stayId);
  }
  // PostBedDays takes no time of its own, so this is how a test chooses which midnights have
  // passed.
  void at(const char* minute) { clock.set(local(minute)); }

  // The stay's posted charges as "day kind bed-label | line description | unit price | raised by",
  // one a line, by day and kind.
  std::string charges(std::int64_t stayId) {
    std::string out;
    // Starts from the charge rows and joins the bill loosely, so a charge with no bill line still
    // shows, with "-" and -1 in place of its description and price. Bill lines with no charge row,
    // such as visits, do not appear here.
    auto rows = db->Query(bound,
                          "SELECT c.day, c.kind, b.label, COALESCE(l.description, '-'), COALESCE(l.unit_price_paise, -1), "
                          "COALESCE(i.created_by, 0) FROM stay_charges c JOIN beds b ON b.id = c.bed_id "
                          "LEFT JOIN invoice_items l ON l.id = c.invoice_item_id "
                          "LEFT JOIN invoices i ON i.id = l.invoice_id WHERE c.admission_id = ? ORDER BY c.day, c.kind",
                          stayId);
    while (rows.next()) {
      std::string day, kind, label, description;
      std::int64_t price = 0, raisedBy = 0;
      rows.scan(day, kind, label, description, price, raisedBy);
      // The doctor's id is printed as a word so that expected text does not depend on ids. Any
      // other person shows as a number, and 0 means no bill was found.
      out += fmt::format("{} {} {} | {} | {} | {}\n", day, kind, label, description, price,
                         raisedBy == doctor ? "admitting" : std::to_string(raisedBy));
    }
    return out;
  }
  std::int64_t lines(std::int64_t stayId) {
    // Counts every line on the stay's bills, whether or not a charge row points to it. Used beside
    // charges(), it catches a bill line left behind without its charge. Cancelled bills are
    // counted too.
    return count("SELECT COUNT(*) FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id WHERE i.admission_id = " +
                 std::to_string(stayId));
  }

  // The stay's bill lines, `expr` of each joined by " / ", in the order they were made.
  std::string billLines(std::int64_t stayId, const std::string& expr) {
    std::string out;
    // The expression is pasted into the SQL, so it must be valid on both databases and give text.
    // It may use l for the bill line and i for the bill.
    auto rows = db->Query(bound,
                          "SELECT " + expr + " FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id "
                          "WHERE i.admission_id = ? ORDER BY l.id", stayId);
    while (rows.next()) {
      std::string one;
      rows.scan(one);
      out += (out.empty() ? "" : " / ") + one;
    }
    return out;
  }

  // Makes writing the stay's log line of `kind` fail from now on.
  void failLog(const std::string& kind) {
    // The kind becomes part of the trigger's name, so it must be a plain word. Having one name per
    // kind lets a test break several kinds at once.
    const auto name = "log_full_" + kind;
    if (GetParam() == Backend::SQLite) {
      // The failure comes from the database itself, in the middle of the work, so the tests show
      // what is really rolled back. Other kinds of log line still go through.
      db->Exec(bound, "CREATE TRIGGER " + name + " BEFORE INSERT ON stay_events WHEN NEW.kind = '" + kind +
                          "' BEGIN SELECT RAISE(ABORT, 'the log is full'); END");
      return;
    }
    // Postgres needs the function to exist before a trigger can call it. Both are made through the
    // fixture's super connection, not the one the service uses.
    hosted->super->Exec(ctx, "CREATE FUNCTION " + name + "() RETURNS trigger AS $$ BEGIN IF NEW.kind = '" + kind +
                                 "' THEN RAISE EXCEPTION 'the log is full'; END IF; RETURN NEW; END $$ "
                                 "LANGUAGE plpgsql");
    hosted->super->Exec(ctx, "CREATE TRIGGER " + name + " BEFORE INSERT ON stay_events FOR EACH ROW EXECUTE "
                             "FUNCTION " + name + "()");
  }
  std::int64_t package(const std::string& code, const char* kind, std::int64_t paise, std::int64_t days,
                       bool active = true) {
    // The included days are those a stay on this package is not charged for. The kind and the
    // active flag can be varied to make packages that a stay must refuse.
    return db->InsertID(bound,
                        "INSERT INTO packages (code, name, kind, price_paise, included_days, active) VALUES (?, ?, ?, "
                        "?, ?, ?)",
                        code, "Package " + code, kind, paise, days, active);
  }

  std::unique_ptr<Billing> billing;
  std::int64_t bedItem = 0, nursing = 0;
};

TEST_P(Posting, ANightIsPostedOnceItsMidnightHasPassedAndNeverTwice) {
  const auto s = stay(0, "2026-01-14 22:00");
  at("2026-01-14 23:50");
  // At 23:50 the first midnight is still ten minutes away, so the pass finds nothing to post.
  stays->PostBedDays(bound);
  EXPECT_EQ(charges(s), "");
  at("2026-01-15 00:30");
  stays->PostBedDays(bound);
  const std::string night =
      "2026-01-14 bed B1 | General bed · night of 14 Jan | 150000 | admitting\n"
      "2026-01-14 nursing B1 | Nursing · night of 14 Jan | 50000 | admitting\n";
  EXPECT_EQ(charges(s), night);
  // The clock has not moved, so the same night is counted again, but its lines are already there
  // and no more are added.
  stays->PostBedDays(bound);
  EXPECT_EQ(charges(s), night);
  EXPECT_EQ(lines(s), 2);
  // After a weekend off, each missed night once.
  at("2026-01-18 09:00");
  stays->PostBedDays(bound);
  // By 09:00 on 18 Jan four midnights have passed, closing the nights of 14, 15, 16 and 17 Jan.
  // Two lines each make 8, of which 2 were there already.
  EXPECT_EQ(lines(s), 8);
}

TEST_P(Posting, ANightIsChargedAtTheBedHeldAtItsMidnight) {
  const auto icu = wards->Save(bound, WardInput{.name = "ICU", .kind = "icu", .beds = {{.label = "I1"}, {.label = "I2"}}});
  // With no nursing item on this ward, a night in the ICU makes a single line, which tells it
  // apart from a night in the general ward.
  items(icu.id, item("BED-ICU", "ICU bed", "bed", 600000), 0);
  const auto evening = stay(0, "2026-01-14 10:00");
  // The two stays change beds on either side of the midnight that opens 15 Jan. The move at 20:00
  // comes before it, so the whole night is charged at the ICU bed. The move at 01:00 comes after
  // it, so the night stays with B2 and its nursing, although the patient is in the ICU when the
  // pass runs.
  move(evening, icu.beds[0].id, "2026-01-14 20:00");
  const auto night = stay(1, "2026-01-14 10:00");
  move(night, icu.beds[1].id, "2026-01-15 01:00");
  at("2026-01-15 02:00");
  stays->PostBedDays(bound);
  EXPECT_EQ(charges(evening), "2026-01-14 bed I1 | ICU bed · night of 14 Jan | 600000 | admitting\n");
  EXPECT_EQ(charges(night),
            "2026-01-14 bed B2 | General bed · night of 14 Jan | 150000 | admitting\n"
            "2026-01-14 nursing B2 | Nursing · night of 14 Jan | 50000 | admitting\n");
}

TEST_P(Posting, ARoomAboveFiveThousandADayCarriesGSTUnlessItIsIntensiveCare) {
  // The clinic is marked as registered for GST first, so a rate of zero below comes from the
  // room's price or kind.
  db->Exec(bound, "UPDATE clinic SET gst_registered = 1 WHERE id = 1");
  struct Case {
    const char* name;
    std::int64_t rate;
    const char* kind;
    bool intensive;
    // The expected unit price in paise after any tax is added, and the tax rate in hundredths of a
    // percent, so 500 is 5%.
    std::int64_t price, gstBp;
  };
  // The limit is strictly above 500000 paise. One paisa more gives 500001 × 1.05 = 525001.05,
  // stored as 525001. The intensive care rooms cost well over the limit and still carry no tax, by
  // the ward's kind or by its mark.
  const Case cases[] = {
      {"at 5,000", 500000, "general", false, 500000, 0},
      {"a paisa more", 500001, "general", false, 525001, 500},
      {"icu", 900000, "icu", false, 900000, 0},
      {"ccu", 900000, "ccu", false, 900000, 0},
      {"nicu", 900000, "nicu", false, 900000, 0},
      {"marked intensive care", 900000, "general", true, 900000, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    clock.advance(std::chrono::seconds(1));  // bill numbers follow the clock
    const auto w = wards->Save(bound, WardInput{.name = "W" + std::to_string(n), .kind = c.kind,
                                                 .beds = {{.label = "W" + std::to_string(n) + "-1"}}});
    // No nursing item, so each stay has exactly one charge and the queries below, which read a
    // single value, have one row to read.
    items(w.id, item("BED-" + std::to_string(n), "Room", "bed", c.rate), 0);
    // The mark is false for the icu, ccu and nicu rows, so those are let off by their kind alone.
    // The last row is a general ward let off by the mark alone.
    db->Exec(bound, "UPDATE wards SET intensive_care = ? WHERE id = ?", c.intensive, w.id);
    auto s = stays->Admit(bound, input(patient(), w.beds[0].id), by);
    db->Exec(bound, "UPDATE admissions SET admitted_at = ? WHERE id = ?", SQLTime(local("2026-01-14 10:00")), s.id);
    db->Exec(bound, "UPDATE stay_beds SET from_at = ? WHERE admission_id = ?", SQLTime(local("2026-01-14 10:00")),
             s.id);
    // The time is passed in, so the clock can move on by seconds between cases without changing
    // the days. One midnight lies between 10:00 on 14 Jan and 01:00 on 15 Jan.
    stays->postStay(bound, s.id, local("2026-01-15 01:00"), false);
    EXPECT_EQ(count("SELECT l.unit_price_paise FROM stay_charges c JOIN invoice_items l ON l.id = c.invoice_item_id "
                    "WHERE c.admission_id = " + std::to_string(s.id)),
              c.price);
    EXPECT_EQ(count("SELECT l.gst_rate_bp FROM stay_charges c JOIN invoice_items l ON l.id = c.invoice_item_id "
                    "WHERE c.admission_id = " + std::to_string(s.id)),
              c.gstBp);
  }
}

TEST_P(Posting, APackagesIncludedDaysPostAtNothingAndDaysPostedBeforeItStand) {
  const auto s = stay(0, "2026-01-14 10:00");
  items(ward.id, bedItem, 0);
  at("2026-01-15 01:00");
  stays->PostBedDays(bound);  // day 0, before the package
  const auto pkg = db->InsertID(
      bound, "INSERT INTO packages (code, name, kind, price_paise, included_days) VALUES ('STAY3', 'Three days', "
             "'stay', 2000000, 3)");
  // The package line is put on through billing directly, which needs the stay's patient and visit
  // ids.
  auto head = db->One(bound, q::charge_stay, s);
  billing->StayLine(bound, head.patientId, head.visitId, staff, {.packageId = pkg});
  at("2026-01-18 01:00");
  stays->PostBedDays(bound);
  // The three included days run from admission, not from when the package was put on. The night of
  // 14 Jan uses up the first, yet keeps the price it was posted at. Those of 15 and 16 Jan are
  // posted at 0, and 17 Jan is the fourth day, at the full rate again.
  EXPECT_EQ(charges(s),
            "2026-01-14 bed B1 | General bed · night of 14 Jan | 150000 | admitting\n"
            "2026-01-15 bed B1 | General bed · night of 15 Jan · in the package | 0 | admitting\n"
            "2026-01-16 bed B1 | General bed · night of 16 Jan · in the package | 0 | admitting\n"
            "2026-01-17 bed B1 | General bed · night of 17 Jan | 150000 | admitting\n");
}

TEST_P(Posting, ADayWhoseSecondLineIsRefusedPostsNothingAndTheNextPassPostsItWhole) {
  const auto s = stay(0, "2026-01-14 22:00");
  // Billing refuses an item of advice, so the nursing line fails after the bed line was made.
  db->Exec(bound, "UPDATE rate_items SET category = 'outside' WHERE id = ?", nursing);
  at("2026-01-15 00:30");
  const auto why = sv::test::refusal([&] { stays->PostBedDays(bound); });
  // The pass reports a failure by throwing, with the stay's id in front of the reason.
  EXPECT_NE(why.find(fmt::format("posting the bed-days of stay {}: ", s)), std::string::npos) << why;
  EXPECT_EQ(charges(s), "");
  // The bed line made before the refusal is gone as well: a day's lines are kept together or not
  // at all. A bed line left here would stand on the bill without its nursing line.
  EXPECT_EQ(lines(s), 0);
  db->Exec(bound, "UPDATE rate_items SET category = 'bed' WHERE id = ?", nursing);
  stays->PostBedDays(bound);
  EXPECT_EQ(lines(s), 2);
  // No charge row may be left without its bill line, since such a day would look posted but never
  // be billed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stay_charges WHERE invoice_item_id IS NULL"), 0);
}

TEST_P(Posting, OneStayThatFailsIsNamedAndTheOthersArePosted) {
  const auto broken = stay(0, "2026-01-14 22:00");
  const auto good = stay(1, "2026-01-14 22:00");
  const auto alsoBroken = stay(2, "2026-01-14 22:00");
  // Without a bed history there is no bed to charge the night at, so these two stays fail. The
  // good stay lies between them, which shows that the pass goes on after a failure.
  db->Exec(bound, "DELETE FROM stay_beds WHERE admission_id IN (?, ?)", broken, alsoBroken);
  at("2026-01-15 00:30");
  const auto why = sv::test::refusal([&] { stays->PostBedDays(bound); });
  // The failures are gathered and thrown together at the end, one line for each stay, in the order
  // the stays were admitted.
  EXPECT_EQ(why, fmt::format("posting the bed-days of stay {0}: stay {0} has no bed history\n"
                             "posting the bed-days of stay {1}: stay {1} has no bed history",
                             broken, alsoBroken));
  EXPECT_EQ(lines(good), 2);
}

TEST_P(Posting, PassesAtOnceChargeEachDayAndKindOnce) {
  const auto s = stay(0, "2026-01-14 22:00");
  at("2026-01-17 00:30");
  std::vector<std::thread> passes;
  std::vector<std::string> failures(4);
  for (int i = 0; i < 4; ++i)
    passes.emplace_back([&, i] {
      // Each thread works with a context of its own, and done() is called whether the pass worked
      // or threw.
      auto [c, done] = own();
      try {
        // Mixes the regular pass over all stays with the posting of this one stay as if it were
        // leaving, so the two ways in compete for the same nights. Leaving adds nothing here, as
        // the stay is far past the short-stay limit.
        if (i % 2) stays->PostBedDays(c);
        else stays->postStay(c, s, clock.now(), true);
      } catch (const std::exception& e) {
        // An exception that left the thread would end the whole program, so it is kept as text.
        // Each thread writes only its own element, and they are read after the joins, so no lock
        // is needed.
        failures[i] = e.what();
      }
      done();
    });
  for (auto& p : passes) p.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // The midnights of 15, 16 and 17 Jan have passed: three nights, each with a bed and a nursing
  // line, make 6 however the threads interleave.
  EXPECT_EQ(lines(s), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stay_charges WHERE invoice_item_id IS NOT NULL"), 6);
}

TEST_P(Posting, AWardWithNeitherItemPostsNothingAndTheDayIsCountedAgain) {
  const auto s = stay(0, "2026-01-14 22:00");
  // With nothing to charge, the pass must leave no charge row behind. If it marked the night as
  // done, the item added later could not be charged for it.
  items(ward.id, 0, 0);
  at("2026-01-15 00:30");
  stays->PostBedDays(bound);
  EXPECT_EQ(charges(s), "");
  items(ward.id, bedItem, 0);
  stays->PostBedDays(bound);
  EXPECT_EQ(charges(s), "2026-01-14 bed B1 | General bed · night of 14 Jan | 150000 | admitting\n");
}

TEST_P(Posting, AShortStayIsChargedDayCareAtDischargeOrElseOneDay) {
  const auto care = item("DAYCARE", "Day care", "procedure", 80000);
  const auto withItem = stay(0, "2026-01-14 09:00");
  const auto without = stay(1, "2026-01-14 09:00");
  // The setting holds the rate item's id as text. Both stays last four hours, from 09:00 to 13:00,
  // so only this setting decides between day care and a day.
  db->Exec(bound, "INSERT INTO settings (key, value) VALUES ('stay.day_care_item', ?)", std::to_string(care));
  at("2026-01-14 13:00");
  stays->FitToGo(bound, withItem, "", by);
  // Nothing is posted by hand for this stay: the discharge itself puts the day-care line on the
  // bill.
  stays->Discharge(bound, withItem, {.kind = "home"}, by);
  EXPECT_EQ(charges(withItem), "2026-01-14 day_care B1 | Day care · day care | 80000 | admitting\n");
  // A value of 0 means there is no day-care item, so the same four hours are charged as one
  // ordinary day with both its lines.
  db->Exec(bound, "UPDATE settings SET value = '0' WHERE key = 'stay.day_care_item'");
  stays->postStay(bound, without, clock.now(), true);
  EXPECT_EQ(charges(without),
            "2026-01-14 bed B2 | General bed · night of 14 Jan | 150000 | admitting\n"
            "2026-01-14 nursing B2 | Nursing · night of 14 Jan | 50000 | admitting\n");
}

TEST_P(Posting, AVisitIsChargedAtTheDoctorsFeeOrTheItemsPriceWithItsLogLine) {
  const auto s = stay(0, "2026-01-14 10:00");
  const auto desk = db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Meena', 'receptionist', '')");
  // The setting that names the visit item has not been made yet, and that is refused with a
  // message saying what to set up.
  EXPECT_EQ(sv::test::refusal([&] { stays->AddVisit(bound, s, doctor, by); }, &ErrNoVisitItem),
            "set the doctor's visit charge on the wards' Charges first");
  const auto visit = item("IPV", "Doctor's visit", "consultation", 40000);
  db->Exec(bound, "INSERT INTO settings (key, value) VALUES ('stay.visit_item', ?)", std::to_string(visit));
  EXPECT_EQ(sv::test::refusal([&] { stays->AddVisit(bound, s, desk, by); }, &ErrNotClinician),
            "the doctor in charge must be someone who sees patients");
  EXPECT_EQ(lines(s), 0);
  const auto before = heard->all().size();
  // The doctor has no fee of their own at this point, so the visit takes the item's 40000. Once a
  // fee of 70000 is set, the next visit uses that, and the line already on the bill keeps its
  // price.
  auto view = stays->AddVisit(bound, s, doctor, by);
  db->Exec(bound, "UPDATE staff SET ip_visit_paise = 70000 WHERE id = ?", doctor);
  clock.advance(std::chrono::seconds(1));
  view = stays->AddVisit(bound, s, doctor, by);
  const auto sid = std::to_string(s);
  EXPECT_EQ(billLines(s, "l.description || ' ' || l.unit_price_paise || ' ' || l.doctor_id"),
            fmt::format("Doctor's visit · Dr Rao 40000 {0} / Doctor's visit · Dr Rao 70000 {0}", doctor));
  EXPECT_EQ(count("SELECT COUNT(*) FROM stay_events WHERE kind = 'visit' AND text = 'Visit — Dr Rao' AND "
                  "admission_id = " + sid),
            2);
  // Kept in a variable so that both iterators below belong to the same list. Only what was
  // published after `before` is counted.
  const auto kinds = heard->all();
  EXPECT_EQ(std::count(kinds.begin() + before, kinds.end(), "charged"), 2);
  EXPECT_EQ(view.id, s);
}

TEST_P(Posting, WardChargesAreRateCardItemsAtTheirPriceCheckedBeforeAnyIsPosted) {
  const auto s = stay(0, "2026-01-14 10:00");
  const auto dressing = item("DRS", "Dressing", "procedure", 30000);
  const auto oxygen = item("O2", "Oxygen", "consumable", 20000);
  const auto old = item("OLD", "Old item", "procedure", 10000);
  db->Exec(bound, "UPDATE rate_items SET active = 0 WHERE id = ?", old);
  const auto pkg = db->InsertID(bound, "INSERT INTO packages (code, name, kind) VALUES ('P1', 'Stay', 'stay')");
  EXPECT_EQ(sv::test::refusal([&] { stays->AddCharges(bound, s, {}, by); }, &ErrNothingToCharge),
            "choose what to charge");
  struct Case {
    const char* name;
    // Sent as the second of two lines, behind a good one. The bill must still be empty afterwards,
    // which shows that all lines are checked before the first is posted.
    LineRequest bad;
  };
  // A ward charge may name only an active rate-card item that is not a bed. A medicine, package,
  // doctor or discount beside it is refused, and so is a line with a free description and price
  // but no item.
  const Case cases[] = {
      {"a medicine", {.rateItemId = dressing, .medicineId = 1}},
      {"a package", {.packageId = pkg}},
      {"a doctor", {.rateItemId = dressing, .doctorId = doctor}},
      {"a discount", {.rateItemId = dressing, .discountPaise = Paise(100)}},
      {"a bed", {.rateItemId = bedItem}},
      {"an inactive item", {.rateItemId = old}},
      {"an unknown item", {.rateItemId = 999999}},
      {"no item", {.description = "Something", .unitPricePaise = Paise(100)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sv::test::refusal([&] { stays->AddCharges(bound, s, {{.rateItemId = dressing}, c.bad}, by); },
                                &ErrWardChargeOnly),
              ErrWardChargeOnly.text);
    EXPECT_EQ(lines(s), 0);
  }
  // A program-set price, room mark and note from outside are cleared.
  stays->AddCharges(bound, s,
                    {{.rateItemId = dressing, .qty = 2, .ratePaise = Paise(1), .roomGST = true, .note = "free"}}, by);
  // Billing refuses the second of three: the first stays on the bill.
  clock.advance(std::chrono::seconds(1));
  // A quantity of -1 gets past the ward's own check and is refused only by billing, once posting
  // has begun. The oxygen line is already kept by then, and the dressing after the refused line is
  // not reached.
  EXPECT_FALSE(sv::test::refusal([&] {
                 stays->AddCharges(bound, s, {{.rateItemId = oxygen}, {.rateItemId = dressing, .qty = -1},
                                             {.rateItemId = dressing}}, by);
               }).empty());
  // Two dressings at the rate card's 30000 come to 60000, so the price of 1 paisa sent with the
  // request had no effect.
  EXPECT_EQ(billLines(s, "l.description || ' ' || l.qty || ' ' || l.amount_paise"),
            "Dressing 2 60000 / Oxygen 1 20000");
}

TEST_P(Posting, AVisitOrChargeOnAnEndedOrUnknownStayIsRefused) {
  const auto s = stay(0, "2026-01-14 10:00");
  // A cancelled stay counts as ended for charges and visits alike.
  db->Exec(bound, "UPDATE admissions SET cancelled_at = CURRENT_TIMESTAMP WHERE id = ?", s);
  const auto dressing = item("DRS", "Dressing", "procedure", 30000);
  EXPECT_EQ(sv::test::refusal([&] { stays->AddCharges(bound, s, {{.rateItemId = dressing}}, by); }, &ErrStayEnded),
            ErrStayEnded.text);
  EXPECT_EQ(sv::test::refusal([&] { stays->AddVisit(bound, s, doctor, by); }, &ErrStayEnded), ErrStayEnded.text);
  // No stay has this id. The expected error is the second argument, so the returned text is not
  // compared.
  sv::test::refusal([&] { stays->AddVisit(bound, s + 100, doctor, by); }, &ErrNotFound);
  EXPECT_EQ(lines(s), 0);
}

TEST_P(Posting, AnEstimateIsSetWithItsNoteAndLogLine) {
  const auto s = stay(0, "2026-01-14 10:00");
  const auto sid = std::to_string(s);
  EXPECT_EQ(sv::test::refusal([&] { stays->SetEstimate(bound, s, Paise(-1), "", by); }, &ErrEstimate),
            "an estimate is an amount in rupees");
  const auto before = heard->all().size();
  // 12000000 paise is ₹1,20,000.00, which the log line writes with Indian digit grouping. The
  // spaces around the note are trimmed before it is stored.
  auto view = stays->SetEstimate(bound, s, Paise(12000000), " ICU likely ", by);
  EXPECT_EQ(view.estimatePaise, Paise(12000000));
  EXPECT_EQ(static_cast<const std::string&>(view.estimateNote), "ICU likely");
  // Zero is a valid estimate, unlike a negative one. A note of spaces counts as none, so its log
  // line ends at the amount with no separator.
  view = stays->SetEstimate(bound, s, Paise(0), "   ", by);
  EXPECT_EQ(view.estimatePaise, Paise(0));
  // The expression gives a dash for every bill line, so an empty result means that an estimate
  // puts nothing on the bill.
  EXPECT_EQ(billLines(s, "'-'"), "");
  std::string texts;
  auto rows = db->Query(bound, "SELECT text FROM stay_events WHERE kind = 'estimate' AND admission_id = ? ORDER BY id", s);
  while (rows.next()) {
    std::string t;
    rows.scan(t);
    texts += t + "\n";
  }
  EXPECT_EQ(texts, "Estimate ₹1,20,000.00 · ICU likely\nEstimate ₹0.00\n");
  const auto kinds = heard->all();
  EXPECT_EQ(std::vector<std::string>(kinds.begin() + before, kinds.end()),
            (std::vector<std::string>{"estimate", "estimate"}));
  db->Exec(bound, "UPDATE admissions SET cancelled_at = CURRENT_TIMESTAMP WHERE id = ?", s);
  sv::test::refusal([&] { stays->SetEstimate(bound, s, Paise(100), "", by); }, &ErrStayEnded);
}

TEST_P(Posting, AStayIsPutOnOneStayPackageOfTheRateCard) {
  const auto s = stay(0, "2026-01-14 10:00");
  const auto sid = std::to_string(s);
  const auto three = package("STAY3", "stay", 2000000, 3);
  struct Case {
    const char* name;
    std::int64_t packageId;
  };
  // The list mixes real packages of the wrong kind or state with ids that match none. All get the
  // same refusal, and nothing reaches the bill.
  const Case refused[] = {
      {"a health check", package("HC", "health_check", 300000, 0)},
      {"an inactive stay package", package("OLD", "stay", 100000, 1, false)},
      {"an unknown one", 999999},
      {"none", 0},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sv::test::refusal([&] { stays->SetPackage(bound, s, c.packageId, by); }, &ErrNotStayPackage),
              "choose a package for a stay from the rate card");
    EXPECT_EQ(lines(s), 0);
  }
  const auto before = heard->all().size();
  auto view = stays->SetPackage(bound, s, three, by);
  ASSERT_TRUE(view.package.has_value());
  EXPECT_EQ(view.package->name, "Package STAY3");
  EXPECT_EQ(view.package->pricePaise, Paise(2000000));
  EXPECT_EQ(view.package->includedDays, 3);
  // The package's bill is raised by the person who put the stay on it, whereas bed-days are raised
  // in the admitting person's name.
  EXPECT_EQ(billLines(s, "l.description || ' ' || l.amount_paise || ' ' || i.created_by"),
            fmt::format("Package STAY3 2000000 {}", staff));
  EXPECT_EQ(count("SELECT COUNT(*) FROM stay_events WHERE kind = 'package' AND text = 'On the package · Package STAY3' "
                  "AND by_staff = " + std::to_string(staff) + " AND admission_id = " + sid),
            1);
  const auto kinds = heard->all();
  EXPECT_EQ(std::count(kinds.begin() + before, kinds.end(), "charged"), 1);

  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(sv::test::refusal([&] { stays->SetPackage(bound, s, three, by); }, &ErrOnPackage),
            "this stay is already on a package");
  EXPECT_EQ(lines(s), 1);
  // Its bill cancelled, the stay has no package and may be put on one again.
  db->Exec(bound, "UPDATE invoices SET status = 'cancelled' WHERE admission_id = ?", s);
  view = stays->SetPackage(bound, s, three, by);
  ASSERT_TRUE(view.package.has_value());

  db->Exec(bound, "UPDATE admissions SET discharged_at = CURRENT_TIMESTAMP WHERE id = ?", s);
  // The second package's bill is cancelled too, so being on a package already cannot be the reason
  // for the refusal: only the discharge can.
  db->Exec(bound, "UPDATE invoices SET status = 'cancelled' WHERE admission_id = ?", s);
  EXPECT_EQ(sv::test::refusal([&] { stays->SetPackage(bound, s, three, by); }, &ErrStayEnded), ErrStayEnded.text);
  sv::test::refusal([&] { stays->SetPackage(bound, s + 100, three, by); }, &ErrNotFound);
}

TEST_P(Posting, DesksChoosingAPackageAtOnceChargeOne) {
  const auto s = stay(0, "2026-01-14 10:00");
  const auto pkg = package("STAY3", "stay", 2000000, 3);
  std::vector<std::thread> desks;
  std::vector<std::string> outcomes(4);
  for (int i = 0; i < 4; ++i)
    desks.emplace_back([&, i] {
      auto [c, done] = own();
      try {
        stays->SetPackage(c, s, pkg, by);
        outcomes[i] = "on";
      } catch (const std::exception& e) {
        // Any other failure, such as a database lock, is kept here as well and would make the
        // comparison below fail.
        outcomes[i] = e.what();
      }
      done();
    });
  for (auto& d : desks) d.join();
  // Which desk wins depends on timing, so the outcomes are sorted before comparing. "on" comes
  // before the refusals, which begin with "this".
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"on", std::string(ErrOnPackage.text), std::string(ErrOnPackage.text),
                                                std::string(ErrOnPackage.text)}));
  EXPECT_EQ(lines(s), 1);
}

TEST_P(Posting, AnAdmissionOnAPackageIsChargedItAndTakesItsPriceAsTheEstimate) {
  const auto pkg = package("STAY3", "stay", 2000000, 3);
  auto in = input(patient(), bed(0));
  in.packageId = package("HC", "health_check", 300000, 0);
  EXPECT_EQ(sv::test::refusal([&] { stays->Admit(bound, in, by); }, &ErrNotStayPackage), ErrNotStayPackage.text);
  // The package is checked before anything is stored, so a wrong one leaves no stay behind and the
  // same patient and bed can be used again below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM admissions"), 0);
  in.packageId = pkg;
  auto s = stays->Admit(bound, in, by);
  EXPECT_EQ(s.estimatePaise, Paise(2000000)) << "no estimate given: the package's price";
  ASSERT_TRUE(s.package.has_value());
  EXPECT_EQ(s.package->id, pkg);
  EXPECT_EQ(billLines(s.id, "l.description || ' ' || l.amount_paise"), "Package STAY3 2000000");
}

TEST_P(Posting, AnAdmissionsPackageThatCannotBeChargedLeavesTheStayAdmittedAndSaysSo) {
  auto in = input(patient(), bed(0));
  in.packageId = package("STAY3", "stay", 2000000, 3);
  failLog("package");
  // Caught by hand because both the status and the text matter. If Admit returned normally, the
  // ADD_FAILURE line would report it.
  try {
    stays->Admit(bound, in, by);
    ADD_FAILURE() << "the failed charge was not told";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_STREQ(e.what(),
                 "IP-2026-0001 is admitted, but its package is not on the bill yet — put it on from the stay");
  }
  // The admission is kept separately from the package charge, so the stay and the estimate taken
  // from the package's price remain although the bill line was undone.
  EXPECT_EQ(count("SELECT estimate_paise FROM admissions WHERE number = 'IP-2026-0001'"), 2000000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items"), 0) << "no package line without its log line";
  EXPECT_EQ(heard->all(), std::vector<std::string>{"admitted"});
  // Sending the same admission again is refused, so trying once more cannot make a second stay.
  // The package has to be put on from the stay, as the message says.
  EXPECT_EQ(sv::test::refusal([&] { stays->Admit(bound, in, by); }, &ErrInBed), ErrInBed.text);
}

TEST_P(Posting, AVisitOrPackageWhoseLogLineFailsLeavesNothingOnTheBill) {
  const auto s = stay(0, "2026-01-14 10:00");
  const auto visit = item("IPV", "Doctor's visit", "consultation", 40000);
  db->Exec(bound, "INSERT INTO settings (key, value) VALUES ('stay.visit_item', ?)", std::to_string(visit));
  const auto pkg = package("STAY3", "stay", 2000000, 3);
  const struct {
    const char* kind;
    std::function<void()> act;
  } cases[] = {
      {"visit", [&] { stays->AddVisit(bound, s, doctor, by); }},
      {"package", [&] { stays->SetPackage(bound, s, pkg, by); }},
  };
  // Both triggers are in place before either action runs. Each action therefore fails at its log
  // line, after the work on the bill it goes with.
  failLog("visit");
  failLog("package");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto before = heard->all().size();
    const auto why = sv::test::refusal(c.act);
    EXPECT_NE(why.find("the log is full"), std::string::npos) << why;
    // The line, the bill opened to hold it and the event sent to listeners all depend on the log
    // line being written. If only the line were undone, an empty bill would be left behind.
    EXPECT_EQ(lines(s), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0) << "no bill opened for it either";
    EXPECT_EQ(heard->all().size(), before) << "nothing published";
  }
}

// Runs every Posting test once on each database. The Counting test is not part of this, as it uses
// none.
INSTANTIATE_TEST_SUITE_P(Databases, Posting, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
