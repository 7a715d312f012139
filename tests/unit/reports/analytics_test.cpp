// The owner's money on a migrated database of each kind (Kolkata time): what a period collected
// and from whom, its sources with packages opened and refunds taken back by when they were made,
// modes, doctors and tills, what is owed now, the two drill-downs, the hours and days of the
// dashboard and its movements.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "modules/reports/analytics.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::Backend;

// The week of Monday 2 March 2026; the week before it; Kolkata is 5:30 ahead of the stored UTC.
const Time kNow = test::at("2026-03-08 06:00:00");
// Both dates are Kolkata days and the last one is included. In stored UTC the week runs from
// 2026-03-01 18:30:00 up to, but not including, 2026-03-08 18:30:00, and a bill's stored time must
// fall in that span to count.
Period week() { return ResolvePeriod("custom", "2026-03-02", "2026-03-08", kNow); }
Period lastMonth() { return ResolvePeriod("custom", "2026-02-01", "2026-02-28", kNow); }

// One bill line in the order the tests' brace lists fill it, so a new field belongs at the end.
// The price is for one unit while the discount is for the whole line: {"medicine", 1200, 2, 100}
// comes to 1200 * 2 - 100 = 2300 paise.
struct Line {
  std::string category;
  std::int64_t unit = 0;
  std::int64_t qty = 1;
  std::int64_t discount = 0;
  // Left empty, it is stored as the category followed by " line". Tests that group or search by
  // description must therefore set it.
  std::string description = "";
  std::optional<std::int64_t> packageId = std::nullopt;
};

// Each test runs once on each database kind. The helpers write rows straight into the tables,
// bypassing the services that normally would, so a test holds exactly the rows it asks for and
// must add payments, discounts and dispenses itself.
class RevenueTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again here before the database is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    // Built here and not in a constructor because it needs the database that the base SetUp
    // prepares.
    analytics.emplace(*db);
  }

  std::int64_t patient(const std::string& name) {
    return db->InsertID(bound, "INSERT INTO patients (code, name) VALUES (?, ?)", "P-" + std::to_string(++made), name);
  }
  std::int64_t doctor(const std::string& name) {
    return db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'doctor', 'x')", name);
  }
  // The visit is what ties a bill to a doctor. With no doctor given the column stays null, which
  // the doctors' table treats like a bill with no visit at all.
  std::int64_t visit(std::int64_t patientId, std::optional<std::int64_t> doctorId) {
    return db->InsertID(bound, "INSERT INTO visits (patient_id, token_date, doctor_id) VALUES (?, '2026-03-02', ?)",
                        patientId, doctorId);
  }
  // A bill of these lines, "paid" at the stored time given, else of the status given; its line ids.
  struct Bill {
    std::int64_t id = 0;
    std::vector<std::int64_t> lines;
  };
  // Writes the invoice and its lines with totals that agree: subtotal is the sum of unit * qty,
  // and total is subtotal less the line discounts. It adds no payments row and no discounts row,
  // so a paid bill made here has no mode or collector until pay() is called.
  Bill bill(std::int64_t patientId, std::optional<std::int64_t> visitId, const std::vector<Line>& lines,
            std::optional<std::string> paidAt, std::string status = "paid", std::string till = "reception",
            std::optional<std::int64_t> admission = std::nullopt) {
    std::int64_t subtotal = 0, discount = 0;
    // The comma operator keeps both sums inside the loop's single statement.
    for (const auto& l : lines) subtotal += l.unit * l.qty, discount += l.discount;
    Bill b;
    // A payment time wins over the status argument: with one given the bill is stored as "paid"
    // whatever status was passed.
    b.id = db->InsertID(bound,
                        "INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, "
                        "discount_paise, total_paise, paid_at, admission_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        "INV-" + std::to_string(++made), patientId, visitId, paidAt ? std::string("paid") : status,
                        till, subtotal, discount, subtotal - discount, paidAt, admission);
    // Lines of a paid bill are created at its payment time. Lines of an unpaid one get a day in
    // January 2025, far outside the tested week, so they count as charged in the week only where a
    // test moves created_at. The ids are kept in line order for refund() and dispensed().
    for (const auto& l : lines)
      b.lines.push_back(db->InsertID(
          bound,
          "INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, discount_paise, "
          "amount_paise, package_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          b.id, l.description.empty() ? l.category + " line" : l.description, l.category, l.qty, l.unit, l.discount,
          l.unit * l.qty - l.discount, l.packageId, paidAt.value_or("2025-01-10 05:00:00")));
    return b;
  }
  // Adds a payment without touching the bill's status or paid_at, which is how a test builds a
  // part-paid bill. The collector is the fixture's staff member unless another is given.
  void pay(std::int64_t billId, const std::string& mode, std::int64_t amount, const std::string& at,
           std::optional<std::int64_t> by = std::nullopt) {
    db->Exec(bound,
             "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, created_at) VALUES (?, ?, ?, ?, ?)",
             billId, mode, amount, by.value_or(staff), at);
  }
  // The amount is written twice: on the refund itself, which gives the refunded total and count,
  // and on the line it belongs to, which lets it be taken from that line's source. The line must
  // be one of the bill's own.
  void refund(std::int64_t billId, std::int64_t lineId, std::int64_t amount, const std::string& at) {
    auto r = db->InsertID(bound,
                          "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, "
                          "approved_by, created_at) VALUES (?, ?, 'reception', 'cash', ?, 'mistake', ?, ?, ?)",
                          "CN-" + std::to_string(++made), billId, amount, staff, staff, at);
    db->Exec(bound, "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise) VALUES (?, ?, ?)", r, lineId,
             amount);
  }
  // Sells a package as a single paid line and records what it is made of. Shares are in parts per
  // million, so a caller's parts should add up to 1,000,000. It returns the bill's id and writes
  // the line's id through packageLine, which must not be null.
  std::int64_t package(std::vector<std::pair<std::string, std::int64_t>> parts, std::int64_t* packageLine,
                       std::int64_t patientId, const std::string& paidAt, std::int64_t amount) {
    auto pkg = db->InsertID(bound, "INSERT INTO packages (code, name) VALUES (?, 'Health check')",
                            "PK-" + std::to_string(++made));
    auto b = bill(patientId, std::nullopt, {{"package", amount, 1, 0, "Health check", pkg}}, paidAt);
    // The parts hang on the sold line, not on the package, and it is through them that the line's
    // money reaches lab or consultation instead of a source of its own.
    for (const auto& [category, ppm] : parts)
      db->Exec(bound,
               "INSERT INTO invoice_item_parts (invoice_item_id, description, category, share_ppm) VALUES (?, ?, ?, ?)",
               b.lines[0], category + " part", category, ppm);
    *packageLine = b.lines[0];
    return b.id;
  }
  // Dispenses `qty` of a new batch bought at `cost` a unit against the line.
  void dispensed(std::int64_t lineId, std::int64_t qty, std::int64_t cost) {
    // A new medicine and batch on each call, so calling twice for one line gives that line two
    // batches with separate costs.
    auto med = db->InsertID(bound, "INSERT INTO medicines (name) VALUES (?)", "Med " + std::to_string(++made));
    auto batch = db->InsertID(
        bound, "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, cost_paise) VALUES (?, 'B1', '2027-12', ?)",
        med, cost);
    db->Exec(bound, "INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) VALUES (?, ?, ?, ?)", lineId,
             med, batch, qty);
  }
  // Admits the patient to a bed in a new ward, on a visit with no doctor, and leaves discharged_at
  // unset. The stay is open until a test updates that column.
  std::int64_t stay(std::int64_t patientId) {
    auto ward = db->InsertID(bound, "INSERT INTO wards (name) VALUES (?)", "Ward " + std::to_string(++made));
    auto bed = db->InsertID(bound, "INSERT INTO beds (ward_id, label) VALUES (?, 'B1')", ward);
    return db->InsertID(bound,
                        "INSERT INTO admissions (visit_id, number, patient_id, bed_id, consultant_id, from_kind, "
                        "attendant_name, attendant_phone, admitted_by) VALUES (?, ?, ?, ?, ?, 'op', 'Anil', "
                        "'9845000000', ?)",
                        visit(patientId, std::nullopt), "IP-" + std::to_string(++made), patientId, bed, staff, staff);
  }

  // Optional because it can only be made once SetUp has a database.
  std::optional<Analytics> analytics;
  // One counter for patient codes, bill, refund and admission numbers, packages, wards and
  // medicines, so that no two rows in a test share a number. It starts again at zero for each
  // test, as the fixture is built anew.
  int made = 0;
};

