// The OP and bill registers and the shelf's dispatch, on rows written as the desk writes them, on
// both databases.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "modules/billing/billing.hpp"
#include "modules/billing/printing.hpp"
#include "modules/billing/stay_deposits.hpp"
#include "modules/documents/branding.hpp"
#include "modules/reports/reports.hpp"
#include "realtime/hub.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::at;

// Stay billing's deposits as the test sets them, with the period each call asked for.
class RecordedDeposits final : public StayDeposits {
 public:
  // A deposit looked up on its own is never found here; the tests in this file set deposits for
  // whole periods.
  std::optional<DepositRow> deposit(const Ctx&, std::int64_t) const override { return std::nullopt; }
  std::vector<DepositRow> periodDeposits(const Ctx&, const Period& p) const override {
    // The call is const, so the list it writes to has to be mutable.
    asked.push_back(p);
    return rows;
  }
  // Handed back whatever period is asked for, so a test must itself give the rows times that suit
  // its day.
  std::vector<DepositRow> rows;
  mutable std::vector<Period> asked;
};

// The shelf with a step run after each page of bills it reads.
class HookedReports final : public Reports {
 public:
  using Reports::Reports;
  // Empty unless a test sets it. Pages are numbered from 0.
  std::function<void(std::size_t page)> afterPage;

 protected:
  // The page is read before the step runs, so what the step writes cannot be in the page being
  // returned, but a later page may pick it up.
  std::vector<RegisterBill> billPage(const Ctx& ctx, const std::string& from, const std::string& to,
                                     std::int64_t afterId, std::int64_t size) const override {
    auto page = Reports::billPage(ctx, from, to, afterId, size);
    // The count moves on only while a step is set, and it is not reset between tables: a second
    // table read from the same object goes on from the last number.
    if (afterPage) afterPage(pages_++);
    return page;
  }

 private:
  mutable std::size_t pages_ = 0;
};

