// Payout terms as pure rules: the version in force on a day, the line that pays for a billed
// line (item lines before kind lines, salaried and "none" paying nothing), the local day a
// line's money counted, and the terms in words.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "modules/reports/payouts.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/in_kolkata.hpp"

namespace sv::service {
namespace {

PayoutRuleLine kindLine(std::string kind, std::string pays, std::int64_t bp = 0, std::int64_t fixed = 0) {
  PayoutRuleLine l;
  l.category = std::move(kind);
  l.kind = std::move(pays);
  l.shareBp = bp;
  l.fixedPaise = Paise(fixed);
  return l;
}

PayoutRuleLine itemLine(std::int64_t item, std::string pays, std::int64_t bp = 0, std::int64_t fixed = 0) {
  auto l = kindLine("", std::move(pays), bp, fixed);
  l.rateItemId = item;
  return l;
}

PayoutRule version(std::int64_t id, std::string startsOn, std::vector<PayoutRuleLine> lines = {}) {
  PayoutRule v;
  v.id = id;
  v.startsOn = std::move(startsOn);
  v.lines = std::move(lines);
  v.set = true;
  return v;
}

TEST(PayoutEffective, TheLastVersionStartedByTheDay) {
  // Two versions on 1 June: the later-saved one (listed later) is in force.
  const std::vector<PayoutRule> versions = {version(1, "2025-04-01"), version(2, "2025-06-01"),
                                            version(3, "2025-06-01"), version(4, "2025-07-15")};
  struct Case {
    const char* day;
    std::int64_t id;  // 0: none in force
  };
  for (auto c : {Case{"2025-03-31", 0}, Case{"2025-04-01", 1}, Case{"2025-05-31", 1}, Case{"2025-06-01", 3},
                 Case{"2025-07-14", 3}, Case{"2025-07-15", 4}, Case{"2026-01-01", 4}}) {
    const auto* v = effective(versions, c.day);
    EXPECT_EQ(v ? v->id : 0, c.id) << c.day;
  }
  EXPECT_EQ(effective({}, "2025-06-01"), nullptr);
}

TEST(PayoutRuleFor, ItemLineBeatsItsKindWhereverItStands) {
  const auto before = version(1, "2025-01-01", {itemLine(42, "fixed", 0, 50000), kindLine("procedure", "share", 5000)});
  const auto after = version(2, "2025-01-01", {kindLine("procedure", "share", 5000), itemLine(42, "fixed", 0, 50000)});
  for (const auto* v : {&before, &after}) {
    const auto* line = ruleFor(v, {"procedure", 42, {}});
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->kind, "fixed") << v->id;
    // Another procedure falls to the kind line.
    const auto* other = ruleFor(v, {"procedure", 7, {}});
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->kind, "share") << v->id;
  }
}

TEST(PayoutRuleFor, EachBillCategoryToItsLine) {
  const auto v = version(1, "2025-01-01",
                         {kindLine("consultation", "share", 7000), kindLine("procedure", "share", 5000),
                          kindLine("lab", "share", 1000), kindLine("medicine", "share", 200),
                          kindLine("radiology", "share", 3000), itemLine(9, "fixed", 0, 10000)});
  struct Case {
    const char* category;
    std::optional<std::int64_t> item;
    std::int64_t bp;  // the paying line's share; -1: no line; -2: the item line
  };
  for (auto c : {Case{"consultation", 1, 7000}, Case{"procedure", 1, 5000}, Case{"emergency", 1, 5000},
                 Case{"lab", 1, 1000}, Case{"medicine", 1, 200}, Case{"consumable", std::nullopt, 200},
                 Case{"radiology", 1, 3000}, Case{"registration", 1, -1}, Case{"bed", std::nullopt, -1},
                 Case{"outside", 1, -1}, Case{"", std::nullopt, -1}, Case{"registration", 9, -2}}) {
    const auto* line = ruleFor(&v, {c.category, c.item, {}});
    const std::int64_t got = !line ? -1 : line->rateItemId ? -2 : line->shareBp;
    EXPECT_EQ(got, c.bp) << c.category;
  }
}

TEST(PayoutRuleFor, SalariedOrNoVersionPaysNothing) {
  auto v = version(1, "2025-01-01", {kindLine("consultation", "share", 7000), itemLine(3, "fixed", 0, 100)});
  v.salaried = true;
  EXPECT_EQ(ruleFor(&v, {"consultation", 3, {}}), nullptr);
  EXPECT_EQ(ruleFor(nullptr, {"consultation", 3, {}}), nullptr);
}

class PayoutApplies : public test::InKolkata {};

