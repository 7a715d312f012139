// Tokens and the day's queues on a migrated clinic database: numbering by value under the
// counter, the unpaid refusal, and how the doctor's part of the queue splits.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "domain/errors.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/reception.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::at;

// Visits and bills are inserted directly, so a test can choose states, days and tokens freely, and
// only the reception's own steps are under test. The fixed clock decides which day counts as
// today.
class TokensTest : public test::ClinicDB {
 protected:
  void SetUp() override {
    test::ClinicDB::SetUp();
    doctor = addStaff("Dr Rao", "doctor");
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    reception = std::make_unique<Reception>(*db, hub, *billing, clock);
    db->Exec(ctx, "INSERT INTO patients (id, code, name, age_years, sex) VALUES (1, 'P-000001', 'Meena', 34, 'female')");
  }
  // A visit of patient 1; `arrived` orders the queue.
  std::int64_t visit(const std::string& kind, const std::string& status = "registered",
                     const std::string& day = "2025-03-05", const std::string& arrived = "2025-03-05 04:00:00",
                     std::optional<std::string> token = std::nullopt) {
    // The day and the arrival time are set separately, so a visit of another day needs its `day`
    // given. No token is stored as NULL.
    return db->InsertID(ctx,
                        "INSERT INTO visits (patient_id, token_date, kind, doctor_id, status, arrived_at, token) "
                        "VALUES (1, ?, ?, ?, ?, ?, ?)",
                        day, kind, doctor, status, arrived, token);
  }
  // The counter is static so that each bill gets a number of its own. Each bill is for 30000, and
  // `paid_at` is filled whatever the status.
  void bill(std::int64_t visitId, const std::string& status) {
    static int n = 0;
    db->Exec(ctx,
             "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, total_paise, paid_at) "
             "VALUES (?, 1, ?, ?, 30000, 30000, '2025-03-05 04:00:00')",
             "IN-" + std::to_string(++n), visitId, status);
  }

  // 5 March 2025, 4 PM in Kolkata.
  test::FakeClock clock{at("2025-03-05 10:30:00")};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Reception> reception;
  std::int64_t doctor = 0;
};

TEST_F(TokensTest, NumbersFollowTheDaysHighestByValueForEachPrefix) {
  // A day that already reached T-999 (and holds a stray token that is no number).
  visit("op", "waiting", "2025-03-05", "2025-03-05 01:00:00", "T-999");
  visit("op", "waiting", "2025-03-05", "2025-03-05 01:00:00", "T-0x");
  visit("op", "waiting", "2025-03-04", "2025-03-04 01:00:00", "T-5000");  // another day's numbers do not count
  const auto a = visit("op"), b = visit("op"), c = visit("casualty", "in_service");
  EXPECT_EQ(reception->IssueToken(ctx, a), "T-1000");
  // As text "T-999" sorts above "T-1000", so a plain text maximum would give out T-1000 twice.
  // Comparing by value gives 1001, and the stray T-0x is passed over.
  EXPECT_EQ(reception->IssueToken(ctx, b), "T-1001");
  EXPECT_EQ(reception->IssueToken(ctx, a), "T-1000");  // kept, nothing written
  // Casualties have their own prefix and count from 1, whatever the outpatients have reached.
  // Numbers are padded to three digits and simply grow longer after 999.
  EXPECT_EQ(reception->IssueToken(ctx, c), "E-001");
  // Issuing the token also moves the visit to waiting, here from in_service.
  EXPECT_EQ(text("SELECT status FROM visits WHERE id = " + std::to_string(c)), "waiting");
  // A visit of yesterday is numbered among yesterday's tokens.
  EXPECT_EQ(reception->IssueToken(ctx, visit("op", "registered", "2025-03-04")), "T-5001");
  EXPECT_TRUE(test::thrown([&] { reception->IssueToken(ctx, 999); }, ErrNotFound).first);
}

TEST_F(TokensTest, AnOutpatientWithUnpaidBillsIsRefusedInTheBillingRulesWords) {
  const auto v = visit("op");
  bill(v, "pending_payment");
  bill(v, "due");
  bill(v, "paid");
  try {
    reception->IssueToken(ctx, v);
    FAIL() << "issued";
  } catch (const Error& e) {
    // Of the three bills the pending and the due one count as unpaid, and the paid one does not.
    EXPECT_EQ(e.message(), "this visit still has 2 unpaid bill(s)");
    EXPECT_TRUE(is(e, domain::ErrNothingToPay));
    EXPECT_TRUE(e.isRefusal());
  }
  // The refusal leaves the visit as it was. COALESCE is needed because joining text to a NULL
  // token would make the whole result NULL.
  EXPECT_EQ(text("SELECT COALESCE(token, 'none') || '/' || status FROM visits WHERE id = " + std::to_string(v)),
            "none/registered");
  // A casualty with its bill open is seen first.
  const auto c = visit("casualty", "in_service");
  bill(c, "pending_payment");
  EXPECT_EQ(reception->IssueToken(ctx, c), "E-001");
}