// Comparing the written JSON checks names, order and values of the fields at once, and also tells
// an empty list from an empty object or a null.
std::string json(const auto& v) {
  std::string out;
  json::Writer w(out);
  json::write(w, v);
  return out;
}

TEST_P(RevenueTest, AnEmptyPeriodIsZerosWhileEveryOpenDebtIsOwed) {
  auto ravi = patient("Ravi");
  // Owed whatever its date: a due bill of last year, and the rest of a part-paid one.
  bill(ravi, std::nullopt, {{"consultation", 50000}}, std::nullopt, "due");
  // Only the rest of this bill is owed: 30000 - 10000 = 20000. With the due bill of 50000 that
  // makes the 70000 expected below.
  auto part = bill(ravi, std::nullopt, {{"lab", 30000}}, std::nullopt, "pending_payment");
  pay(part.id, "cash", 10000, "2025-01-10 05:00:00");
  // A stay still open owes nothing yet; once discharged its bill is owed.
  auto inBed = stay(ravi);
  // Tied to the open admission, so its 70000 is left out of the first figure even though its
  // status is the same as the part-paid bill's.
  bill(ravi, std::nullopt, {{"bed", 70000}}, std::nullopt, "pending_payment", "reception", inBed);
  // A cancelled bill is never owed; its odd 1000 would show at once in the total if it were
  // counted.
  bill(ravi, std::nullopt, {{"consultation", 1000}}, std::nullopt, "cancelled");

  auto r = analytics->Revenue(bound, week());
  EXPECT_EQ(r.outstandingPaise, Paise(70000));
  EXPECT_EQ(r.outstandingCount, 2);
  // The fragments also hold the shape of an empty answer: lists are written as [] and modes as {},
  // not left out or null.
  const auto text = json(r);
  for (const auto* key : {R"("collectedPaise":0,"patients":0,"discountsPaise":0)", R"("sources":[])",
                          R"("byMode":{},"byDoctor":[],"byTill":[],"payments":[])",
                          R"("refundedPaise":0,"refundCount":0,"keptPaise":0)", R"("staysChargedPaise":0)",
                          R"("pharmacyRevenuePaise":0,"pharmacyCostPaise":0,"pharmacyMarginPaise":0)"})
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  // The hours are a full day even when nothing was collected, and each entry carries its own hour
  // number.
  ASSERT_EQ(r.hours.size(), 24u);
  for (std::int64_t h = 0; h < 24; ++h) EXPECT_EQ(json(r.hours[h]), json(HourPoint{.hour = h})) << h;

  // Closing the stay is the only change, and it brings in the 70000 held back before: 70000 +
  // 70000 = 140000 over three bills.
  db->Exec(bound, "UPDATE admissions SET discharged_at = '2026-03-07 05:00:00' WHERE id = ?", inBed);
  r = analytics->Revenue(bound, week());
  EXPECT_EQ(r.outstandingPaise, Paise(140000));
  EXPECT_EQ(r.outstandingCount, 3);
}

