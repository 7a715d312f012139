/*
 * Checks the short age and sex text and the printed slip for a stay deposit, both when money is
 * taken and when it is given back. A fake deposit source holds one row that the tests edit, and
 * the printing service reads that row each time a slip is made. The fixture then flattens the page
 * text so that whole sentences can be searched for, wherever the lines wrapped. Missing deposits
 * and failing reads are checked through the same fake.
 */
#include "modules/billing/printing.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/error.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/documents/branding.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "modules/billing/stay_deposits.hpp"
#include "support/clinic_db.hpp"
#include "unit/pdf/peers.hpp"

namespace sv::service {
namespace {

using test::ClinicDB;
using test::thrown;

// The age comes first, then the first letter of the sex in upper case, with a blank between them
// only when both are there. The last row needs a cut by character: its first letter takes three
// bytes in UTF-8, and keeping one byte would print a broken letter.
TEST(AgeSex, JoinsWhatIsKnown) {
  struct Case {
    std::optional<std::int64_t> age;
    std::string_view sex, want;
  } cases[] = {
      {34, "female", "34 F"}, {std::nullopt, "male", "M"}, {5, "", "5"}, {std::nullopt, "", ""},
      {34, " female", "34"},  // the blank is the first character, and trimming takes it away
      {std::nullopt, "\xe0\xa4\xae\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\xb2\xe0\xa4\xbe", "\xe0\xa4\xae"},  // a whole letter
  };
  for (const auto& c : cases) EXPECT_EQ(ageSex(c.age, c.sex), c.want) << c.sex;
}

// Stay billing's deposits as the test sets them.
class FakeDeposits final : public StayDeposits {
 public:
  // A set failure is thrown before the id is looked at, so it hits every lookup. Otherwise only id
  // 7 exists, and it gives back the row as it stands at that moment.
  std::optional<DepositRow> deposit(const Ctx&, std::int64_t id) const override {
    if (fail) fail();
    if (id != 7) return std::nullopt;
    return row;
  }
  std::vector<DepositRow> periodDeposits(const Ctx&, const Period&) const override { return {}; }
  // Tests change this between prints, and the next slip shows the change.
  DepositRow row;
  std::function<void()> fail;
};

class DepositTest : public ClinicDB {
 protected:
  // Each service is built from those before it: billing needs the pharmacy, and printing needs
  // billing, the branding and the deposits. The row is a plain cash deposit of 500000 paise, or
  // ₹5,000.00, with no admission, tax or reference until a test adds them.
  void SetUp() override {
    ClinicDB::SetUp();
    pharmacy.emplace(*db, clock);
    billing.emplace(*db, hub, clock, BillingNeighbours{.medicines = &*pharmacy});
    branding.emplace(*db, (dir / "branding").string());
    printing.emplace(*db, *billing, *branding, deposits);
    deposits.row = DepositRow{.number = "DEP-0001",
                              .kind = "deposit",
                              .mode = "cash",
                              .amount = Paise(500000),
                              .createdAt = "2026-03-05 04:30:00",
                              .takenBy = "Ravi",
                              .patientId = 42,
                              .patientName = "Meena Iyer",
                              .patientCode = "P-000042",
                              .patientSex = "female",
                              .patientAge = 34};
  }
  // The slip's text with every run of blanks and line breaks made one blank: a long note wraps.
  std::string printed() {
    auto d = printing->DepositReceipt(ctx, 7);
    EXPECT_EQ(d.patientId, 42);
    std::string flat;
    for (char ch : pdf::test::pageText(d.doc)) {
      if (ch == '\n') ch = ' ';
      // A blank is dropped only after another blank, so a wrapped line followed by an indent
      // becomes one blank. Copying byte by byte is harmless to "₹" and "·", because UTF-8 never
      // uses the blank or newline byte inside a longer character.
      if (ch == ' ' && !flat.empty() && flat.back() == ' ') continue;
      flat += ch;
    }
    return flat;
  }