TEST_F(PayoutApplies, TheVersionOfTheLocalDayAndItsPayingLine) {
  auto salaried = version(2, "2025-06-01", {kindLine("consultation", "share", 9000)});
  salaried.salaried = true;
  const std::vector<PayoutRule> versions = {
      version(1, "2025-05-01", {kindLine("consultation", "share", 7000), kindLine("lab", "none")}), salaried,
      version(3, "2025-07-01", {kindLine("consultation", "fixed", 0, 20000)})};
  struct Case {
    const char* utc;  // the stored moment the money counted
    const char* category;
    std::int64_t version;  // 0: none in force
    const char* pays;      // the paying line's kind; "" for no line
  };
  for (auto c : {
           Case{"2025-04-30 06:00:00", "consultation", 0, ""},
           Case{"2025-05-10 06:00:00", "consultation", 1, "share"},
           Case{"2025-05-10 06:00:00", "lab", 1, ""},  // a "none" line is no line
           Case{"2025-05-10 06:00:00", "registration", 1, ""},
           // 31 May 18:29 UTC is still 23:59 in Kolkata; a minute later it is 1 June, salaried.
           Case{"2025-05-31 18:29:00", "consultation", 1, "share"},
           Case{"2025-05-31 18:30:00", "consultation", 2, ""},
           Case{"2025-07-01 06:00:00", "consultation", 3, "fixed"},
       }) {
    const auto m = applies(versions, {c.category, std::nullopt, test::at(c.utc)});
    EXPECT_EQ(m.version ? m.version->id : 0, c.version) << c.utc << " " << c.category;
    EXPECT_EQ(m.line ? m.line->kind : "", c.pays) << c.utc << " " << c.category;
  }
}

TEST(PayoutBasisText, TermsInWords) {
  auto shared = version(1, "2025-01-01");
  auto clinic = shared;
  clinic.discounts = "clinic";
  struct Case {
    const PayoutRule* v;
    std::optional<PayoutRuleLine> line;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {&shared, kindLine("procedure", "fixed", 0, 50000), "₹500.00 each"},
           {&clinic, kindLine("procedure", "fixed", 0, 123456789), "₹12,34,567.89 each"},
           {&shared, kindLine("consultation", "share", 7000), "70%"},
           {&clinic, kindLine("consultation", "share", 7000), "70% of the full price"},
           {&shared, kindLine("lab", "share", 1250), "12.5%"},
           {&shared, kindLine("lab", "share", 5), "0.05%"},
           {&shared, kindLine("lab", "share", 10000), "100%"},
           {&clinic, kindLine("lab", "none", 5000), "nothing"},
           {&shared, std::nullopt, "nothing"},
       })
    EXPECT_EQ(basisText(*c.v, c.line ? &*c.line : nullptr), c.text);
}

PayoutEarning earning(std::int64_t qty, std::int64_t gross, std::int64_t amount, std::int64_t money) {
  PayoutEarning e;
  e.qty = qty;
  e.gross = Paise(gross);
  e.amount = Paise(amount);
  e.money = Paise(money);
  e.refund = money < 0;
  return e;
}