TEST_P(RevenueTest, SourcesOpenPackagesAndTakeBackThisPeriodsRefunds) {
  auto ravi = patient("Ravi"), meena = patient("Meena");
  std::int64_t pkgLine = 0;
  // 1000 paise split by share gives 333.333 and 666.667, which are cut down to 333 and 666. One
  // paisa is lost to rounding, so the sources need not add up to what was collected.
  auto pkgBill = package({{"lab", 333333}, {"consultation", 666667}}, &pkgLine, ravi, "2026-03-03 05:00:00", 1000);
  bill(meena, std::nullopt,
       {{"medicine", 2000}, {"outside", 300}, {"radiology", 200}, {"Lab", 100}, {"registration", 500}},
       "2026-03-04 05:00:00");
  // Paid last month, refunded this week: counts against this week's lab only.
  auto old = bill(ravi, std::nullopt, {{"lab", 4000}, {"bed", 9000}}, "2026-02-10 05:00:00");
  refund(old.id, old.lines[0], 300, "2026-03-05 05:00:00");
  // More refunded of beds this week than sold: beds drop out, and the total is the smaller.
  refund(old.id, old.lines[1], 9000, "2026-03-05 06:00:00");
  // A refunded package line goes back in its parts' shares.
  refund(old.id, old.lines[0], 100, "2026-02-20 05:00:00");  // last month's, not this week's

  auto r = analytics->Revenue(bound, week());
  // 1000 for the package and 3100 for the other bill. The February bill adds nothing, and refunds
  // are not taken off this figure: they show in keptPaise, which may go below zero.
  EXPECT_EQ(r.collectedPaise, Paise(4100));
  EXPECT_EQ(r.patients, 2);
  EXPECT_EQ(r.refundedPaise, Paise(9300));
  EXPECT_EQ(r.refundCount, 2);
  EXPECT_EQ(r.keptPaise, Paise(4100 - 9300));
  // lab 333 - 300 = 33; consultation 666; pharmacy 2000; registration 500; other 300 + 200 + 100
  // ("Lab" is not "lab"); beds -9000. Total 3799 - 9000 < 0: every percent 0.
  std::vector<std::pair<std::string, std::int64_t>> got;
  // The rows come in a set order of sources and not by amount: lab with 33 stands before
  // registration with 500.
  for (const auto& s : r.sources) {
    got.emplace_back(s.source, s.amountPaise.value());
    EXPECT_EQ(s.percent, 0) << s.source;
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"pharmacy", 2000}, {"consultation", 666}, {"lab", 33}, {"registration", 500}, {"other", 600}}));
  EXPECT_EQ(r.pharmacyRevenuePaise, Paise(2000));

  // Without the bed refund the total is 3799 and the percents are of it.
  db->Exec(bound, "DELETE FROM refund_items WHERE amount_paise = 9000");
  r = analytics->Revenue(bound, week());
  // Beds have neither sales nor refunds this week now, so the same five sources remain, this time
  // with a positive total of 2000 + 666 + 33 + 500 + 600.
  ASSERT_EQ(r.sources.size(), 5u);
  EXPECT_EQ(r.sources[0].label, "Pharmacy");
  EXPECT_DOUBLE_EQ(r.sources[0].percent, 2000.0 / 3799 * 100);
  EXPECT_EQ(r.sources[2].label, "Lab tests");
  EXPECT_DOUBLE_EQ(r.sources[2].percent, 33.0 / 3799 * 100);

  // A refund of the package line is taken back from each part's source in its share: lab falls
  // to 33 - 333 and consultation to 0, both left out, and the rest are of 2000 + 500 + 600 - 300.
  refund(pkgBill, pkgLine, 1000, "2026-03-06 05:00:00");
  r = analytics->Revenue(bound, week());
  std::vector<std::pair<std::string, double>> shares;
  for (const auto& s : r.sources) shares.emplace_back(s.source, s.percent);
  // Lab's -300 lowers the total though its row is dropped, so the shares shown add up to more than
  // 100: 3100 of 2800. The doubles are compared exactly, so the expected values divide first and
  // multiply after; another order could differ in the last bit.
  EXPECT_EQ(shares, (std::vector<std::pair<std::string, double>>{
                        {"pharmacy", 2000.0 / 2800 * 100}, {"registration", 500.0 / 2800 * 100},
                        {"other", 600.0 / 2800 * 100}}));
}