  test::FakeClock clock{"2026-03-05 06:00:00"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::optional<Pharmacy> pharmacy;
  std::optional<Billing> billing;
  std::optional<Branding> branding;
  FakeDeposits deposits;
  // Declared last and so destroyed first, while the billing, branding and deposits it was built on
  // are still alive.
  std::optional<Printing> printing;
};

// An empty admission number means a bed held ahead of the stay, and a GST above zero turns the
// slip into a receipt voucher. In the GST row 476190 + 23810 = 500000, so the tax lies inside the
// deposit, and 5% of 476190 is 23809.5, rounded to 23810.
TEST_F(DepositTest, AReceiptSaysWhatTheDepositIsFor) {
  struct Case {
    std::string name, admission, bedWard, receivedFrom, reference;
    std::int64_t taxable, gst;
    std::vector<std::string> want;
  } cases[] = {
      {"held bed", "", "", "", "", 0, 0,
       {"DEPOSIT RECEIPT", "Against the bed held for the patient.", "Deposit · bed held", "Received by Ravi.",
        "A deposit, not a bill: it carries no tax", "DEPOSIT (CASH)"}},
      {"stay with bed", "ADM-0003", "B-4, General ward", "Suresh Iyer", "", 0, 0,
       {"Admission ADM-0003 · bed B-4, General ward.", "Deposit · ADM-0003", "Received from Suresh Iyer by Ravi."}},
      {"stay, no bed", "ADM-0003", "", "", "CHQ-9", 0, 0, {"Admission ADM-0003.", "Reference CHQ-9."}},
      {"with GST", "ADM-0003", "", "", "", 476190, 23810,
       {"Receipt voucher for an advance: includes GST of ₹238.10 at 5% on ₹4,761.90, for a room over Rs 5,000"}},
  };
  for (const auto& c : cases) {
    auto& r = deposits.row;
    // All the fields the cases vary are set on every round, empty ones too, so no case inherits a
    // value from the one before.
    r.admissionNumber = c.admission, r.bedWard = c.bedWard, r.receivedFrom = c.receivedFrom;
    r.reference = c.reference, r.taxable = Paise(c.taxable), r.gst = Paise(c.gst);
    auto flat = printed();
    for (const auto& w : c.want) EXPECT_NE(flat.find(w), std::string::npos) << c.name << ": " << w << "\n" << flat;
    EXPECT_EQ(flat.find("DEPOSIT RETURNED"), std::string::npos) << c.name;
    // The two tax wordings exclude each other, so each case also looks for the one that must be
    // absent.
    EXPECT_EQ(flat.find(c.gst > 0 ? "carries no tax" : "Receipt voucher"), std::string::npos) << c.name;
    // Only money given back in cash has a line for the patient to sign.
    EXPECT_EQ(flat.find("in cash"), std::string::npos) << c.name;
  }
}

// The kind "refund" changes the heading and the wording, and the person the money came from is now
// the one it is paid to.
TEST_F(DepositTest, AGiveBackIsAVoucher) {
  auto& r = deposits.row;
  r.kind = "refund", r.number = "DEP-0002", r.refundOf = "DEP-0001", r.receivedFrom = "Suresh Iyer", r.mode = "upi";
  r.reference = "UTR 881";
  auto text = printed();
  for (const char* w : {"DEPOSIT RETURNED", "DEP-0001 back", "The family's own deposit DEP-0001, given back unused.",
                        "Paid to Suresh Iyer.", "Given by Ravi.", "RETURNED (UPI)", "Reference UTR 881."})
    EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
  // Money sent back by UPI has no cash to sign for.
  EXPECT_EQ(text.find("in cash"), std::string::npos) << text;
  EXPECT_LT(text.find("Given by Ravi."), text.find("Reference UTR 881."));
  // Only the mode changes here, which pins the signature line to cash alone.
  r.mode = "cash";
  EXPECT_NE(printed().find("Received ₹5,000.00 in cash: ____________________"), std::string::npos);
}

// An id without a row is "not found", but a read that breaks must not look like one, even when the
// error underneath is the store's own no-rows error. Such a failure comes out with "reading the
// deposit: " in front, and id 7 is used so that the failure is the only thing wrong.
TEST_F(DepositTest, AMissingOrUnreadableDeposit) {
  auto [missing, why] = thrown([&] { printing->DepositReceipt(ctx, 8); }, ErrNotFound);
  EXPECT_TRUE(missing) << why;
  deposits.fail = [] { throw Error(store::ErrNoRows, "the disk is gone"); };
  auto [notFound, text] = thrown([&] { printing->DepositReceipt(ctx, 7); }, ErrNotFound);
  EXPECT_FALSE(notFound);
  EXPECT_EQ(text.rfind("reading the deposit: ", 0), 0u) << text;
}

}  // namespace
}  // namespace sv::service
