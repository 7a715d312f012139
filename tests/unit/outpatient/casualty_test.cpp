// The casualty case sheet on a migrated clinic database with the pharmacy's fake: what a closing
// takes from stock and when, closings racing each other, the admission's closing, and the sheet's
// own rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "realtime/hub.hpp"
#include "modules/documents/branding.hpp"
#include "modules/outpatient/casualty.hpp"
#include "modules/billing/printing.hpp"
#include "modules/billing/stay_deposits.hpp"
#include "store/db.hpp"
#include "support/clinic_db.hpp"
#include "support/billing_fakes.hpp"

namespace sv::service {
namespace {

using sv::test::at;

// The bed requests a closing files.
class RecordedBeds final : public BedRequests {
 public:
  // Keeps the request for the test to inspect and answers with a fixed id. The interface makes
  // this method const, hence the mutable list.
  std::int64_t RequestBed(const Ctx&, const BedRequestInput& in, const Staff&) const override {
    asked.push_back(in);
    return 1;
  }
  mutable std::vector<BedRequestInput> asked;
};

class CasualtyTest : public sv::test::ClinicDB {
 protected:
  // The base must go first, since it provides the database that the staff, the medicines and the
  // services below use. The services are then built in the order in which they refer to one
  // another: Printing needs Billing and Branding, and Casualty needs all three.
  void SetUp() override {
    sv::test::ClinicDB::SetUp();
    doctor = {.id = addStaff("Dr Rao", "doctor"), .name = "Dr Rao"};
    gauze = shelve("gauze, BETADINE, saline");  // the consumable's rate-card name in other letter case
    paracetamol = shelve("Paracetamol 500");
    // Billing and Casualty get the same fake pharmacy, so stock moved by either of them ends up in
    // one list.
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{.medicines = &pharmacy});
    branding = std::make_unique<Branding>(*db, (dir / "branding").string());
    printing = std::make_unique<Printing>(*db, *billing, *branding, deposits);
    casualty = std::make_unique<Casualty>(*db, hub, *billing, pharmacy, *branding, *printing, clock);
    casualty->WithBedRequests(beds);
    db->Exec(ctx, "INSERT INTO patients (id, code, name) VALUES (1, 'P-000001', 'Unknown male')");
    // The visit is already in service when a test begins; its casualty case does not exist until a
    // test calls Open.
    visit = db->InsertID(ctx,
                         "INSERT INTO visits (patient_id, token_date, kind, status, token) "
                         "VALUES (1, '2025-03-05', 'casualty', 'in_service', 'E-001')");
  }

  // Puts a medicine in two places under one id: the table, where a consumable's name can be
  // matched, and the fake's stock. A test can then remove just the stock and leave the medicine on
  // the list.
  std::int64_t shelve(const std::string& name) {
    auto id = db->InsertID(ctx, "INSERT INTO medicines (name) VALUES (?)", name);
    pharmacy.stock[id] = Medicine{.name = name, .mrpPaise = Paise(200)};
    return id;
  }
  std::int64_t rateItem(const std::string& code) {
    // The count helper returns the first integer of the result, so it serves here to read an id.
    return count("SELECT id FROM rate_items WHERE code = '" + code + "'");
  }
  // A case of the type with a consumable that matches a medicine (2), one that matches none (1)
  // and a medicine line (3).
  Case openWithStock(const std::string& type) {
    // Opening also raises the bill with the attendance charge. The three charges are added to that
    // bill, whose id is in the returned case.
    casualty->Open(ctx, visit, type, "Police", doctor);
    return casualty->AddCharges(ctx, visit,
                                {{.rateItemId = rateItem("CON-DRS"), .qty = 2},
                                 {.rateItemId = rateItem("CON-SUT"), .qty = 1},
                                 {.medicineId = paracetamol, .qty = 3}},
                                doctor);
  }
  std::string takenFromStock() {
    // The same mutex that guards the fake's moves, which closings on other threads may have
    // filled.
    std::lock_guard lock(pharmacy.mu);
    std::string out;
    // Writes one entry per move in the order they were made, with a space after each. Two gauze
    // pieces on bill 7 give "gauze:-2:dispense:invoice:7 ". A medicine other than the two from the
    // fixture shows as a question mark.
    for (const auto& m : pharmacy.moves)
      out += fmt::format("{}:{}:{}:{}:{} ", m.medicineId == gauze ? "gauze" : m.medicineId == paracetamol ? "para" : "?",
                         m.delta, m.reason, m.refType, m.refId);
    return out;
  }
  bool closed() { return count(fmt::format("SELECT COUNT(*) FROM casualty_cases WHERE visit_id = {} AND closed_at IS NOT NULL", visit)) == 1; }
  void intimate() {
    // The empty type leaves the case's type as it is, so this can be called on a medico-legal case
    // of any kind.
    UpdateRequest in{.caseType = "", .policeStation = "Town PS", .mlcNumber = "MLC/7", .mlcIntimated = true};
    casualty->Update(ctx, visit, in);
  }