// Runs the grouping alone, without a database, on sums already made by category.
TEST(RevenueSources, PercentsAreOfTheTotalAndZeroWithoutOne) {
  struct Case {
    std::vector<KeyAmount> sold, refunded;
    std::vector<std::pair<std::string, double>> want;
  };
  // In the second case the refunded beds lower the total to 400 - 200 = 200, so 100 of pharmacy is
  // 50 percent and 200 of procedures is 100. In the third the total is 100 - 100 = 0, and lab
  // keeps its row with 0 percent in place of a division by zero.
  const Case cases[] = {
      {{{"lab", Paise(300)}, {"medicine", Paise(100)}}, {}, {{"pharmacy", 25}, {"lab", 75}}},
      {{{"consumable", Paise(100)}, {"emergency", Paise(100)}, {"procedure", Paise(200)}},
       {{"bed", Paise(200)}},
       {{"pharmacy", 50}, {"emergency", 50}, {"procedure", 100}}},
      {{{"lab", Paise(100)}}, {{"consultation", Paise(100)}}, {{"lab", 0}}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, double>> got;
    for (const auto& s : sourceRows(c.sold, c.refunded)) got.emplace_back(s.source, s.percent);
    EXPECT_EQ(got, c.want);
  }
  // Two categories share pharmacy, and whatever is not matched exactly, capitals included, falls
  // to "other".
  const std::pair<const char*, const char*> of[] = {
      {"medicine", "pharmacy"}, {"consumable", "pharmacy"},  {"consultation", "consultation"}, {"lab", "lab"},
      {"emergency", "emergency"}, {"procedure", "procedure"}, {"bed", "beds"}, {"registration", "registration"},
      {"outside", "other"},     {"radiology", "other"},       {"Medicine", "other"}, {"", "other"}};
  for (auto [category, source] : of) EXPECT_EQ(sourceOf(category), source) << category;
  // The way back from a source to its categories, used for drilling down. It takes source names,
  // so "beds" is known and the category "bed" is not.
  EXPECT_EQ(categoriesFor("pharmacy"), (std::vector<std::string_view>{"medicine", "consumable"}));
  EXPECT_EQ(categoriesFor("beds"), (std::vector<std::string_view>{"bed"}));
  // "other" is a remainder with no list of categories, so it gives nothing here even though
  // sourceOf() returns it.
  for (auto none : {"other", "bed", "", "Pharmacy"}) EXPECT_TRUE(categoriesFor(none).empty()) << none;
}

// One bill for each way money can arrive: split between modes, at another till, on account,
// without a visit, on a visit without a doctor, and part-paid. The figures below differ by which
// of these they count.
TEST_P(RevenueTest, ModesDoctorsAndTills) {
  auto rao = doctor("Dr Rao"), iyer = doctor("Dr Iyer");
  auto desk = db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Rani', 'receptionist', 'x')");
  auto ravi = patient("Ravi"), meena = patient("Meena"), anil = patient("Anil");
  auto split = bill(ravi, visit(ravi, rao), {{"consultation", 500}}, "2026-03-03 05:00:00");
  pay(split.id, "cash", 300, "2026-03-03 05:00:00", desk);
  pay(split.id, "upi", 200, "2026-03-03 05:00:00", desk);
  auto second = bill(meena, visit(meena, rao), {{"lab", 700}}, "2026-03-04 05:00:00", "paid", "pharmacy");
  pay(second.id, "card", 700, "2026-03-04 05:00:00");
  auto company = bill(anil, visit(anil, iyer), {{"procedure", 2000}}, "2026-03-04 06:00:00");
  pay(company.id, "account", 2000, "2026-03-04 06:00:00");
  auto walkIn = bill(anil, std::nullopt, {{"registration", 100}}, "2026-03-05 05:00:00");
  pay(walkIn.id, "cash", 100, "2026-03-05 05:00:00", desk);
  // The line is 150 less 50, so 100 is collected. No payment is recorded for it, which is why the
  // modes add up to 3300 while 3400 was collected.
  auto noDoctor = bill(meena, visit(meena, std::nullopt), {{"registration", 150, 1, 50}}, "2026-03-05 06:00:00");
  db->Exec(bound, "INSERT INTO discounts (invoice_id, kind, value, amount_paise, reason, approved_by) "
                  "VALUES (?, 'flat', 50, 50, 'staff', ?)", noDoctor.id, staff);
  // Taken at the till this week on a bill still owing: a till's money, not a mode's.
  auto owing = bill(meena, std::nullopt, {{"lab", 900}}, std::nullopt, "pending_payment");
  pay(owing.id, "cash", 400, "2026-03-06 05:00:00", desk);

  auto r = analytics->Revenue(bound, week());
  EXPECT_EQ(r.collectedPaise, Paise(3400));
  EXPECT_EQ(r.discountsPaise, Paise(50));
  // Cash is 300 + 100. The 400 paid on the owing bill is absent, since modes cover only bills paid
  // in the period.
  EXPECT_EQ(json(r.byMode), R"({"account":2000,"card":700,"cash":400,"upi":200})");
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> doctors, tills;
  for (const auto& d : r.byDoctor) doctors.emplace_back(d.name, d.amountPaise.value(), d.count);
  for (const auto& t : r.byTill) tills.emplace_back(t.name, t.amountPaise.value(), t.count);
  // Ordered by amount, with a count of bills. "Registration only" gathers the walk-in and the
  // visit without a doctor, 100 each.
  EXPECT_EQ(doctors, (decltype(doctors){{"Dr Iyer", 2000, 1}, {"Dr Rao", 1200, 2}, {"Registration only", 200, 2}}));
  // A row is a collector at a till, and its count is of payments, not bills: Rani has 300 + 200 +
  // 100 + 400 from four. The 2000 on account is left out, as no till received it.
  EXPECT_EQ(tills, (decltype(tills){{"Rani \u2014 reception", 1000, 4}, {"Asha \u2014 pharmacy", 700, 1}}));

  // Two rows for the bill paid in two parts, each with the bill's total; a bill without a
  // payment row has one with mode and collector empty; newest first.
  ASSERT_EQ(r.payments.size(), 6u);
  EXPECT_EQ(r.payments[0].invoiceId, noDoctor.id);
  EXPECT_EQ(r.payments[0].mode, "");
  EXPECT_EQ(r.payments[0].collectedBy, "");
  EXPECT_EQ(r.payments[0].discountPaise, Paise(50));
  // 06:00 in stored UTC is 11:30 in Kolkata, and the offset is written out.
  EXPECT_EQ(r.payments[0].time, "2026-03-05T11:30:00+05:30");
  EXPECT_EQ(r.payments[4].invoiceId, split.id);
  EXPECT_EQ(r.payments[5].invoiceId, split.id);
  EXPECT_EQ((std::pair{r.payments[4].mode, r.payments[5].mode}), (std::pair<std::string, std::string>{"cash", "upi"}));
  // The whole bill's 500, not the 200 paid by UPI, so adding up the rows of this list would count
  // a split bill twice.
  EXPECT_EQ(r.payments[5].amountPaise, Paise(500));
  EXPECT_EQ(r.payments[5].collectedBy, "Rani");
  EXPECT_EQ(r.payments[5].patientName, "Ravi");

  // A doctor in the period: only the bills of that doctor's visits, in every figure.
  auto ofRao = week();
  ofRao.doctorId = rao;
  r = analytics->Revenue(bound, ofRao);
  EXPECT_EQ(r.collectedPaise, Paise(1200));
  EXPECT_EQ(r.patients, 2);
  EXPECT_EQ(r.discountsPaise, Paise(0));
  EXPECT_EQ(json(r.byMode), R"({"card":700,"cash":300,"upi":200})");
  ASSERT_EQ(r.byDoctor.size(), 1u);
  EXPECT_EQ(r.byDoctor[0].name, "Dr Rao");
  EXPECT_EQ(r.byTill.size(), 2u);
  EXPECT_EQ(r.payments.size(), 3u);
  EXPECT_EQ(r.outstandingCount, 0);
  // The split bill counts once in the hours despite its two payments.
  std::int64_t hourBills = 0;
  for (const auto& h : r.hours) hourBills += h.bills;
  EXPECT_EQ(hourBills, 2);
}

// This figure goes by when a line was added to a stay's bill, not by when the bill is paid. Each
// bill below differs from the counted one in a single respect.
TEST_P(RevenueTest, StaysChargedCountsLinesAddedInThePeriodPaidOrNot) {
  auto ravi = patient("Ravi");
  auto s = stay(ravi);
  auto account = bill(ravi, std::nullopt, {{"bed", 150000}}, std::nullopt, "pending_payment", "reception", s);
  db->Exec(bound, "UPDATE invoice_items SET created_at = '2026-03-04 05:00:00' WHERE invoice_id = ?", account.id);
  // Same stay and same status, but its line was added in February.
  auto earlier = bill(ravi, std::nullopt, {{"bed", 90000}}, std::nullopt, "pending_payment", "reception", s);
  db->Exec(bound, "UPDATE invoice_items SET created_at = '2026-02-04 05:00:00' WHERE invoice_id = ?", earlier.id);
  // Its line falls in the week, but the bill is cancelled.
  auto dropped = bill(ravi, std::nullopt, {{"bed", 5000}}, std::nullopt, "cancelled", "reception", s);
  db->Exec(bound, "UPDATE invoice_items SET created_at = '2026-03-04 05:00:00' WHERE invoice_id = ?", dropped.id);
  EXPECT_EQ(analytics->Revenue(bound, week()).staysChargedPaise, Paise(150000));
}

TEST_P(RevenueTest, ItemsOfASourceWithTheirCostAndThePaymentsBehindAnItem) {
  auto ravi = patient("Ravi"), meena = patient("Meena");
  auto a = bill(ravi, std::nullopt,
                {{"medicine", 1200, 2, 100, "Paracetamol 500"}, {"bed", 200000, 2, 0, "General ward bed"}},
                "2026-03-03 05:00:00");
  dispensed(a.lines[0], 2, 300);
  auto b = bill(meena, std::nullopt, {{"medicine", 1200, 1, 0, "Paracetamol 500"}, {"consumable", 500, 1, 0, "Gauze"}},
                "2026-03-04 05:00:00");
  dispensed(b.lines[0], 1, 300);
  // The trailing space makes this a separate item, since descriptions are matched as they are
  // stored.
  bill(meena, std::nullopt, {{"medicine", 1200, 1, 0, "Paracetamol 500 "}}, "2026-03-04 06:00:00");
  bill(meena, std::nullopt, {{"consultation", 50000, 1, 0, "Consultation"}}, "2026-03-05 05:00:00");

  auto items = analytics->Items(bound, "pharmacy", week());
  std::vector<std::string> got;
  for (const auto& i : items) got.push_back(json(i));
  // Largest net amount first. An item with nothing dispensed against it shows a margin of 0, not
  // its whole net amount, because its cost is not known.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"description":"Paracetamol 500","qty":3,"grossPaise":3600,"discountPaise":100,)"
                     R"("netPaise":3500,"costPaise":900,"marginPaise":2600})",
                     R"({"description":"Paracetamol 500 ","qty":1,"grossPaise":1200,"discountPaise":0,)"
                     R"("netPaise":1200,"costPaise":0,"marginPaise":0})",
                     R"({"description":"Gauze","qty":1,"grossPaise":500,"discountPaise":0,"netPaise":500,)"
                     R"("costPaise":0,"marginPaise":0})"}));
  auto beds = analytics->Items(bound, "beds", week());
  ASSERT_EQ(beds.size(), 1u);
  EXPECT_EQ(beds[0].description, "General ward bed");
  EXPECT_EQ(beds[0].netPaise, Paise(400000));
  EXPECT_EQ(beds[0].marginPaise, Paise(0));
  // A source without categories is refused with a not-found error that quotes the name given, so a
  // mistyped name cannot pass for a period without sales. "other" is refused too.
  for (auto unknown : {"other", "bed", "", "Pharmacy", "'; DROP TABLE invoices; --"}) {
    try {
      analytics->Items(bound, unknown, week());
      // Reached only when the call did not throw. It records the failure and lets the loop go on
      // to the next name.
      ADD_FAILURE() << unknown;
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrNotFound)) << unknown;
      EXPECT_EQ(e.message(), "not found: source " + quote(unknown));
    }
  }

  auto paracetamol = analytics->Payments(bound, "Paracetamol 500", week());
  ASSERT_EQ(paracetamol.size(), 2u);
  EXPECT_EQ(paracetamol[0].invoiceId, b.id);
  // Searching by one item finds the bill, but the row names everything on that bill.
  EXPECT_EQ(paracetamol[0].items, "Paracetamol 500, Gauze");
  EXPECT_EQ(paracetamol[1].invoiceId, a.id);
  // An empty description means no filter, so the week's four bills come back, although none has a
  // payment row.
  EXPECT_EQ(analytics->Payments(bound, "", week()).size(), 4u);
  EXPECT_TRUE(analytics->Payments(bound, "paracetamol 500", week()).empty());
}