TEST(PayoutShare, ExactPaiseTruncatedTowardZero) {
  auto shared = version(1, "2025-01-01");
  auto clinic = shared;
  clinic.discounts = "clinic";
  struct Case {
    const PayoutRule* v;
    PayoutRuleLine line;
    PayoutEarning e;
    std::int64_t paise;
  };
  for (const auto& c : std::vector<Case>{
           // 70% of 333 is 233.1: 233, and its refund -233, never -234.
           {&shared, kindLine("consultation", "share", 7000), earning(1, 333, 333, 333), 233},
           {&shared, kindLine("consultation", "share", 7000), earning(1, 333, 333, -333), -233},
           // Gross 1000 sold for 800: of the full price 500, of what was paid 400.
           {&clinic, kindLine("procedure", "share", 5000), earning(1, 1000, 800, 800), 500},
           {&shared, kindLine("procedure", "share", 5000), earning(1, 1000, 800, 800), 400},
           // Half of the discounted line refunded takes back half of the full-price share.
           {&clinic, kindLine("procedure", "share", 5000), earning(1, 1000, 800, -400), -250},
           // A fixed fee per unit, in the proportion collected.
           {&shared, kindLine("procedure", "fixed", 0, 10000), earning(2, 60000, 60000, 60000), 20000},
           {&shared, kindLine("procedure", "fixed", 0, 10000), earning(2, 60000, 60000, -30000), -10000},
           {&shared, kindLine("procedure", "fixed", 0, 10000), earning(3, 1000, 1000, 333), 9990},
           // Nothing sold, nothing earned, whatever the terms; "none" pays nothing.
           {&shared, kindLine("procedure", "fixed", 0, 10000), earning(1, 500, 0, 0), 0},
           {&clinic, kindLine("procedure", "share", 5000), earning(1, 500, 0, 0), 0},
           {&shared, kindLine("lab", "none"), earning(1, 500, 500, 500), 0},
           // 11 of 15 paise refunded on a fee of 300 takes back exactly 220 (a double's ratio gives 219),
           // and 8 of 28 of a 45-paise line at 70% of the full price is 9 (not 8).
           {&shared, kindLine("procedure", "fixed", 0, 300), earning(1, 15, 15, -11), -220},
           {&clinic, kindLine("procedure", "share", 7000), earning(1, 45, 28, -8), -9},
           // The largest amounts stay exact.
           {&shared, kindLine("lab", "share", 1), earning(1, 100'000'000'000, 100'000'000'000, 100'000'000'000),
            10'000'000},
           {&clinic, kindLine("lab", "share", 10000),
            earning(1, 100'000'000'000, 99'999'999'999, 99'999'999'999), 100'000'000'000},
       })
    EXPECT_EQ(share(c.line, *c.v, c.e), Paise(c.paise)) << c.line.kind << " " << c.e.money.value();
}

class PayoutPeriods : public test::InKolkata {};

TEST_F(PayoutPeriods, TheDaysOfThePeriodHoldingADayAndTheirWords) {
  struct Case {
    const char* period;
    const char* day;
    const char* first;
    const char* last;
    const char* label;
  };
  for (auto c : {
           Case{"day", "2025-06-03", "2025-06-03", "2025-06-03", "Tue 3 Jun 2025"},
           // Monday to Sunday, from either end and across a month and a year.
           Case{"week", "2025-06-02", "2025-06-02", "2025-06-08", "2 Jun – 8 Jun 2025"},
           Case{"week", "2025-06-08", "2025-06-02", "2025-06-08", "2 Jun – 8 Jun 2025"},
           Case{"week", "2025-06-01", "2025-05-26", "2025-06-01", "26 May – 1 Jun 2025"},
           Case{"week", "2025-12-31", "2025-12-29", "2026-01-04", "29 Dec – 4 Jan 2026"},
           Case{"month", "2025-06-30", "2025-06-01", "2025-06-30", "June 2025"},
           Case{"month", "2024-02-10", "2024-02-01", "2024-02-29", "February 2024"},
           Case{"anything", "2025-12-31", "2025-12-01", "2025-12-31", "December 2025"},
       }) {
    // Any moment of the day gives its period.
    const auto [first, last] = periodOf(c.period, *payoutDay(c.day) + std::chrono::hours(23));
    EXPECT_EQ(localDay(first) + " " + localDay(last), std::string(c.first) + " " + c.last) << c.period << c.day;
    EXPECT_EQ(first, midnight(first)) << c.day;
    EXPECT_EQ(periodLabel(c.period, first, last), c.label) << c.period << c.day;
  }
}

class PayoutQuarters : public test::InKolkata {};

TEST_F(PayoutQuarters, TheQuarterOfTheFinancialYearHoldingADay) {
  struct Case {
    const char* day;
    const char* start;
    const char* end;
    const char* label;
  };
  for (auto c : {
           Case{"2025-05-31", "2025-04-01", "2025-07-01", "Q1 2025-26 (Apr \u2013 Jun 2025)"},
           Case{"2026-02-28", "2026-01-01", "2026-04-01", "Q4 2025-26 (Jan \u2013 Mar 2026)"},
           Case{"2025-12-10", "2025-10-01", "2026-01-01", "Q3 2025-26 (Oct \u2013 Dec 2025)"},
           // The first and last days of a quarter are its own.
           Case{"2025-07-01", "2025-07-01", "2025-10-01", "Q2 2025-26 (Jul \u2013 Sep 2025)"},
           Case{"2026-03-31", "2026-01-01", "2026-04-01", "Q4 2025-26 (Jan \u2013 Mar 2026)"},
           Case{"2026-04-01", "2026-04-01", "2026-07-01", "Q1 2026-27 (Apr \u2013 Jun 2026)"},
           // A century's turn keeps two digits.
           Case{"2100-01-15", "2100-01-01", "2100-04-01", "Q4 2099-00 (Jan \u2013 Mar 2100)"},
           // The first and last days a query may name.
           Case{"1900-01-01", "1900-01-01", "1900-04-01", "Q4 1899-00 (Jan \u2013 Mar 1900)"},
           Case{"2199-12-31", "2199-10-01", "2200-01-01", "Q3 2199-00 (Oct \u2013 Dec 2199)"},
       }) {
    // The last moment of the day is still in it.
    const auto q = quarterOf(*payoutDay(c.day) + std::chrono::hours(23) + std::chrono::minutes(59));
    EXPECT_EQ(localDay(q.start) + " " + localDay(q.end), std::string(c.start) + " " + c.end) << c.day;
    EXPECT_EQ(q.start, midnight(q.start)) << c.day;
    EXPECT_EQ(q.label, c.label) << c.day;
  }
}

TEST(PayoutTDSRate, TwentyPerCentWithoutAPanAndTheShortestDecimal) {
  auto terms = version(1, "2025-04-01");
  for (auto [pan, bp, rate, text] : {std::tuple{"ABCDE1234F", 1000, 1000, "10% \u00b7 194J"},
                                     std::tuple{"  ", 1000, 2000, "20% \u00b7 194J"},
                                     std::tuple{"", 0, 0, "0% \u00b7 194J"},
                                     std::tuple{"ABCDE1234F", 1250, 1250, "12.5% \u00b7 194J"},
                                     std::tuple{"ABCDE1234F", 5, 5, "0.05% \u00b7 194J"}}) {
    terms.pan = pan;
    terms.tdsBp = bp;
    EXPECT_EQ(tdsRateBp(terms), rate) << pan << bp;
    EXPECT_EQ(tdsRateText(tdsRateBp(terms)), text) << pan << bp;
  }
}

TEST(PayoutDefaults, FourLinesAndTheKindsOfWork) {
  const auto d = defaultRule(12, "2025-06-03");
  EXPECT_EQ(d.id, 0);
  EXPECT_EQ(d.doctorId, 12);
  EXPECT_EQ(d.startsOn, "2025-06-03");
  EXPECT_FALSE(d.set);
  EXPECT_EQ(d.tdsBp, 1000);
  EXPECT_EQ(d.tdsThresholdPaise, Paise(5000000));
  std::vector<std::string> lines;
  for (const auto& l : d.lines) lines.push_back(l.category + " " + l.kind + " " + std::to_string(l.shareBp));
  EXPECT_EQ(lines, (std::vector<std::string>{"consultation share 7000", "procedure share 5000", "lab none 0",
                                             "medicine none 0"}));
  EXPECT_EQ(categoryLabel("radiology"), "X-rays and scans reported");
  EXPECT_EQ(categoryLabel("consumable"), "Other");
  EXPECT_EQ(categoryLabel(""), "Other");
}

}  // namespace
}  // namespace sv::service