// The result slots exist before any thread starts and each thread writes only its own, so the
// vector needs no lock. Eight different tokens with T-008 as the highest mean that no number was
// repeated or skipped. Text MAX is enough here because all of them have three digits.
TEST_F(TokensTest, DesksIssuingAtOnceEachGetANumber) {
  std::vector<std::int64_t> visits;
  for (int i = 0; i < 8; ++i) visits.push_back(visit("op"));
  std::vector<std::string> tokens(visits.size());
  std::vector<std::thread> desks;
  for (std::size_t i = 0; i < visits.size(); ++i)
    desks.emplace_back([&, i] { tokens[i] = reception->IssueToken(ctx, visits[i]); });
  for (auto& t : desks) t.join();
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), visits.size());
  EXPECT_EQ(text("SELECT MAX(token) FROM visits"), "T-008");
}

TEST_F(TokensTest, TheQueueListsCasualtiesFirstAndTheDoctorsPartSplits) {
  const auto noVitals = visit("op", "waiting", "2025-03-05", "2025-03-05 02:00:00", "T-001");
  const auto withVitals = visit("op", "waiting", "2025-03-05", "2025-03-05 03:00:00", "T-002");
  const auto called = visit("op", "with_doctor", "2025-03-05", "2025-03-05 03:30:00", "T-003");
  // It arrived last and has no token, yet it heads the list, because casualties come before the
  // order of arrival.
  const auto casualty = visit("casualty", "in_service", "2025-03-05", "2025-03-05 09:00:00");
  const auto closed = visit("op", "closed", "2025-03-05", "2025-03-05 01:00:00", "T-004");
  // Neither this cancelled visit nor yesterday's one below may appear in any of the lists.
  visit("op", "cancelled");
  visit("op", "waiting", "2025-03-04");
  db->Exec(ctx, "INSERT INTO vitals (visit_id) VALUES (?)", withVitals);
  bill(withVitals, "pending_payment");
  // A part payment of 10000 against the bill of 30000 leaves the 20000 expected as due below.
  db->Exec(ctx, "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by) "
                "SELECT id, 'cash', 10000, ? FROM invoices", doctor);
  db->Exec(ctx, "INSERT INTO orders (visit_id, kind, description, status, released_at) "
                "VALUES (?, 'lab', 'CBC', 'in_queue', '2025-03-05 03:00:00')", withVitals);

  auto ids = [](const std::vector<QueueRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.visitId);
    return out;
  };
  const auto queue = reception->TodayQueue(ctx, 0, false);
  // Doctor 0 asks for no one doctor in particular, and the false flag leaves out the closed visit.
  // With true it returns to its place by arrival, at 01:00 right after the casualty.
  EXPECT_EQ(ids(queue), (std::vector<std::int64_t>{casualty, noVitals, withVitals, called}));
  EXPECT_EQ(ids(reception->TodayQueue(ctx, doctor, true)),
            (std::vector<std::int64_t>{casualty, closed, noVitals, withVitals, called}));
  EXPECT_TRUE(reception->TodayQueue(ctx, doctor + 1, true).empty());
  const auto& row = queue[2];
  EXPECT_EQ(row.ageSex, "34 female");
  EXPECT_EQ(row.doctor, "Dr Rao");
  EXPECT_EQ(row.duePaise, Paise(20000));
  EXPECT_TRUE(row.hasVitals);
  // The released lab order decides where the patient is, although the visit itself is still
  // waiting.
  EXPECT_EQ(row.where, "in_lab");
  // Stored times are UTC and shown in Indian time: 03:00 becomes 08:30.
  EXPECT_EQ(row.arrivedAt, "2025-03-05T08:30:00+05:30");

  const auto lists = reception->DoctorQueue(ctx, doctor);
  // A patient is ready once vitals are taken or the doctor has called them. A casualty is ready
  // without vitals, so only the outpatient who has none is left waiting.
  EXPECT_EQ(ids(lists.ready), (std::vector<std::int64_t>{casualty, withVitals, called}));
  EXPECT_EQ(ids(lists.waiting), (std::vector<std::int64_t>{noVitals}));
}

// A missing part leaves no stray space behind, and with neither part the text is empty.
TEST(AgeSex, EitherPartAlone) {
  EXPECT_EQ(ageSexOf(34, "female"), "34 female");
  EXPECT_EQ(ageSexOf(std::nullopt, "female"), "female");
  EXPECT_EQ(ageSexOf(7, ""), "7");
  EXPECT_EQ(ageSexOf(std::nullopt, ""), "");
}

}  // namespace
}  // namespace sv::service
