// Payout terms as pure rules: the version in force on a day, the line that pays for a billed
// line (item lines before kind lines, salaried and "none" paying nothing), the local day a
// line's money counted, and the terms in words.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "modules/reports/payouts.hpp"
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