// The tests share one clinic with two doctors and a receptionist. The helpers write rows straight
// into the tables, so a test controls each time, status and amount itself without going through
// billing.
class Registers : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function. Without this
    // check the lines below would use a database that may never have been opened.
    if (HasFatalFailure() || IsSkipped()) return;
    // The order matters: printing is built from billing and branding, and reports from printing,
    // so each optional must be filled before the next line dereferences it.
    billing.emplace(*db, hub, clock, BillingNeighbours{});
    branding.emplace(*db, (std::filesystem::temp_directory_path() / "sv-reports-branding").string());
    printing.emplace(*db, *billing, *branding, deposits);
    reports.emplace(*db, *printing, deposits, clock);
    rao = exec("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Rao', 'doctor', 'x')");
    iyer = exec("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Iyer', 'doctor', 'x')");
    meena = exec("INSERT INTO staff (name, role, pin_hash) VALUES ('Meena', 'receptionist', 'x')");
  }

  // Runs an insert as the bound clinic and returns the new row's id. Callers that don't need the
  // id drop it.
  template <typename... A>
  std::int64_t exec(const std::string& sql, A&&... args) {
    return db->InsertID(bound, sql, std::forward<A>(args)...);
  }
  // Codes follow the order of the calls, from P-1, and the expected rows rely on that. An age left
  // out is stored as null, a sex or phone left out as empty text.
  std::int64_t patient(const std::string& name, std::optional<std::int64_t> age = std::nullopt,
                       const std::string& sex = "", const std::string& phone = "") {
    return exec("INSERT INTO patients (code, name, age_years, sex, phone) VALUES (?, ?, ?, ?, ?)",
                "P-" + std::to_string(++codes), name, age, sex, phone);
  }
  // A visit arrived at a UTC time, on the Kolkata day of that time.
  std::int64_t visit(std::int64_t patientId, const std::string& arrivedUTC, const std::string& kind = "op",
                     std::int64_t doctor = 0, const std::string& status = "waiting", const std::string& token = "") {
    // An empty token and a doctor of 0 are stored as null. The token's date comes from the local
    // day, so an arrival at 18:30 UTC on the 14th is dated the 15th.
    return exec(
        "INSERT INTO visits (patient_id, token, token_date, kind, doctor_id, reason, status, arrived_at) "
        "VALUES (?, ?, ?, ?, ?, 'fever', ?, ?)",
        patientId, token.empty() ? std::optional<std::string>() : token, localDay(at(arrivedUTC)), kind,
        doctor ? std::optional<std::int64_t>(doctor) : std::nullopt, status, arrivedUTC);
  }
  // Amounts are in paise and total is what is left after the discount: a total of 150000 with a
  // discount of 5000 stores a subtotal of 155000.
  std::int64_t bill(std::int64_t patientId, std::optional<std::int64_t> visitId, const std::string& status,
                    std::int64_t total, const std::string& createdUTC, std::int64_t discount = 0,
                    const std::string& till = "reception") {
    // The paid time is filled only for status "paid" and equals the created time. No payment is
    // written here, so a test that expects a mode or a collector must also call pay.
    auto id = exec(
        "INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, discount_paise, "
        "total_paise, created_at, paid_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        "IN-" + std::to_string(++numbers), patientId, visitId, status, till, total + discount, discount, total,
        createdUTC, status == "paid" ? std::optional<std::string>(createdUTC) : std::nullopt);
    // One item carries the whole total, which is why the bill register's rows read "Consultation".
    exec("INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, amount_paise) "
         "VALUES (?, 'Consultation', 'consultation', ?, ?)",
         id, total, total);
    return id;
  }
  // The amount is not checked against the bill, and the bill's status stays as it was. A second
  // call adds another payment to the same bill.
  void pay(std::int64_t invoice, const std::string& mode, std::int64_t amount, std::int64_t by) {
    exec("INSERT INTO payments (invoice_id, mode, amount_paise, collected_by) VALUES (?, ?, ?, ?)", invoice, mode,
         amount, by);
  }
  // One Kolkata day with no doctor chosen and everything else left at its default; the tests
  // change the returned scope when they need a doctor or a reader without money.
  ReportScope dayScope(const std::string& day) { return {.period = dayPeriod(day, clock.now())}; }

  test::FakeClock clock{"2026-12-14 12:00:00"};  // Monday 14 December 2026, 5:30 PM in Kolkata
  // The log lines are thrown away.
  realtime::Hub hub{Logger([](std::string_view) {})};
  // Declared before the optionals that are built with it, as are the clock and the hub. Members
  // are destroyed in reverse order, so these outlast the objects made from them.
  RecordedDeposits deposits;
  std::optional<Billing> billing;
  std::optional<Branding> branding;
  std::optional<Printing> printing;
  std::optional<HookedReports> reports;
  std::int64_t rao = 0, iyer = 0, meena = 0;
  // Raised before use, so the first patient is P-1 and the first bill IN-1. Each test gets a new
  // fixture and starts from there again.
  int codes = 0, numbers = 0;
};

