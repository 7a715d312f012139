// The GST registration and the tax summary on a migrated database of each kind (Kolkata time):
// what a registration saves and refuses, all of it or nothing; the summary's slabs, rooms, credit
// notes, exempt sales, advances, input tax and the financial year's turnover against the threshold.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modules/reports/tax.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::Backend;

constexpr const char* kTamilNadu = "33ABCDE1234F1Z7";

TEST(Gstin, OnlyASoundGstinOfAKnownStatePasses) {
  struct Case {
    const char* gstin;
    bool sound;
  } cases[] = {
      {"27AAPFU0939F1ZV", true},   {"29AAGCB7383J1Z4", true},   {kTamilNadu, true},
      {"33ABCDE1234F1Z", false},   {"33ABCDE1234F1Z77", false}, {"", false},
      {"25ABCDE1234F1Z7", false},  {"99ABCDE1234F1Z7", false},  {"33ABCD11234F1Z7", false},
      {"33ABCDE1234F0Z7", false},  {"33ABCDE1234F1Y7", false},  {"33ABCDE1234F1Z8", false},
      {"33abcde1234f1z7", false},  {"3XABCDE1234F1Z7", false},  {"33ABCDE12-4F1Z7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gstinFault(c.gstin).empty(), c.sound) << c.gstin;
}

TEST(GstStates, TheTableHoldsThePublishedCodesOnly) {
  const auto& s = gstStates();
  EXPECT_EQ(s.at("33"), "Tamil Nadu");
  EXPECT_EQ(s.at("26"), "Dadra and Nagar Haveli and Daman and Diu");
  EXPECT_EQ(s.at("38"), "Ladakh");
  for (const char* gone : {"00", "25", "28", "39", "97", "99"}) EXPECT_FALSE(s.contains(gone)) << gone;
}

TEST(Threshold, EveryOtherBasisIsTheServicesOne) {
  struct Case {
    const char* basis;
    std::int64_t paise;
    const char* label;
  } cases[] = {
      {"goods", 400000000, "Goods only \u2014 \u20b940 lakh"},
      {"special", 100000000, "Special category state \u2014 \u20b910 lakh"},
      {"services", 200000000, "Goods and services \u2014 \u20b920 lakh"},
      {"odd", 200000000, "Goods and services \u2014 \u20b920 lakh"},
      {"Goods", 200000000, "Goods and services \u2014 \u20b920 lakh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thresholdFor(c.basis).amount, Paise(c.paise)) << c.basis;
    EXPECT_EQ(thresholdFor(c.basis).label, c.label) << c.basis;
  }
}

class FinancialYear : public test::InKolkata {};

TEST_F(FinancialYear, BeginsOnTheFirstOfAprilAtLocalMidnight) {
  struct Case {
    const char* utc;
    const char* start;  // UTC of local midnight on 1 April
  } cases[] = {
      {"2026-03-31 18:29:59", "2025-03-31 18:30:00"},  // 23:59:59 on 31 March in Kolkata
      {"2026-03-31 18:30:00", "2026-03-31 18:30:00"},  // midnight of 1 April
      {"2026-01-01 00:00:00", "2025-03-31 18:30:00"},
      {"2026-12-31 12:00:00", "2026-03-31 18:30:00"},
  };
  for (const auto& c : cases) {
    const auto [start, end] = financialYearBounds(test::at(c.utc));
    EXPECT_EQ(SQLTime(start), c.start) << c.utc;
    EXPECT_EQ(end, addDate(start, 1, 0, 0)) << c.utc;
  }
}

TEST(CreditNotes, TakeOffTheirSlabOrTheRoomsAndCountOncePerGroup) {
  TaxSummary s;
  s.slabs = {{1200, Paise(10000), Paise(1200), Paise(11200)}, {1800, Paise(1000), Paise(180), Paise(1180)}};
  s.rooms = {500, Paise(20000), Paise(1000), Paise(21000)};
  s.outputTaxPaise = Paise(2380);
  const Paise exempt = applyCreditNotes(s, {
                                               {0, 0, Paise(700), Paise(0), Paise(700), 1},
                                               {500, 0, Paise(100), Paise(5), Paise(105), 1},
                                               {500, 1, Paise(2000), Paise(100), Paise(2100), 1},
                                               {1200, 0, Paise(1000), Paise(120), Paise(1120), 2},
                                           });
  EXPECT_EQ(exempt, Paise(700));
  ASSERT_EQ(s.slabs.size(), 3u);
  EXPECT_EQ(s.slabs[0].taxPaise, Paise(1080));
  EXPECT_EQ(s.slabs[0].grossPaise, Paise(10080));
  EXPECT_EQ(s.slabs[1].taxPaise, Paise(180));
  // A 5 % medicine taken back with no 5 % sale but the rooms': its own negative slab, last.
  EXPECT_EQ(s.slabs[2].rateBp, 500);
  EXPECT_EQ(s.slabs[2].taxablePaise, Paise(-100));
  EXPECT_EQ(s.slabs[2].taxPaise, Paise(-5));
  EXPECT_EQ(s.slabs[2].grossPaise, Paise(-105));
  EXPECT_EQ(s.rooms.taxablePaise, Paise(18000));
  EXPECT_EQ(s.rooms.taxPaise, Paise(900));
  EXPECT_EQ(s.creditNotes, 4);
  EXPECT_EQ(s.creditNoteTaxPaise, Paise(225));
  EXPECT_EQ(s.outputTaxPaise, Paise(2155));
}

// 31 March 2026, 3 PM in Kolkata: the financial year began on 1 April 2025.
const Time kYearsLastDay = test::at("2026-03-31 09:30:00");
Period taxMonth() { return ResolvePeriod("custom", "2026-03-01", "2026-03-31", kYearsLastDay); }

class TaxTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tax.emplace(*db, clock);
    patientId = db->InsertID(bound, "INSERT INTO patients (code, name) VALUES ('P-1', 'Ravi')");
  }

  struct Line {
    std::string category;
    std::int64_t amount = 0;
    std::int64_t rateBp = 0;
    std::int64_t gst = 0;
  };
  struct Bill {
    std::int64_t id = 0;
    std::vector<std::int64_t> lines;
  };
  // A bill of these lines paid at the stored time given.
  Bill bill(const std::vector<Line>& lines, const std::string& paidAt) {
    std::int64_t total = 0;
    for (const auto& l : lines) total += l.amount;
    Bill b;
    b.id = db->InsertID(bound,
                        "INSERT INTO invoices (number, patient_id, status, till, subtotal_paise, total_paise, paid_at) "
                        "VALUES (?, ?, 'paid', 'reception', ?, ?, ?)",
                        "INV-" + std::to_string(++made), patientId, total, total, paidAt);
    for (const auto& l : lines)
      b.lines.push_back(db->InsertID(bound,
                                     "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, "
                                     "amount_paise, gst_rate_bp, gst_paise) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                     b.id, l.category + " line", l.category, l.amount, l.amount, l.rateBp, l.gst));
    return b;
  }
  // One credit note taking back (line, amount, gst) parts of a bill.
  void creditNote(std::int64_t billId, const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>& parts,
                  const std::string& at) {
    std::int64_t total = 0;
    for (const auto& [line, amount, gst] : parts) total += amount;
    auto r = db->InsertID(bound,
                          "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, "
                          "approved_by, created_at) VALUES (?, ?, 'reception', 'cash', ?, 'mistake', ?, ?, ?)",
                          "CN-" + std::to_string(++made), billId, total, staff, staff, at);
    for (const auto& [line, amount, gst] : parts)
      db->Exec(bound, "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise, gst_paise) VALUES (?, ?, ?, ?)",
               r, line, amount, gst);
  }
  std::string setting(const std::string& key) {
    std::string v = "(none)";
    db->QueryRow(bound, "SELECT value FROM settings WHERE key = ?", key).found(v);
    return v;
  }
  std::tuple<std::int64_t, std::string, std::string> clinicRow() {
    std::int64_t registered = -1;
    std::string gstin, state;
    db->QueryRow(bound, "SELECT gst_registered, COALESCE(gstin, ''), state_code FROM clinic WHERE id = 1")
        .scan(registered, gstin, state);
    return {registered, gstin, state};
  }

  test::FakeClock clock{kYearsLastDay};
  std::optional<Tax> tax;
  std::int64_t patientId = 0;
  int made = 0;
};

TEST_P(TaxTest, ANeverSavedRegistrationReadsAsTheDefaults) {
  const auto r = tax->Registration(bound);
  EXPECT_FALSE(r.registered);
  EXPECT_EQ(r.gstin, "");
  EXPECT_EQ(r.stateCode, "");
  EXPECT_EQ(r.thresholdBasis, "services");
  EXPECT_EQ(r.filing, "monthly");
}

TEST_P(TaxTest, ARegistrationIsSavedAndNotRegisteredClearsTheGstin) {
  tax->SetRegistration(bound, true, "33abcde1234f1z7", "33", "goods", "quarterly");
  EXPECT_EQ(clinicRow(), std::make_tuple(std::int64_t(1), std::string(kTamilNadu), std::string("33")));
  std::int64_t stamped = 0;
  db->QueryRow(bound, "SELECT COUNT(*) FROM clinic WHERE updated_at IS NOT NULL").scan(stamped);
  EXPECT_EQ(stamped, 1);

  // Not registered: both go, whatever was sent; empty basis and filing keep what was saved.
  tax->SetRegistration(bound, false, "33ABC", "33", "", "");
  EXPECT_EQ(clinicRow(), std::make_tuple(std::int64_t(0), std::string(), std::string()));
  EXPECT_EQ(setting("tax.threshold_basis"), "goods");
  EXPECT_EQ(setting("tax.filing"), "quarterly");

  // A basis of no known kind is kept as sent and read as the services' threshold.
  tax->SetRegistration(bound, false, "", "", "odd", "monthly");
  const auto s = tax->Summary(bound, taxMonth());
  EXPECT_EQ(s.thresholdBasis, "odd");
  EXPECT_EQ(s.registration.thresholdBasis, "odd");
  EXPECT_EQ(s.thresholdLabel, "Goods and services \u2014 \u20b920 lakh");
  EXPECT_EQ(s.thresholdPaise, Paise(200000000));
  EXPECT_EQ(s.registration.filing, "monthly");
}

TEST_P(TaxTest, ARefusedRegistrationChangesNothing) {
  tax->SetRegistration(bound, true, kTamilNadu, "", "special", "quarterly");
  struct Case {
    bool registered;
    const char* gstin;
    const char* state;
    const char* filing;
  } cases[] = {
      {true, "", "", "monthly"},                   // registered without a GSTIN
      {true, "33ABCDE1234F1Z8", "", "monthly"},    // a check character mistyped
      {true, kTamilNadu, "27", "monthly"},         // a state the GSTIN is not of
      {true, "27AAPFU0939F1ZV", "", "annual"},     // a filing of no kind
      {false, "", "", "yearly"},
  };
  for (const auto& c : cases) {
    try {
      tax->SetRegistration(bound, c.registered, c.gstin, c.state, "goods", c.filing);
      ADD_FAILURE() << c.gstin << " " << c.filing << " was saved";
    } catch (const Error& e) {
      EXPECT_TRUE(isRefusal(e)) << e.what();
    }
    EXPECT_EQ(clinicRow(), std::make_tuple(std::int64_t(1), std::string(kTamilNadu), std::string())) << c.gstin;
    EXPECT_EQ(setting("tax.threshold_basis"), "special");
    EXPECT_EQ(setting("tax.filing"), "quarterly");
  }
}

TEST_P(TaxTest, ASettingThatCannotBeWrittenLeavesTheClinicRowAsItWas) {
  if (GetParam() == Backend::SQLite) {
    db->Exec(ctx,
             "CREATE TRIGGER refuse_filing BEFORE INSERT ON settings WHEN NEW.key = 'tax.filing' "
             "BEGIN SELECT RAISE(ABORT, 'filing refused'); END");
  } else {
    hosted->super->Exec(ctx, "CREATE FUNCTION refuse_filing() RETURNS trigger LANGUAGE plpgsql AS "
                  "$$ BEGIN RAISE EXCEPTION 'filing refused'; END $$");
    hosted->super->Exec(ctx, "CREATE TRIGGER refuse_filing BEFORE INSERT OR UPDATE ON settings FOR EACH ROW "
                  "WHEN (NEW.key = 'tax.filing') EXECUTE FUNCTION refuse_filing()");
  }
  EXPECT_THROW(tax->SetRegistration(bound, true, kTamilNadu, "33", "goods", "quarterly"), Error);
  EXPECT_EQ(clinicRow(), std::make_tuple(std::int64_t(0), std::string(), std::string()));
  EXPECT_EQ(setting("tax.threshold_basis"), "(none)");
}

TEST_P(TaxTest, AQuietPeriodOwesOnlyItsAdvancesTax) {
  const auto s = tax->Summary(bound, taxMonth());
  EXPECT_TRUE(s.slabs.empty());
  EXPECT_EQ(s.rooms.rateBp, 500);
  EXPECT_EQ(s.rooms.grossPaise, Paise());
  EXPECT_EQ(s.outputTaxPaise, Paise());
  EXPECT_EQ(s.netTaxPaise, Paise());
  EXPECT_FALSE(s.mustRegisterSoon);
  EXPECT_EQ(s.thresholdPercent, 0);
}

TEST_P(TaxTest, TheSummaryOfSeededBills) {
  // Paid a second before the period's end, and at it (1 April, local midnight).
  auto sale = bill({{"medicine", 11200, 1200, 1200},
                    {"consumable", 11800, 1800, 1800},
                    {"bed", 10500, 500, 500},
                    {"consultation", 50000},
                    {"bed", 30000}},
                   "2026-03-31 18:29:59");
  bill({{"medicine", 22400, 1200, 2400}}, "2026-03-31 18:30:00");
  bill({{"medicine", 5600, 1200, 600}}, "2026-02-28 18:29:59");  // the end of February
  // A 5 % medicine sold in February, taken back in March; one note taking back two rates and
  // the room; a refunded exempt line.
  auto feb = bill({{"medicine", 10500, 500, 500}}, "2026-02-10 06:00:00");
  creditNote(feb.id, {{feb.lines[0], 2100, 100}}, "2026-03-10 06:00:00");
  creditNote(sale.id, {{sale.lines[0], 5600, 600}, {sale.lines[1], 5900, 900}, {sale.lines[2], 2100, 100}},
             "2026-03-11 06:00:00");
  creditNote(sale.id, {{sale.lines[3], 10000, 0}}, "2026-03-12 06:00:00");
  // Purchases carry input tax by their making.
  auto supplier = db->InsertID(bound, "INSERT INTO suppliers (name) VALUES ('Medline')");
  db->Exec(bound,
           "INSERT INTO purchases (supplier_id, invoice_no, invoice_date, total_paise, tax_paise, created_at) "
           "VALUES (?, 'S-1', '2026-03-05', 20000, 900, '2026-03-05 06:00:00')",
           supplier);

  const auto s = tax->Summary(bound, taxMonth());
  ASSERT_EQ(s.slabs.size(), 3u);
  EXPECT_EQ(s.slabs[0].rateBp, 1200);
  EXPECT_EQ(s.slabs[0].taxablePaise, Paise(10000 - 5000));
  EXPECT_EQ(s.slabs[0].taxPaise, Paise(600));
  EXPECT_EQ(s.slabs[1].rateBp, 1800);
  EXPECT_EQ(s.slabs[1].grossPaise, Paise(11800 - 5900));
  EXPECT_EQ(s.slabs[2].rateBp, 500);
  EXPECT_EQ(s.slabs[2].taxPaise, Paise(-100));
  EXPECT_EQ(s.slabs[2].grossPaise, Paise(-2100));
  EXPECT_EQ(s.rooms.grossPaise, Paise(10500 - 2100));
  EXPECT_EQ(s.rooms.taxPaise, Paise(400));
  EXPECT_EQ(s.creditNotes, 4);  // the two-rate note counts in each of its three groups
  EXPECT_EQ(s.creditNoteTaxPaise, Paise(1700));
  EXPECT_EQ(s.exemptSalesPaise, Paise(50000 + 30000 - 10000));
  EXPECT_EQ(s.outputTaxPaise, Paise(600 + 900 - 100 + 400));
  EXPECT_EQ(s.inputTaxPaise, Paise(900));
  EXPECT_EQ(s.netTaxPaise, Paise(1800 - 900));
  // The year to date ends with the clock (31 March): the bill paid at 1 April's midnight is not in it.
  EXPECT_EQ(s.goodsTurnoverFyPaise, Paise(11200 + 11800 + 5600 + 10500 - 2100 - 5600 - 5900));
  EXPECT_EQ(s.aggregateTurnoverFyPaise, Paise(113500 + 5600 + 10500 - 2100 - 13600 - 10000));

  // On 1 April the year and both turnovers start again.
  clock.set(test::at("2026-03-31 18:30:00"));
  const auto april = tax->Summary(bound, taxMonth());
  EXPECT_EQ(april.goodsTurnoverFyPaise, Paise(22400));
  EXPECT_EQ(april.aggregateTurnoverFyPaise, Paise(22400));
}

TEST_P(TaxTest, AnUnregisteredClinicAtThreeQuartersOfItsThresholdMustRegisterSoon) {
  bill({{"consultation", 149999999}}, "2026-03-02 06:00:00");
  EXPECT_FALSE(tax->Summary(bound, taxMonth()).mustRegisterSoon);
  bill({{"consultation", 1}}, "2026-03-02 06:00:00");
  const auto at75 = tax->Summary(bound, taxMonth());
  EXPECT_EQ(at75.thresholdPercent, 75);
  EXPECT_TRUE(at75.mustRegisterSoon);
  tax->SetRegistration(bound, true, kTamilNadu, "33", "", "");
  EXPECT_FALSE(tax->Summary(bound, taxMonth()).mustRegisterSoon);
}

TEST_P(TaxTest, AdvancesReversedAreTruncatedShareByShare) {
  auto ward = db->InsertID(bound, "INSERT INTO wards (name) VALUES ('General')");
  auto bed = db->InsertID(bound, "INSERT INTO beds (ward_id, label) VALUES (?, 'B1')", ward);
  auto visit =
      db->InsertID(bound, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-03-02')", patientId);
  auto stay = db->InsertID(bound,
                           "INSERT INTO admissions (visit_id, number, patient_id, bed_id, consultant_id, from_kind, "
                           "attendant_name, attendant_phone, admitted_by) VALUES (?, 'IP-1', ?, ?, ?, 'op', 'Anil', "
                           "'9845000000', ?)",
                           visit, patientId, bed, staff, staff);
  auto deposit = [&](const std::string& number, std::int64_t amount, std::int64_t gst, const std::string& at,
                     std::optional<std::int64_t> of = std::nullopt) {
    return db->InsertID(bound,
                        "INSERT INTO deposits (number, kind, patient_id, admission_id, amount_paise, mode, "
                        "taxable_paise, gst_paise, taken_by, created_at, refund_of) "
                        "VALUES (?, ?, ?, ?, ?, 'cash', ?, ?, ?, ?, ?)",
                        number, of ? "refund" : "deposit", patientId, stay, amount, amount - gst, gst, staff, at, of);
  };
  // 300 of tax inside 7000: set 1000 against a bill (42.86 → 42) and 1000 against another (42).
  auto taxed = deposit("D-1", 7000, 300, "2026-03-02 06:00:00");
  deposit("D-2", 5000, 0, "2026-03-02 06:00:00");
  auto given = deposit("D-3", 3000, 100, "2026-02-02 06:00:00");
  deposit("DR-1", 3000, 0, "2026-03-03 06:00:00", given);  // given back whole in March: 100
  for (int i = 0; i < 2; ++i) {
    auto b = bill({{"bed", 1000}}, "2026-03-04 06:00:00");
    db->Exec(bound,
             "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, deposit_id, created_at) "
             "VALUES (?, 'deposit', 1000, ?, ?, '2026-03-04 06:00:00')",
             b.id, staff, taxed);
  }
  const auto s = tax->Summary(bound, taxMonth());
  EXPECT_EQ(s.advanceTaxPaise, Paise(300));
  EXPECT_EQ(s.advanceReversedPaise, Paise(42 + 42 + 100));
  EXPECT_EQ(s.outputTaxPaise, Paise(300 - 184));
}

TEST_P(TaxTest, AnotherClinicsBillsNeverCount) {
  otherClinic([&](const Ctx& other) {
    auto p = db->InsertID(other, "INSERT INTO patients (code, name) VALUES ('P-1', 'Bela')");
    auto b = db->InsertID(other,
                          "INSERT INTO invoices (number, patient_id, status, till, subtotal_paise, total_paise, "
                          "paid_at) VALUES ('INV-1', ?, 'paid', 'reception', 11200, 11200, '2026-03-02 06:00:00')",
                          p);
    db->Exec(other,
             "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, amount_paise, "
             "gst_rate_bp, gst_paise) VALUES (?, 'Tab', 'medicine', 11200, 11200, 1200, 1200)",
             b);
  });
  const auto s = tax->Summary(bound, taxMonth());
  EXPECT_TRUE(s.slabs.empty());
  EXPECT_EQ(s.aggregateTurnoverFyPaise, Paise());
}

INSTANTIATE_TEST_SUITE_P(Databases, TaxTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