TEST_P(RevenueTest, ThePaymentsListHoldsTheLatestTwoHundred) {
  auto ravi = patient("Ravi");
  // One bill a minute from 03:00 to 06:20 UTC, which is 08:30 to 11:50 in Kolkata. One more than
  // the limit, so the oldest, at 08:30, is the one dropped and the list ends at 08:31.
  for (int i = 0; i < 201; ++i)
    bill(ravi, std::nullopt, {{"lab", 100}}, fmt::format("2026-03-03 {:02}:{:02}:00", 3 + i / 60, i % 60));
  auto rows = analytics->Payments(bound, "", week());
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front().time, "2026-03-03T11:50:00+05:30");
  EXPECT_EQ(rows.back().time, "2026-03-03T08:31:00+05:30");
}

TEST_P(RevenueTest, HoursAndDaysAreOfKolkataTime) {
  auto ravi = patient("Ravi"), meena = patient("Meena");
  // The two bills around 18:30 UTC share a stored date but fall on different Kolkata days, so
  // grouping by the stored date or hour would put them together. The last bill is exactly at the
  // period's end, which is excluded.
  bill(ravi, std::nullopt, {{"lab", 1000}}, "2026-03-02 04:00:00");     // Monday 09:30
  bill(ravi, std::nullopt, {{"lab", 2000}}, "2026-03-03 18:29:00");     // Tuesday 23:59
  bill(meena, std::nullopt, {{"lab", 4000}}, "2026-03-03 18:31:00");    // Wednesday 00:01
  bill(meena, std::nullopt, {{"lab", 8000}}, "2026-03-03 19:00:00");    // Wednesday 00:30
  bill(meena, std::nullopt, {{"lab", 16000}}, "2026-03-08 18:30:00");   // next Monday: outside

  auto r = analytics->Revenue(bound, week());
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> hours;
  for (const auto& h : r.hours)
    if (h.bills) hours.emplace_back(h.hour, h.collectedPaise.value(), h.bills);
  // The 00:01 and 00:30 bills share hour 0: 4000 + 8000.
  EXPECT_EQ(hours, (decltype(hours){{0, 12000, 2}, {9, 1000, 1}, {23, 2000, 1}}));

  auto s = analytics->dailySeries(bound, week());
  // Days without sales are present with zeros, so a chart has one point for each date.
  ASSERT_EQ(s.days.size(), 7u);
  EXPECT_EQ(json(s.days[0]), R"({"date":"2026-03-02","label":"2 Mar","collectedPaise":1000,"patients":1,)"
                             R"("bills":1,"averagePaise":1000,"pharmacyMarginPercent":0})");
  EXPECT_EQ(s.days[1].collectedPaise, Paise(2000));
  // The day's average is per bill, 12000 / 2, even though both bills are one patient's. The
  // dashboard's averageBill divides by patients instead.
  EXPECT_EQ(json(s.days[2]), R"({"date":"2026-03-04","label":"4 Mar","collectedPaise":12000,"patients":1,)"
                             R"("bills":2,"averagePaise":6000,"pharmacyMarginPercent":0})");
  EXPECT_EQ(json(s.days[6]), R"({"date":"2026-03-08","label":"8 Mar","collectedPaise":0,"patients":0,)"
                             R"("bills":0,"averagePaise":0,"pharmacyMarginPercent":0})");
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cells;
  for (const auto& c : s.cells) cells.emplace_back(c.weekday, c.hour, c.collectedPaise.value());
  // Weekdays count from Monday as 0, and an hour without money has no cell, unlike the 24 entries
  // Revenue() gives.
  EXPECT_EQ(cells, (decltype(cells){{0, 9, 1000}, {1, 23, 2000}, {2, 0, 12000}}));
}