// Monday 14 December 2026: an OP visit at 9:00, a casualty at 10:00 that is no MLC and a
// medico-legal one at 11:00 with a blank number; an inpatient, a cancelled visit and one of the
// next day that the register leaves out.
class OPRegisterTest : public Registers {
 protected:
  void SetUp() override {
    Registers::SetUp();
    // The check is repeated because the early return in Registers::SetUp comes back here as an
    // ordinary return.
    if (HasFatalFailure() || IsSkipped()) return;
    ravi = patient("Ravi Kumar", 34, "male", "9876543210");
    // Sita has a sex and no age, Arun below an age and no sex, so the age cell is tried with
    // either half missing: "F" and "5", beside Ravi's "34 M".
    const auto sita = patient("Sita", std::nullopt, "female");
    const auto arun = patient("Arun", 5);
    op = visit(ravi, "2026-12-14 03:30:00", "op", rao, "closed", "A-1");
    exec("INSERT INTO consultations (visit_id, doctor_id, review_on) VALUES (?, ?, '2026-12-20')", op, rao);
    // A second consultation on the same visit. The visit must still be one row, showing the later
    // review date, 21 December.
    exec("INSERT INTO consultations (visit_id, doctor_id, review_on) VALUES (?, ?, '2026-12-21')", op, rao);
    // Of the three bills on this visit, the paid 500.00 and the due 300.00 count as billed, 800.00
    // in all. The cancelled 1,000.00 does not, and only 500.00 was paid.
    pay(bill(ravi, op, "paid", 50000, "2026-12-14 03:40:00"), "cash", 50000, meena);
    bill(ravi, op, "due", 30000, "2026-12-14 03:41:00");
    bill(ravi, op, "cancelled", 100000, "2026-12-14 03:42:00");
    const auto plain = visit(arun, "2026-12-14 04:30:00", "casualty", iyer);
    exec("INSERT INTO casualty_cases (visit_id, case_type, is_mlc, mlc_number) VALUES (?, 'other', 0, '')", plain);
    const auto mlc = visit(sita, "2026-12-14 05:30:00", "casualty", iyer);
    // The number holds nothing but spaces, so the cell falls back to "YES". The case above is no
    // MLC and its cell stays empty.
    exec("INSERT INTO casualty_cases (visit_id, case_type, is_mlc, mlc_number) VALUES (?, 'assault', 1, '  ')", mlc);
    pay(bill(sita, mlc, "paid", 20000, "2026-12-14 05:40:00"), "upi", 20000, meena);
    visit(ravi, "2026-12-14 06:00:00", "ip", rao);
    visit(sita, "2026-12-14 06:30:00", "op", rao, "cancelled");
    // 18:30 UTC is the first moment of the 15th, exactly where the 14th ends, so it tests that the
    // end is not included.
    visit(arun, "2026-12-14 18:30:00", "op", rao);  // midnight: the 15th
  }
  std::int64_t op = 0, ravi = 0;
};

// Casualty comes before OP whatever the hour: the rows run 10:00, 11:00 and then 9:00, each group
// by arrival.
TEST_P(OPRegisterTest, ListsTheDaysOutpatientsCasualtyFirstWithWhatTheyWereBilledAndPaid) {
  const auto t = reports->Table(bound, "op", dayScope("2026-12-14"));
  ASSERT_EQ(t.rows.size(), 3u);
  // Arun has no bills, and his money cells still read "0.00" rather than being left empty.
  const std::vector<std::string> first{"1", "", "10:00 AM", "P-3", "Arun", "5", "", "Dr Iyer", "fever", "", "", "0.00",
                                       "0.00", ""};
  EXPECT_EQ(t.rows[0], first);
  EXPECT_EQ(t.rows[1][2], "11:00 AM");
  EXPECT_EQ(t.rows[1][9], "YES");
  EXPECT_EQ(t.rows[1][5], "F");
  const std::vector<std::string> third{"3",       "A-1",    "9:00 AM", "P-1",      "Ravi Kumar", "34 M",   "9876543210",
                                      "Dr Rao",  "fever",  "",        "21 Dec",   "800.00",     "500.00", ""};
  EXPECT_EQ(t.rows[2], third);
  EXPECT_EQ(t.links[2], "/patients/" + std::to_string(ravi));
  // Keys hold the full value behind a shortened cell: the UTC time behind "9:00 AM" and the whole
  // date behind "21 Dec", which has no year.
  EXPECT_EQ(t.keys[2][2], "2026-12-14T03:30:00Z");
  EXPECT_EQ(t.keys[2][10], "2026-12-21");
  // Billed is 800.00 + 200.00 and paid is 500.00 + 200.00.
  EXPECT_EQ(t.totals, (std::vector<std::string>{"", "", "", "", "", "", "", "", "", "", "Total", "1,000.00", "700.00",
                                                 ""}));
  EXPECT_EQ(t.summary,
            "3 patients \u00b7 billed \u20b91,000.00 \u00b7 collected \u20b9700.00 \u00b7 1 to come back \u00b7 1 "
            "medico-legal case");
  EXPECT_EQ(t.figure, "3");
  EXPECT_EQ(t.stats.size(), 4u);
  EXPECT_EQ(t.stats[2].label, "Paid on these visits");
  EXPECT_EQ(t.stats[2].value, "\u20b9700.00");
  double sum = 0;
  for (const auto& c : t.columns) sum += c.Width;
  // Widths are shares of the sheet and must add up to 1; the tolerance allows for rounding in the
  // sum.
  EXPECT_NEAR(sum, 1.0, 1e-9);
  EXPECT_DOUBLE_EQ(t.columns[2].Width, 0.056);
}