namespace sv::service {
namespace {

// Whose work a billed line is and what of it counts: package parts by their shares, orders'
// completers and orderers, the visit's doctor last; and the performance figure over a window.
class PayoutEarnings : public test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    rao = addStaff("Dr Rao", "doctor");
    lab = addStaff("Dr Lab", "doctor");
    tech = addStaff("Lata", "lab");
    ord = addStaff("Dr Ord", "doctor");
    patient = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-1', 'Meena')");
    visit = db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date, doctor_id) VALUES (?, '2025-06-03', ?)",
                         patient, rao);
    item = count("SELECT MIN(id) FROM rate_items WHERE category = 'lab'");
  }
  std::int64_t bill(const char* paidAt) {
    return db->InsertID(ctx,
                        "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, total_paise, "
                        "paid_at) VALUES (?, ?, ?, 'paid', 0, 0, ?)",
                        std::string("IN-") + paidAt, patient, visit, paidAt);
  }
  std::int64_t line(std::int64_t invoice, const char* category, std::int64_t unit, std::int64_t discount,
                    std::optional<std::int64_t> package = std::nullopt) {
    return db->InsertID(ctx,
                        "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, "
                        "discount_paise, amount_paise, package_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        invoice, std::string(category) + " line", category, unit, discount, unit - discount, package);
  }
  void order(std::int64_t onLine, std::optional<std::int64_t> rateItem, std::optional<std::int64_t> completedBy,
             std::optional<std::int64_t> orderedBy) {
    db->Exec(ctx,
             "INSERT INTO orders (visit_id, invoice_item_id, rate_item_id, kind, description, status, released_at, "
             "completed_by, ordered_by) VALUES (?, ?, ?, 'lab', 'CBC', 'completed', '2025-06-03 04:00:00', ?, ?)",
             visit, onLine, rateItem, completedBy, orderedBy);
  }
  // "who: description category gross/amount/money" for each earning.
  std::vector<std::string> of(std::int64_t doctor) {
    std::vector<std::string> out;
    for (const auto& e : Payouts(*db).earnings(ctx, doctor, test::at("2025-06-01 00:00:00"),
                                                test::at("2025-07-01 00:00:00")))
      out.push_back(fmt::format("{} {} {}/{}/{}{}", e.description, e.category, e.gross.value(), e.amount.value(),
                                e.money.value(), e.refund ? " refund" : ""));
    return out;
  }

  test::FakeClock clock{"2025-07-10 06:30:00"};
  std::int64_t rao = 0, lab = 0, tech = 0, ord = 0, patient = 0, visit = 0, item = 0;
};