// Points are value less previous, and percent is points over previous: 150 against 200 is -50
// points and -25 percent. With a previous of 0 there is no percent at all, which is kept apart
// from a percent of 0.
TEST(FigureMovements, AgainstThePreviousPeriod) {
  struct Case {
    double value, previous;
    bool lowerIsBetter;
    double points;
    std::optional<double> percent;
    bool better;
  };
  // A figure that has not moved counts as better when higher is better, and as not better when
  // lower is: compare 12 against 12 with 12.5 against 12.5.
  const Case cases[] = {
      {500, 0, false, 500, std::nullopt, true},  {150, 200, false, -50, -25, false},
      {12, 12, false, 0, 0, true},               {12.5, 12.5, true, 0, 0, false},
      {10, 20, true, -10, -50, true},            {0, 0, false, 0, std::nullopt, true},
      {0, 0, true, 0, std::nullopt, false},      {3, 4, false, -1, -25, false},
  };
  for (const auto& c : cases) {
    auto m = movement(c.value, c.previous, c.lowerIsBetter);
    EXPECT_EQ(m.points, c.points) << c.value << " against " << c.previous;
    EXPECT_EQ(m.percent, c.percent) << c.value << " against " << c.previous;
    EXPECT_EQ(m.better, c.better) << c.value << " against " << c.previous;
  }
  // With nothing to divide by, these give 0 and not infinity or NaN, which JSON could not carry.
  EXPECT_EQ(average(1000, 0), 0);
  EXPECT_EQ(average(1000, 3), 1000.0 / 3);
  EXPECT_EQ(marginPercent(Paise(50), Paise(0)), 0);
  EXPECT_EQ(marginPercent(Paise(-50), Paise(200)), -25);
  EXPECT_EQ(discountPercent(Paise(0), Paise(0)), 0);
  // The discount is measured against the price before it was given: 100 / (100 + 300) is 25
  // percent.
  EXPECT_EQ(discountPercent(Paise(100), Paise(300)), 25);
  // Percents go out as plain decimals, the shortest that read back the same.
  EXPECT_EQ(json(movement(500, 0)), R"({"value":500,"previous":0,"percent":null,"points":500,"better":true})");
  EXPECT_EQ(json(std::vector<double>{1e-5, 5e6, 1e21, -0.5}), "[0.00001,5000000,1000000000000000000000,-0.5]");
}