// Without money the Billed and Paid columns go, leaving 12 of 14, and with them the totals, the
// money stats and the amounts in the summary.
TEST_P(OPRegisterTest, AReaderWithoutMoneyGetsTwelveColumnsNoTotalsAndTwoStats) {
  auto scope = dayScope("2026-12-14");
  scope.showMoney = false;
  const auto t = reports->Table(bound, "op", scope);
  ASSERT_EQ(t.columns.size(), 12u);
  double sum = 0;
  for (const auto& c : t.columns) {
    sum += c.Width;
    EXPECT_NE(c.Title, "Billed");
    EXPECT_NE(c.Title, "Paid");
  }
  EXPECT_NEAR(sum, 1.0, 1e-9);
  // Column 8 is the complaint. It has to grow past 0.127 while the sum stays 1, so the width of
  // the dropped columns is given out again and not lost.
  EXPECT_GT(t.columns[8].Width, 0.127);
  EXPECT_TRUE(t.totals.empty());
  ASSERT_EQ(t.stats.size(), 2u);
  EXPECT_EQ(t.stats[0].label, "Patients");
  EXPECT_EQ(t.stats[1].label, "To come back");
  EXPECT_EQ(t.rows[2].size(), 12u);
  EXPECT_EQ(t.summary, "3 patients \u00b7 1 to come back \u00b7 1 medico-legal case");
  EXPECT_EQ(t.holds, "Every outpatient you saw: token, patient, complaint, next visit");
}

// The range takes in the 15th, so Arun's midnight visit now appears beside Ravi's. The casualty
// visits are Dr Iyer's and drop out, and the inpatient and cancelled visits stay out although they
// are Dr Rao's.
TEST_P(OPRegisterTest, AWeekShowsTheDayBesideTheTimeInAWiderColumnAndADoctorNarrowsIt) {
  auto scope = ReportScope{.period = ResolvePeriod("custom", "2026-12-08", "2026-12-15", clock.now())};
  // The id narrows the rows; the name set below it is the one expected in the sheet's title. They
  // are separate fields, so a caller has to set both.
  scope.period.doctorId = rao;
  scope.doctorName = "Dr Rao";
  const auto t = reports->Table(bound, "op", scope);
  EXPECT_DOUBLE_EQ(t.columns[2].Width, 0.088);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0][2], "14 Dec 9:00 AM");
  EXPECT_EQ(t.rows[1][2], "15 Dec 12:00 AM");
  EXPECT_EQ(sheetTitle(t, scope), "OP Register \u00b7 Dr Rao");
}

TEST_P(OPRegisterTest, AnEmptyDayHasItsSentenceZeroPatientsAndZeroTotals) {
  const auto t = reports->Table(bound, "op", dayScope("2026-12-13"));
  EXPECT_TRUE(t.rows.empty());
  EXPECT_EQ(t.empty, "No patients were seen in this period.");
  // The amounts stay at zero, but the parts about coming back and medico-legal cases are left out
  // when there are none.
  EXPECT_EQ(t.summary, "0 patients \u00b7 billed \u20b90.00 \u00b7 collected \u20b90.00");
  EXPECT_EQ(t.totals[10], "Total");
  EXPECT_EQ(t.totals[11], "0.00");
  EXPECT_EQ(t.totals[12], "0.00");
  EXPECT_EQ(t.stats[1].value, "\u20b90.00");
}

TEST_P(OPRegisterTest, ShowsOnlyTheBoundClinicsVisits) {
  // The other clinic's visit falls on the same day and hour as the bound clinic's, so nothing but
  // the clinic can keep it out.
  otherClinic([&](const Ctx& c) {
    auto p = db->InsertID(c, "INSERT INTO patients (code, name) VALUES ('P-9', 'Elsewhere')");
    db->Exec(c, "INSERT INTO visits (patient_id, token_date, arrived_at) VALUES (?, '2026-12-14', ?)", p,
             "2026-12-14 04:00:00");
  });
  EXPECT_EQ(reports->Table(bound, "op", dayScope("2026-12-14")).rows.size(), 3u);
}