TEST_F(PayoutEarnings, EachLineToItsDoctorAndPackagePartsByTheirShares) {
  const auto b = bill("2025-06-03 05:00:00");
  // An order completed by a doctor is that doctor's; one completed by a technician, its orderer's.
  order(line(b, "lab", 300, 0), std::nullopt, lab, ord);
  order(line(b, "lab", 200, 0), std::nullopt, tech, ord);
  line(b, "consultation", 500, 0);
  // A package of 1001 less 1 sold: 60% consultation, 40% a lab test that Dr Ord ordered.
  const auto pkg = db->InsertID(ctx, "INSERT INTO packages (code, name) VALUES ('PK', 'Fever panel')");
  const auto sold = line(b, "procedure", 1001, 1, pkg);
  db->Exec(ctx,
           "INSERT INTO invoice_item_parts (invoice_item_id, description, category, share_ppm) "
           "VALUES (?, 'Doctor visit', 'consultation', 600000)",
           sold);
  db->Exec(ctx,
           "INSERT INTO invoice_item_parts (invoice_item_id, rate_item_id, description, category, share_ppm) "
           "VALUES (?, ?, 'Blood count', 'lab', 400000)",
           sold, item);
  order(sold, item, std::nullopt, ord);
  // Half the package refunded in the month; a bill paid in July counts nowhere here.
  const auto note = db->InsertID(ctx,
                                 "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, "
                                 "approved_by, created_at) VALUES ('CN-1', ?, 'reception', 'cash', 500, 'mistake', ?, "
                                 "?, '2025-06-20 05:00:00')",
                                 b, rao, rao);
  db->Exec(ctx, "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise) VALUES (?, ?, 500)", note, sold);
  line(bill("2025-07-01 05:00:00"), "consultation", 700, 0);

  EXPECT_EQ(of(lab), (std::vector<std::string>{"lab line lab 300/300/300"}));
  EXPECT_EQ(of(ord), (std::vector<std::string>{"lab line lab 200/200/200", "Blood count lab 400/400/400",
                                               "Blood count lab 400/400/-200 refund"}));
  EXPECT_EQ(of(rao), (std::vector<std::string>{"consultation line consultation 500/500/500",
                                               "Doctor visit consultation 600/600/600",
                                               "Doctor visit consultation 600/600/-300 refund"}));
  EXPECT_TRUE(of(tech).empty());

  // The figure of the doctors' report: all that was collected, the share only where a line pays.
  Payouts payouts(*db, clock);
  EXPECT_EQ(payouts.EarnedBetween(ctx, rao, test::at("2025-06-01 00:00:00"), test::at("2025-07-01 00:00:00")).hasTerms,
            false);
  auto terms = defaultRule(rao, "2025-06-01");
  terms.lines = {kindLine("consultation", "share", 5000)};
  payouts.SaveRule(ctx, rao, rao, terms);
  auto got = payouts.EarnedBetween(ctx, rao, test::at("2025-05-31 18:30:00"), test::at("2025-06-30 18:30:00"));
  EXPECT_EQ(std::make_tuple(got.collectedPaise, got.sharePaise, got.hasTerms, got.salaried),
            std::make_tuple(Paise(800), Paise(400), true, false));
  terms.startsOn = "2025-06-30";
  terms.salaried = true;
  payouts.SaveRule(ctx, rao, rao, terms);
  got = payouts.EarnedBetween(ctx, rao, test::at("2025-05-31 18:30:00"), test::at("2025-06-30 18:30:00"));
  EXPECT_TRUE(got.salaried);
  EXPECT_EQ(got.sharePaise, Paise(400));  // June's money fell under the terms of its own days
}

}  // namespace
}  // namespace sv::service