TEST_P(RevenueTest, TheDashboardSetsThePeriodAgainstTheOneBefore) {
  auto ravi = patient("Ravi"), meena = patient("Meena");
  // This week: 3,000 from two patients, 1,000 of it refunded; a pharmacy day from free batches.
  auto a = bill(ravi, std::nullopt, {{"medicine", 2000, 1, 0, "ORS"}}, "2026-03-03 05:00:00");
  dispensed(a.lines[0], 1, 0);
  bill(meena, std::nullopt, {{"lab", 1000, 1, 0, "CBC"}}, "2026-03-04 05:00:00");
  // Made this week, so it lowers this week's collected figure and pharmacy revenue, but not the
  // average per patient.
  refund(a.id, a.lines[0], 1000, "2026-03-05 05:00:00");
  // Last week: 1,000 from one patient, with a discount of 250 on it, its line dispensed from two
  // batches costing 600 in all (the line's amount counts once).
  auto prev = bill(ravi, std::nullopt, {{"medicine", 1250, 1, 250, "ORS"}}, "2026-02-25 05:00:00");
  // Two dispenses for one line: if the line's amount were added once per batch, revenue would be
  // 2000 and the margin 70 percent in place of 40.
  dispensed(prev.lines[0], 1, 500);
  dispensed(prev.lines[0], 1, 100);
  db->Exec(bound, "INSERT INTO discounts (invoice_id, kind, value, amount_paise, reason, approved_by) "
                  "VALUES (?, 'flat', 250, 250, 'staff', ?)", prev.id, staff);

  auto d = analytics->DashboardFor(bound, week());
  // The week before starts on Monday 23 February in Kolkata, which is 18:30 UTC on the 22nd.
  EXPECT_EQ(d.previousPeriod.from, test::at("2026-02-22 18:30:00"));
  // After refunds, 3000 - 1000, unlike collectedPaise from Revenue(), which is before them.
  EXPECT_EQ(d.collectedPaise, Paise(2000));
  EXPECT_EQ(json(d.collectedChange), R"({"value":2000,"previous":1000,"percent":100,"points":1000,"better":true})");
  EXPECT_EQ(json(d.patients), R"({"value":2,"previous":1,"percent":100,"points":1,"better":true})");
  // Before refunds, per patient: 3,000 / 2 against 1,000 / 1.
  EXPECT_EQ(json(d.averageBill), R"({"value":1500,"previous":1000,"percent":50,"points":500,"better":true})");
  // Pharmacy revenue after refunds 1,000 at no cost; last week 1,000 less 600.
  EXPECT_EQ(json(d.pharmacyMargin), R"({"value":100,"previous":40,"percent":150,"points":60,"better":true})");
  // Last week 250 was given on a price of 1250, so 20 percent. Here lower is better, so the fall
  // to 0 is marked as an improvement.
  EXPECT_EQ(json(d.discountShare), R"({"value":0,"previous":20,"percent":-100,"points":-20,"better":true})");
  ASSERT_EQ(d.series.size(), 7u);
  ASSERT_EQ(d.previousSeries.size(), 7u);
  // Tuesday's medicine came from a batch that cost nothing, so the margin is full; Wednesday sold
  // no pharmacy items and shows 0.
  EXPECT_EQ(d.series[1].pharmacyMarginPercent, 100);
  EXPECT_EQ(d.series[2].pharmacyMarginPercent, 0);
  EXPECT_EQ(d.previousSeries[2].date, "2026-02-25");
  EXPECT_EQ(d.previousSeries[2].pharmacyMarginPercent, 40);
  // Both bills are at 10:30 in Kolkata but on different weekdays, so these are weekday and hour
  // cells, and only those with money.
  EXPECT_EQ(d.hours.size(), 2u);
  ASSERT_EQ(d.bestSellers.size(), 2u);
  EXPECT_EQ(d.bestSellers[0].description, "ORS");
}