// All 450 bills share one created time, so time alone cannot order them or mark where a page
// ended. The order they were written in decides, giving IN-1 to IN-450.
TEST_P(Registers, TheBillRegisterListsEveryBillOfTheDayOnceOldestFirstAcrossPages) {
  const auto p = patient("Ravi");
  for (int i = 0; i < 450; ++i) bill(p, std::nullopt, "paid", 100, "2026-12-14 04:00:00");
  // One second before Kolkata's midnight, which is 18:30 UTC, so it belongs to the day before.
  bill(p, std::nullopt, "paid", 100, "2026-12-13 18:29:59");  // the 13th in Kolkata
  const auto t = reports->Table(bound, "bills", dayScope("2026-12-14"));
  ASSERT_EQ(t.rows.size(), 450u);
  EXPECT_EQ(t.rows.front()[1], "IN-1");
  EXPECT_EQ(t.rows.back()[1], "IN-450");
  EXPECT_EQ(t.rows.back()[0], "450");
  EXPECT_EQ(t.stats[0].value, "450");
  EXPECT_EQ(t.totals[8], "450.00");
}

// The bill written after the first page is read must turn up once, in a later page: 250 + 1 = 251
// rows. The stat and the total must agree with the rows listed, not with a count taken earlier.
TEST_P(Registers, ABillRaisedBetweenTwoPagesIsListedOnceAndMovesNoOther) {
  const auto p = patient("Ravi");
  for (int i = 0; i < 250; ++i) bill(p, std::nullopt, "paid", 100, "2026-12-14 04:00:00");
  reports->afterPage = [&](std::size_t page) {
    // Limited to page 0, since the step runs after each page and would otherwise add a bill every
    // time.
    if (page == 0) bill(p, std::nullopt, "paid", 100, "2026-12-14 11:00:00");
  };
  const auto t = reports->Table(bound, "bills", dayScope("2026-12-14"));
  std::set<std::string> numbers;
  // insert gives false in second when the number is already in the set, so a bill listed twice
  // fails here and is named.
  for (const auto& r : t.rows) EXPECT_TRUE(numbers.insert(r[1]).second) << r[1] << " twice";
  EXPECT_EQ(t.rows.size(), 251u);
  EXPECT_EQ(t.stats[0].value, std::to_string(t.rows.size()));
  EXPECT_EQ(t.totals[8], "251.00");
}