namespace sv::service {
namespace {

// Whose work each billed line of a month is, on each database: the doctor named on the line, else
// a linked study's reporting radiologist, its orderer, a linked order's completer who is a doctor
// or practises, its orderer, and last the visit's doctor, each the first such study or order by
// id; a package part looks only at the studies and orders of its own rate item. A paid bill counts
// when paid, a company's when its month was settled; a refund when made, whatever became of its bill.
class PayoutWork : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db->Exec(bound, "UPDATE staff SET practises = 0 WHERE id = ?", staff);
    for (const char* name : {"Dr Rao", "Dr Named", "Dr Rad", "Dr Ref", "Dr Lab", "Dr Ord"})
      people[name] = db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'doctor', 'x')", name);
    people["Lata"] = db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Lata', 'lab', 'x')");
    people["Nurse Joy"] = db->InsertID(
        bound, "INSERT INTO staff (name, role, pin_hash, practises) VALUES ('Nurse Joy', 'nurse', 'x', 1)");
    for (const char* name : {"W", "X", "Y", "Z"})
      rates[name] = db->InsertID(bound, "INSERT INTO rate_items (code, name, category) VALUES (?, ?, 'lab')",
                                 std::string("T-") + name, name);
    meena = db->InsertID(bound, "INSERT INTO patients (code, name) VALUES ('P-1', 'Meena')");
    ravi = db->InsertID(bound, "INSERT INTO patients (code, name) VALUES ('P-2', 'Ravi')");
    visit = db->InsertID(bound, "INSERT INTO visits (patient_id, token_date, doctor_id) VALUES (?, '2025-06-03', ?)",
                         meena, who("Dr Rao"));
  }
  std::optional<std::int64_t> who(const char* name) const {
    if (!name) return std::nullopt;
    return people.at(name);
  }
  std::optional<std::int64_t> rate(const char* name) const {
    if (!name) return std::nullopt;
    return rates.at(name);
  }
  std::int64_t bill(const char* number, const char* status, const char* paidAt, bool withVisit = true,
                    std::int64_t patient = 0, std::optional<std::int64_t> payer = std::nullopt,
                    const char* month = "") {
    return db->InsertID(bound,
                        "INSERT INTO invoices (number, patient_id, visit_id, status, paid_at, payer_id, account_month) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)",
                        number, patient ? patient : meena, withVisit ? std::optional(visit) : std::nullopt, status,
                        paidAt, payer, month);
  }
  std::int64_t line(std::int64_t invoice, const char* description, const char* category, std::int64_t unit,
                    const char* named = nullptr, const char* rateItem = nullptr, std::int64_t qty = 1,
                    std::int64_t discount = 0, std::optional<std::int64_t> package = std::nullopt) {
    return db->InsertID(bound,
                        "INSERT INTO invoice_items (invoice_id, description, category, rate_item_id, doctor_id, qty, "
                        "unit_price_paise, discount_paise, amount_paise, package_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                        "?, ?)",
                        invoice, description, category, rate(rateItem), who(named), qty, unit, discount,
                        qty * unit - discount, package);
  }
  void part(std::int64_t onLine, const char* description, const char* category, const char* rateItem,
            std::int64_t ppm) {
    db->Exec(bound,
             "INSERT INTO invoice_item_parts (invoice_item_id, rate_item_id, description, category, share_ppm) "
             "VALUES (?, ?, ?, ?, ?)",
             onLine, rate(rateItem), description, category, ppm);
  }
  void study(std::int64_t onLine, const char* reporting, const char* reportedBy, const char* orderedBy,
             const char* rateItem = nullptr) {
    db->Exec(bound,
             "INSERT INTO radiology_studies (visit_id, patient_id, invoice_item_id, rate_item_id, modality, "
             "description, reporting, reported_by, ordered_by, status) VALUES (?, ?, ?, ?, 'xray', 'Chest', ?, ?, ?, "
             "'reported')",
             visit, meena, onLine, rate(rateItem), reporting, who(reportedBy), who(orderedBy));
  }
  void order(std::int64_t onLine, const char* completedBy, const char* orderedBy, const char* rateItem = nullptr) {
    db->Exec(bound,
             "INSERT INTO orders (visit_id, invoice_item_id, rate_item_id, kind, description, status, released_at, "
             "completed_by, ordered_by) VALUES (?, ?, ?, 'lab', 'CBC', 'completed', '2025-06-03 04:00:00', ?, ?)",
             visit, onLine, rate(rateItem), who(completedBy), who(orderedBy));
  }
  void refund(const char* number, std::int64_t invoice, const char* at,
              std::vector<std::pair<std::int64_t, std::int64_t>> items) {
    std::int64_t total = 0;
    for (const auto& [item, paise] : items) total += paise;
    const auto note = db->InsertID(bound,
                                   "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, "
                                   "approved_by, created_at) VALUES (?, ?, 'reception', 'cash', ?, 'mistake', ?, ?, ?)",
                                   number, invoice, total, staff, staff, at);
    for (const auto& [item, paise] : items)
      db->Exec(bound, "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise) VALUES (?, ?, ?)", note, item,
               paise);
  }
  // "number, stored time, patient: description category rate-item xqty gross/amount/money" of each.
  std::vector<std::string> of(const char* doctor) {
    std::map<std::int64_t, std::string> rateNames;
    for (const auto& [name, id] : rates) rateNames[id] = name;
    std::vector<std::string> out;
    for (const auto& e : Payouts(*db).earnings(bound, *who(doctor), june, july))
      out.push_back(fmt::format("{} {} {}: {} {} {} x{} {}/{}/{}{}", e.number, SQLTime(e.at), e.patient, e.description,
                                e.category, e.rateItemId ? rateNames.at(*e.rateItemId) : "-", e.qty,
                                e.gross.value(), e.amount.value(), e.money.value(), e.refund ? " refund" : ""));
    return out;
  }

  // June's bills and refunds, with July's either side: every case of whose work a line is.
  void billJune() {
    const auto a = bill("IN-A", "paid", "2025-06-03 05:00:00");
    const auto consult = line(a, "Consultation", "consultation", 500);
    // The doctor named on the line, whatever order hangs on it.
    order(line(a, "Ward visit", "procedure", 800, "Dr Named"), "Dr Lab", "Dr Ord");
    // The first study reported by a radiologist, not merely the first study.
    const auto xray = line(a, "X-ray chest", "procedure", 1200);
    study(xray, "radiologist", nullptr, nullptr);
    study(xray, "radiologist", "Dr Rad", "Dr Ref");
    study(xray, "radiologist", "Dr Lab", nullptr);
    // Reported by whoever ordered it: the first study with an orderer.
    const auto usg = line(a, "USG abdomen", "procedure", 900);
    study(usg, "ordering", "Dr Lab", nullptr);
    study(usg, "ordering", nullptr, "Dr Ref");
    // A study and orders on one line: the study makes it radiology, nobody on it; the first order
    // completed by someone who practises, before any orderer.
    const auto both = line(a, "Contrast X-ray", "procedure", 700);
    study(both, "ordering", nullptr, nullptr);
    order(both, "Lata", "Dr Ord");
    order(both, "Nurse Joy", nullptr);
    // Completed by a technician only: the first orderer by id.
    const auto lab = line(a, "Lipid profile", "lab", 300, nullptr, "W");
    order(lab, "Lata", nullptr);
    order(lab, nullptr, "Dr Ord");
    order(lab, "Lata", "Dr Lab");
    // A package sold twice at 1001 less 2: each part by its share, looking only at its rate item.
    const auto pkg = db->InsertID(bound, "INSERT INTO packages (code, name) VALUES ('PK', 'Fever panel')");
    const auto sold = line(a, "Fever panel", "package", 1001, nullptr, nullptr, 2, 2, pkg);
    part(sold, "Doctor visit", "consultation", nullptr, 500000);
    part(sold, "Blood count", "lab", "X", 250000);
    part(sold, "Sugar", "lab", "Y", 150000);
    part(sold, "Chest film", "procedure", "Z", 100000);
    order(sold, "Lata", "Dr Ord", "X");
    order(sold, "Dr Lab", nullptr, "Y");
    order(sold, "Nurse Joy", nullptr, "Y");
    order(sold, "Dr Lab", "Dr Ref");  // of no part
    study(sold, "radiologist", "Dr Rad", nullptr, "Z");
    // Nobody's work: no visit, no one on its order.
    const auto b = bill("IN-B", "paid", "2025-06-05 05:00:00", false);
    line(b, "Walk-in consultation", "consultation", 400);
    order(line(b, "Walk-in sugar", "lab", 250), "Lata", nullptr);
    // A cancelled bill counts nothing, but a refund of its line counts.
    const auto c = bill("IN-C", "cancelled", "2025-06-04 05:00:00");
    const auto cancelled = line(c, "Review", "consultation", 600);
    // A company's bill counts when its month is settled, and not while it is not.
    const auto payer = db->InsertID(bound, "INSERT INTO payers (name) VALUES ('Infosys')");
    db->Exec(bound, "INSERT INTO account_months (payer_id, month, settled_at) VALUES (?, '2025-05', '2025-06-10 05:00:00')",
             payer);
    db->Exec(bound, "INSERT INTO account_months (payer_id, month) VALUES (?, '2025-06')", payer);
    line(bill("AC-1", "paid", "2025-05-20 05:00:00", true, ravi, payer, "2025-05"), "Company check", "consultation", 1000);
    line(bill("AC-2", "paid", "2025-06-12 05:00:00", true, ravi, payer, "2025-06"), "Company review", "consultation",
         1000);
    line(bill("IN-F", "paid", "2025-07-01 05:00:00"), "July consultation", "consultation", 700);
    refund("CN-2", c, "2025-06-06 05:00:00", {{cancelled, 600}});
    refund("CN-1", a, "2025-06-20 05:00:00", {{consult, 200}, {sold, 1000}});
    refund("CN-3", a, "2025-07-02 05:00:00", {{xray, 1200}});
  }

  const Time june = test::at("2025-06-01 00:00:00"), july = test::at("2025-07-01 00:00:00");
  std::map<std::string, std::int64_t> people, rates;
  std::int64_t meena = 0, ravi = 0, visit = 0;
};