  // Members are destroyed in reverse order, so Casualty goes before the services it was given, and
  // those go before the pharmacy, the hub and the clock.
  sv::test::FakeClock clock{at("2025-03-05 10:30:00")};
  realtime::Hub hub{Logger([](std::string_view) {})};
  test::FakeMedicines pharmacy;
  RecordedBeds beds;
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Branding> branding;
  NoStayDeposits deposits;
  std::unique_ptr<Printing> printing;
  std::unique_ptr<Casualty> casualty;
  Staff doctor;
  std::int64_t visit = 0, gauze = 0, paracetamol = 0;
};

TEST_F(CasualtyTest, TwoClosingsAtOnceCloseOnceAndTakeEachLinesStockOnce) {
  const auto bill = openWithStock("cardiac").invoiceId;
  // Each thread writes to its own slot, so the answers need no lock.
  std::vector<std::string> answers(2);
  std::vector<std::thread> closers;
  for (int i = 0; i < 2; ++i)
    closers.emplace_back([&, i] {
      // Each closing runs under a context of its own, as two separate requests would.
      Ctx own;
      try {
        // The empty outcome stands for the usual ending, which is stored as "discharged".
        answers[i] = casualty->Close(own, visit, "", 0, doctor).outcome;
      } catch (const Error& e) {
        // The closing that comes second finds the case closed and is refused; that refusal is its
        // expected answer.
        answers[i] = e.what();
      }
    });
  for (auto& t : closers) t.join();
  // Either thread may win, so the answers are sorted before they are compared.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"discharged", "that case sheet is closed and cannot be changed"}));
  // The suture matches no medicine and takes nothing; the others go once, against the bill.
  EXPECT_EQ(takenFromStock(), fmt::format("gauze:-2:dispense:invoice:{} para:-3:dispense:invoice:{} ", bill, bill));
  EXPECT_TRUE(closed());
}

TEST_F(CasualtyTest, ALineWithNoBatchToGiveIsSkippedAndAFailedMoveLeavesTheCaseOpen) {
  openWithStock("collapse");
  pharmacy.stock.erase(paracetamol);  // on the list but no batch holds it
  // Makes the move of the gauze fail, so this first closing meets both situations: a line to skip
  // and a line that cannot be taken.
  pharmacy.failing.insert(gauze);
  // A move that fails undoes the closing, unlike the missing batch, which is passed over.
  EXPECT_EQ(sv::test::refusal([&] { casualty->Close(ctx, visit, "", 0, doctor); }), "there is not enough stock for that");
  EXPECT_FALSE(closed());

  pharmacy.failing.clear();
  // The retry shows that the failed attempt left nothing in the way. The list below then holds one
  // gauze move and none for the medicine without a batch.
  EXPECT_EQ(casualty->Close(ctx, visit, "referred", 0, doctor).outcome, "referred");
  EXPECT_EQ(takenFromStock(), fmt::format("gauze:-2:dispense:invoice:{} ", casualty->Get(ctx, visit).invoiceId));
}

TEST_F(CasualtyTest, ClosingsThatCannotBeStoredAreRefusedBeforeAnyStockMoves) {
  openWithStock("poisoning");
  // The case also lacks the police intimation at this point, so this answer shows that the outcome
  // is judged first.
  EXPECT_EQ(sv::test::refusal([&] { casualty->Close(ctx, visit, "escaped", 0, doctor); }),
            "that is not how a casualty case ends");
  EXPECT_EQ(sv::test::refusal([&] { casualty->Close(ctx, visit, "", 0, doctor); }),
            "a medico-legal case needs the police intimation before it can be closed");
  // The admission's closing does not check first by itself; it must refuse the same way.
  EXPECT_EQ(sv::test::refusal([&] { casualty->closeForAdmission(ctx, visit, doctor); }),
            "a medico-legal case needs the police intimation before it can be closed");
  EXPECT_FALSE(closed());
  // Stock is moved through the pharmacy, so a refusal that came after the moves would show up
  // here.
  EXPECT_EQ(takenFromStock(), "");

  intimate();
  casualty->closeForAdmission(ctx, visit, doctor);
  EXPECT_EQ(casualty->Get(ctx, visit).outcome, "admitted");
  // Remembers the moves of the first closing so that the repeated one can be shown to add none.
  const auto taken = takenFromStock();
  EXPECT_NE(taken, "");
  casualty->closeForAdmission(ctx, visit, doctor);  // already closed: nothing more
  EXPECT_EQ(takenFromStock(), taken);
  // An admission need not come from casualty, so a visit without a case is passed over and not
  // refused.
  EXPECT_NO_THROW(casualty->closeForAdmission(ctx, visit + 1, doctor));  // no case at all
}

TEST_F(CasualtyTest, ClosingAsAdmittedAsksTheWardForABed) {
  casualty->Open(ctx, visit, "cardiac", "", doctor);
  // The reason for the bed comes from the complaint on arrival, with the spaces around it removed.
  // The treatment is blank and adds nothing to it.
  UpdateRequest in{.caseType = "", .onArrival = " Chest pain ", .treatment = "  "};
  casualty->Update(ctx, visit, in);
  // The ward id given here is what the bed request must carry, together with the patient, the
  // visit and the doctor.
  casualty->Close(ctx, visit, "admitted", 4, doctor);
  // The check must stop the test if no request was filed, because the next line reads the first
  // one.
  ASSERT_EQ(beds.asked.size(), 1u);
  const auto& b = beds.asked[0];
  EXPECT_EQ(fmt::format("{}/{}/{}/{}/{}/{}", b.patientId, b.fromKind, b.fromVisitId, b.doctorId, b.wardId, b.reason),
            fmt::format("1/casualty/{}/{}/4/Chest pain", visit, doctor.id));
}

TEST_F(CasualtyTest, TheSheetKeepsTheFirstIntimationAndRefusesWhatTheTableWould) {
  casualty->Open(ctx, visit, "accident", "", doctor);
  intimate();
  const auto first = casualty->Get(ctx, visit).mlcIntimatedAt;
  ASSERT_FALSE(first.empty());
  // Moves the clock so that a second stamp, if one were written, would differ from the first.
  clock.advance(std::chrono::minutes(20));
  intimate();
  // Takes back the tick and makes the case one that is not medico-legal. The time of the
  // intimation must survive both, as it records something that happened.
  UpdateRequest off{.caseType = "cardiac", .mlcIntimated = false};
  auto c = casualty->Update(ctx, visit, off);
  EXPECT_EQ(c.mlcIntimatedAt, first);
  EXPECT_FALSE(c.isMlc);
  EXPECT_EQ(casualty->Update(ctx, visit, UpdateRequest{}).caseType, "cardiac");  // empty keeps the type

  struct Bad {
    UpdateRequest in;
    const char* refusal;
  };
  // Each request has one bad field and leaves the rest at their defaults, so the sentence can come
  // from that field alone. Staff id 999 does not exist.
  const Bad bad[] = {
      {{.caseType = "fall"}, "that is not a kind of casualty case"},
      {{.outcome = "escaped"}, "that is not how a casualty case ends"},
      {{.assistingNurseId = 999}, "the assisting nurse must be one of the staff"},
  };
  for (const auto& b : bad) EXPECT_EQ(sv::test::refusal([&] { casualty->Update(ctx, visit, b.in); }), b.refusal);
  EXPECT_EQ(sv::test::refusal([&] { casualty->Open(ctx, visit, "fall", "", doctor); }), "that is not a kind of casualty case");
}

TEST_F(CasualtyTest, OpeningTwiceLeavesOneCaseAndOneBill) {
  // An empty type is stored as "other", which does not count as medico-legal.
  auto first = casualty->Open(ctx, visit, "", "", doctor);
  EXPECT_EQ(first.caseType, "other");
  EXPECT_FALSE(first.isMlc);
  ASSERT_TRUE(first.invoice);
  ASSERT_EQ(first.invoice->items.size(), 1u);
  // Opening bills the attendance on its own, before any charge is added.
  EXPECT_EQ(first.invoice->items[0].rateItemId.value_or(0), rateItem("EMG-ATT"));
  // The second call returns the existing case and ignores the new type.
  auto again = casualty->Open(ctx, visit, "burns", "", doctor);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.caseType, "other");
  // Puts both counts into one number: one case gives the ten and one bill gives the one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM casualty_cases") * 10 + count("SELECT COUNT(*) FROM invoices"), 11);
}

}  // namespace
}  // namespace sv::service