// One row of each kind, timed half an hour to an hour apart so that their order in the register is
// fixed by time.
TEST_P(Registers, BillsCreditNotesAndDepositsWithHowTheyWerePaidAndByWhom) {
  const auto ravi = patient("Ravi");
  const auto tokenVisit = visit(ravi, "2026-12-14 03:30:00", "op", rao, "closed", "A-7");
  const auto paid = bill(ravi, tokenVisit, "paid", 150000, "2026-12-14 03:35:00", 5000);
  const auto link = [](std::int64_t id) { return "/billing/" + std::to_string(id); };
  // The bill is paid in two modes, and its row shows the mode and collector of the later payment,
  // UPI and Dr Rao, although the cash part is larger.
  pay(paid, "cash", 100000, meena);
  pay(paid, "upi", 50000, rao);
  // A cancelled bill is listed and counted among the 3 bills, but its 700.00 and its 20.00
  // discount stay out of the totals.
  const auto cancelled = bill(ravi, std::nullopt, "cancelled", 70000, "2026-12-14 04:00:00", 2000);
  const auto unpaid = bill(ravi, std::nullopt, "pending_payment", 30000, "2026-12-14 05:00:00", 0, "pharmacy");
  exec("INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, approved_by, created_at) "
       "VALUES ('CN-1', ?, 'reception', 'cash', 15000, 'doctor_away', ?, ?, '2026-12-14 06:00:00')",
       paid, meena, meena);
  // The first deposit has no stay and gets an empty link; the second links to stay 7, and the
  // spaces around its number are trimmed in the text.
  deposits.rows = {
      DepositRow{.number = "DR-0001", .kind = "deposit", .mode = "upi", .amount = Paise(500000),
                 .createdAt = "2026-12-14 07:00:00", .takenBy = "Meena", .patientName = "Sita"},
      DepositRow{.number = "DR-0002", .kind = "refund", .mode = "cash", .amount = Paise(200000),
                 .createdAt = "2026-12-14 08:00:00", .takenBy = "Meena", .patientName = "Sita", .admissionId = 7,
                 .admissionNumber = " IP-0007 ", .refundOf = "DR-0001"},
  };
  const auto t = reports->Table(bound, "bills", dayScope("2026-12-14"));
  ASSERT_EQ(t.rows.size(), 6u);
  using Row = std::vector<std::string>;
  EXPECT_EQ(t.rows[0], (Row{"1", "IN-1", "9:05 AM", "Ravi", "A-7", "Reception", "Consultation", "50.00", "1,500.00",
                            "UPI", "Paid", "Dr Rao"}));
  EXPECT_EQ(t.rows[1], (Row{"2", "IN-2", "9:30 AM", "Ravi", "", "Reception", "Consultation", "20.00", "700.00", "",
                            "Cancelled", ""}));
  EXPECT_EQ(t.rows[2], (Row{"3", "IN-3", "10:30 AM", "Ravi", "", "Pharmacy", "Consultation", "", "300.00", "", "Unpaid",
                            ""}));
  EXPECT_EQ(t.rows[3], (Row{"4", "CN-1", "11:30 AM", "Ravi", "", "Reception",
                            "Credit note against IN-1 \u00b7 The doctor could not come", "", "- 150.00", "Cash", "Refund",
                            "Meena"}));
  EXPECT_EQ(t.rows[4], (Row{"5", "DR-0001", "12:30 PM", "Sita", "", "Reception", "Deposit \u00b7 a bed held", "",
                            "5,000.00", "UPI", "Deposit", "Meena"}));
  EXPECT_EQ(t.rows[5], (Row{"6", "DR-0002", "1:30 PM", "Sita", "", "Reception",
                            "Deposit DR-0001 given back \u00b7 IP-0007", "", "- 2,000.00", "Cash", "Returned", "Meena"}));
  // The credit note links to the bill it was given against.
  EXPECT_EQ(t.links, (Row{link(paid), link(cancelled), link(unpaid), link(paid), "", "/ward/stays/7"}));
  EXPECT_EQ(t.keys[4][2], "2026-12-14T07:00:00Z");
  // The total is 1,500.00 + 300.00. The credit note and the deposits are rows of the table but are
  // not added in.
  EXPECT_EQ(t.totals, (Row{"", "", "", "", "", "", "Total", "50.00", "1,800.00", "", "", ""}));
  // Kept is 1,800.00 less the 150.00 credit note. Deposits stand apart because money held for a
  // stay is not income.
  EXPECT_EQ(t.summary,
            "3 bills \u00b7 \u20b91,800.00 \u00b7 1 credit note \u00b7 - \u20b9150.00 \u00b7 kept \u20b91,650.00 "
            "\u00b7 deposits \u20b95,000.00, given back \u20b92,000.00 \u2014 not revenue");
  // Deposits held: 5,000.00 taken less 2,000.00 given back.
  EXPECT_EQ(t.stats[3].value, "\u20b93,000.00");
  EXPECT_EQ(t.figure, "\u20b91,800.00");
  // The deposits must be asked for once per table, with the period's own bounds: midnight on the
  // 14th is 18:30 UTC on the 13th.
  ASSERT_EQ(deposits.asked.size(), 1u);
  EXPECT_EQ(SQLTime(deposits.asked[0].from), "2026-12-13 18:30:00");
}