TEST_P(PayoutWork, EachLineAndPackagePartToTheDoctorWhoseWorkItIs) {
  billJune();

  using Lines = std::vector<std::string>;
  EXPECT_EQ(of("Dr Rao"), (Lines{"IN-A 2025-06-03 05:00:00 Meena: Consultation consultation - x1 500/500/500",
                                 "IN-A 2025-06-03 05:00:00 Meena: Doctor visit consultation - x2 1000/1000/1000",
                                 "AC-1 2025-06-10 05:00:00 Ravi: Company check consultation - x1 1000/1000/1000",
                                 "CN-2 2025-06-06 05:00:00 Meena: Review consultation - x1 600/600/-600 refund",
                                 "CN-1 2025-06-20 05:00:00 Meena: Consultation consultation - x1 500/500/-200 refund",
                                 "CN-1 2025-06-20 05:00:00 Meena: Doctor visit consultation - x2 1000/1000/-500 refund"}));
  EXPECT_EQ(of("Dr Named"), (Lines{"IN-A 2025-06-03 05:00:00 Meena: Ward visit procedure - x1 800/800/800"}));
  EXPECT_EQ(of("Dr Rad"), (Lines{"IN-A 2025-06-03 05:00:00 Meena: X-ray chest radiology - x1 1200/1200/1200",
                                 "IN-A 2025-06-03 05:00:00 Meena: Chest film radiology Z x2 200/200/200",
                                 "CN-1 2025-06-20 05:00:00 Meena: Chest film radiology Z x2 200/200/-100 refund"}));
  EXPECT_EQ(of("Dr Ref"), (Lines{"IN-A 2025-06-03 05:00:00 Meena: USG abdomen radiology - x1 900/900/900"}));
  EXPECT_EQ(of("Nurse Joy"), (Lines{"IN-A 2025-06-03 05:00:00 Meena: Contrast X-ray radiology - x1 700/700/700"}));
  EXPECT_EQ(of("Dr Ord"), (Lines{"IN-A 2025-06-03 05:00:00 Meena: Lipid profile lab W x1 300/300/300",
                                 "IN-A 2025-06-03 05:00:00 Meena: Blood count lab X x2 500/500/500",
                                 "CN-1 2025-06-20 05:00:00 Meena: Blood count lab X x2 500/500/-250 refund"}));
  EXPECT_EQ(of("Dr Lab"), (Lines{"IN-A 2025-06-03 05:00:00 Meena: Sugar lab Y x2 300/300/300",
                                 "CN-1 2025-06-20 05:00:00 Meena: Sugar lab Y x2 300/300/-150 refund"}));
  EXPECT_EQ(of("Lata"), Lines{});

  // Every doctor's lines read at once give each the same; nobody's lines reach no one.
  std::vector<std::int64_t> everyone;
  for (const auto& [name, id] : people) everyone.push_back(id);
  const auto earned = Payouts(*db).EarnedBetweenEach(bound, everyone, june, july);
  std::map<std::string, std::int64_t> collected;
  for (const auto& [name, id] : people) collected[name] = earned.at(id).collectedPaise.value();
  EXPECT_EQ(collected, (std::map<std::string, std::int64_t>{{"Dr Rao", 1200},
                                                            {"Dr Named", 800},
                                                            {"Dr Rad", 1300},
                                                            {"Dr Ref", 900},
                                                            {"Nurse Joy", 700},
                                                            {"Dr Ord", 550},
                                                            {"Dr Lab", 150},
                                                            {"Lata", 0}}));
}