// Items are grouped by description alone. Grouped by rate item, the two CBC lines would stand
// apart as 300 and 250 and the top five would be different.
TEST_P(RevenueTest, BestSellersAreFiveDescriptionsWhateverTheirRateItem) {
  auto ravi = patient("Ravi");
  auto rate = [&](const char* code) {
    return db->InsertID(bound, "INSERT INTO rate_items (code, name, category) VALUES (?, 'CBC', 'lab')",
                        code);
  };
  auto b = bill(ravi, std::nullopt, {{"lab", 300, 1, 0, "CBC"}, {"lab", 250, 1, 0, "CBC"}}, "2026-03-03 05:00:00");
  db->Exec(bound, "UPDATE invoice_items SET rate_item_id = ? WHERE id = ?", rate("CBC-1"), b.lines[0]);
  db->Exec(bound, "UPDATE invoice_items SET rate_item_id = ? WHERE id = ?", rate("CBC-2"), b.lines[1]);
  // Five more items from 100 to 500. With CBC that makes six, so "Test 1" is the one cut off by
  // the limit.
  for (int i = 1; i <= 5; ++i) bill(ravi, std::nullopt, {{"lab", 100 * i, 1, 0, "Test " + std::to_string(i)}}, "2026-03-04 05:00:00");
  auto best = analytics->bestSellers(bound, 5, week());
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& i : best) got.emplace_back(i.description, i.netPaise.value());
  EXPECT_EQ(got, (decltype(got){{"CBC", 550}, {"Test 5", 500}, {"Test 4", 400}, {"Test 3", 300}, {"Test 2", 200}}));
}

TEST_P(RevenueTest, AFailingStatementEndsTheCallInItsOwnWords) {
  if (GetParam() == Backend::Postgres) GTEST_SKIP() << "the clinic's role may not drop a table";
  auto ravi = patient("Ravi");
  bill(ravi, std::nullopt, {{"medicine", 1000}}, "2026-03-03 05:00:00");
  db->Exec(bound, "DROP TABLE refund_items");
  // Gives back the error's text, or "no failure" when the call succeeds, which matches none of the
  // expected openings and so fails the check.
  auto failure = [&](auto call) -> std::string {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  };
  // Searching backwards from position 0 can only match at the start, so this asks whether the
  // message begins with these words. What follows is the database's own text and is left open.
  EXPECT_EQ(failure([&] { analytics->Revenue(bound, week()); }).rfind("reading refunds by category: ", 0), 0u);
  EXPECT_EQ(failure([&] { analytics->DashboardFor(bound, week()); }).rfind("reading refunds by category: ", 0), 0u);
  // Item costs come from the dispenses, so without that table the drill-down fails, and its
  // message names the source asked for.
  db->Exec(bound, "DROP TABLE dispenses");
  EXPECT_EQ(failure([&] { analytics->Items(bound, "pharmacy", week()); }).rfind("reading items for pharmacy: ", 0), 0u);
}

TEST_P(RevenueTest, AnotherClinicsBillsNeverReachTheFigures) {
  if (GetParam() == Backend::SQLite) GTEST_SKIP() << "a clinic's own database holds no other clinic";
  // These rows are written under the other clinic's context and read under this one's. The paid
  // bill falls in the week and the due one would be owed, so either would show in the figures if
  // it were visible.
  otherClinic([&](const Ctx& other) {
    auto p = db->InsertID(other, "INSERT INTO patients (code, name) VALUES ('P-B', 'Bela')");
    auto b = db->InsertID(other,
                          "INSERT INTO invoices (number, patient_id, status, subtotal_paise, total_paise, paid_at) "
                          "VALUES ('B-1', ?, 'paid', 900, 900, '2026-03-03 05:00:00')",
                          p);
    db->Exec(other, "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, amount_paise) "
                    "VALUES (?, 'CBC', 'lab', 900, 900)", b);
    db->InsertID(other, "INSERT INTO invoices (number, patient_id, status, subtotal_paise, total_paise) "
                        "VALUES ('B-2', ?, 'due', 700, 700)", p);
  });
  auto d = analytics->DashboardFor(bound, week());
  EXPECT_EQ(d.collectedPaise, Paise(0));
  EXPECT_EQ(d.outstandingPaise, Paise(0));
  EXPECT_TRUE(d.bestSellers.empty());
  EXPECT_TRUE(analytics->Items(bound, "lab", week()).empty());
  EXPECT_TRUE(analytics->Payments(bound, "", week()).empty());
}

// Without this the TEST_P cases above would not run. A new database kind is added to this list.
INSTANTIATE_TEST_SUITE_P(Databases, RevenueTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