// An unknown key and a known key that cannot be served here are different errors, so a caller can
// tell them apart.
TEST_P(Registers, TheShelfDispatchesByExactKeyAndDropsTheDoctorWhereNotTaken) {
  auto scope = dayScope("2026-12-14");
  scope.period.doctorId = rao;
  scope.doctorName = "Dr Rao";
  const auto [found, text] = test::thrown([&] { reports->Table(bound, "Week", scope); }, ErrNotFound);
  EXPECT_TRUE(found);
  EXPECT_EQ(text, "not found: report \"Week\"");
  // This shelf is given no attendance to read the muster roll from.
  const auto [unbuilt, sentence] = test::thrown([&] { reports->Table(bound, "muster", scope); }, ErrReportNotBuilt);
  EXPECT_TRUE(unbuilt);
  EXPECT_EQ(sentence, "This part of Sorvantile is not built yet.");
  EXPECT_EQ(Reports::Keys().size(), 9u);

  reports->Table(bound, "bills", scope);
  // Still one call: the two failed tables above never reached the deposits.
  ASSERT_EQ(deposits.asked.size(), 1u);
  // Bills are not kept by doctor, so the scope's doctor is removed before the period is passed on.
  // Otherwise the sheet would bear a doctor's name over the whole clinic's money.
  EXPECT_FALSE(deposits.asked[0].doctorId.has_value());
  const auto lines = reports->Lines(bound, {"op", "bills"}, scope);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].byDoctor);
  EXPECT_FALSE(lines[1].byDoctor);
  EXPECT_EQ(lines[1].figure, "\u20b90.00");
  // One unknown key fails the whole request, even after a good one.
  EXPECT_TRUE(test::thrown([&] { reports->Tables(bound, {"op", "nope"}, scope); }, ErrNotFound).first);
}

// Being listed depends on practising and not on the role: Nurse Anu is in and the receptionist
// Meena is not. Names sort within the active staff, and the inactive Dr Bose comes last although
// his name sorts first.
TEST_P(Registers, TheDoctorsAreThoseWhoSeePatientsActiveOnesFirst) {
  // SetUp here does not insert this name; clearing the flag keeps it out of the expected list.
  db->Exec(bound, "UPDATE staff SET practises = 0 WHERE name = 'Asha'");
  exec("INSERT INTO staff (name, role, pin_hash, active) VALUES ('Dr Bose', 'doctor', 'x', 0)");
  exec("INSERT INTO staff (name, role, pin_hash, practises) VALUES ('Nurse Anu', 'nurse', 'x', 1)");
  std::vector<std::string> names;
  for (const auto& d : reports->Doctors(bound)) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Dr Iyer", "Dr Rao", "Nurse Anu", "Dr Bose"}));
}

TEST_P(Registers, ADayRegisterIsOneSheetUnderTheClinicsHeading) {
  const auto doc = reports->OPRegister(bound, "2026-12-14", " Meena ");
  // rfind from position 0 can match only at the start, so this is a prefix check on the PDF's
  // header.
  EXPECT_EQ(doc.Body.rfind("%PDF-", 0), 0u);
  const auto head = reports->registerHead(bound, "Payout statement", at("2025-03-14 06:00:00"), " Meena ");
  // The heading's number field carries the day written out, and the collector's name is trimmed of
  // its spaces.
  EXPECT_EQ(head.Number, "Friday, 14 March 2025");
  EXPECT_EQ(head.CollectedBy, "Meena");
  EXPECT_EQ(head.Kind, "Payout statement");
}

TEST_P(Registers, ADatabaseFaultIsWrappedAndNoTableComesBack) {
  if (GetParam() == test::Backend::Postgres) GTEST_SKIP() << "the clinic's role may not drop a table";
  // Removes a table the OP register has to read, so that the query itself fails.
  db->Exec(bound, "DROP TABLE casualty_cases");
  const auto [_, text] = test::thrown([&] { reports->Table(bound, "op", dayScope("2026-12-14")); }, ErrNotFound);
  // Only the start is compared, because the rest of the text comes from the database.
  EXPECT_EQ(text.rfind("reading the day's visits: ", 0), 0u) << text;
}

// A fixture's parameterised tests run only once it is instantiated. OPRegisterTest inherits the
// helpers from Registers but not its tests, so each needs its own line.
INSTANTIATE_TEST_SUITE_P(Both, Registers, ::testing::Values(test::Backend::SQLite, test::Backend::Postgres),
                         test::backendName);
INSTANTIATE_TEST_SUITE_P(Both, OPRegisterTest, ::testing::Values(test::Backend::SQLite, test::Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