// The report's sums, read without the texts, are those of the earnings a statement lists: what
// each doctor's work collected and the share their terms pay of it, each earning under the
// version in force when its money counted, for everybody at once and for one doctor alone.
TEST_P(PayoutWork, TheSumsOfEachDoctorAreThoseOfTheirListedEarnings) {
  billJune();
  Payouts payouts(*db);
  auto terms = [&](const char* doctor, const char* startsOn, std::string discounts,
                   std::vector<PayoutRuleLine> lines) {
    auto v = defaultRule(*who(doctor), startsOn);
    v.discounts = std::move(discounts);
    v.lines = std::move(lines);
    payouts.SaveRule(bound, *who(doctor), staff, v);
  };
  terms("Dr Rao", "2025-05-01", "clinic", {kindLine("consultation", "share", 5000)});
  terms("Dr Rao", "2025-06-15", "shared", {kindLine("consultation", "share", 7000)});
  terms("Dr Named", "2025-05-01", "shared", {kindLine("procedure", "share", 6000)});
  terms("Dr Rad", "2025-05-01", "shared", {kindLine("radiology", "share", 3000), itemLine(rates.at("Z"), "fixed", 0, 150)});
  terms("Dr Ref", "2025-05-01", "shared", {kindLine("radiology", "share", 4000)});
  terms("Nurse Joy", "2025-05-01", "shared", {kindLine("radiology", "fixed", 0, 90)});
  terms("Dr Ord", "2025-05-01", "clinic", {kindLine("lab", "share", 2500), itemLine(rates.at("W"), "fixed", 0, 100)});
  terms("Dr Lab", "2025-05-01", "shared", {kindLine("lab", "fixed", 0, 70)});

  std::vector<std::int64_t> everyone;
  for (const auto& [name, id] : people) everyone.push_back(id);
  const auto all = payouts.EarnedBetweenEach(bound, everyone, june, july);
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> listed, summed, alone;
  for (const auto& [name, id] : people) {
    const auto versions = payouts.rulesFor(bound, id);
    auto& [collected, paid] = listed[name];
    for (const auto& e : payouts.earnings(bound, id, june, july)) {
      collected += e.money.value();
      if (const auto m = applies(versions, ::sv::service::PayoutWork{e.category, e.rateItemId, e.at}); m.line)
        paid += share(*m.line, *m.version, e).value();
    }
    summed[name] = {all.at(id).collectedPaise.value(), all.at(id).sharePaise.value()};
    const auto one = payouts.EarnedBetween(bound, id, june, july);
    alone[name] = {one.collectedPaise.value(), one.sharePaise.value()};
  }
  EXPECT_EQ(summed, listed);
  EXPECT_EQ(alone, listed);
  // Worked by hand for two of them, so that both readings cannot be wrong together: Dr Rad's X-ray
  // at 30% (360) and the chest film at ₹1.50 a unit for two (300), less its refund's half (150);
  // Dr Rao's 500, 1000, 1000 and the refund of the 6th (-600) at 50% of the full price, and the
  // refunds of the 20th (-200, -500) under the terms of the 15th, at 70%.
  EXPECT_EQ(listed.at("Dr Rad"), std::make_pair(std::int64_t{1300}, std::int64_t{510}));
  EXPECT_EQ(listed.at("Dr Rao"), std::make_pair(std::int64_t{1200}, std::int64_t{460}));
}

INSTANTIATE_TEST_SUITE_P(Databases, PayoutWork, ::testing::Values(test::Backend::SQLite, test::Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
