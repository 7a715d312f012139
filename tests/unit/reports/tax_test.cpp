// The GST registration and the tax summary on a migrated database of each kind (Kolkata time):
// what a registration saves and refuses, all of it or nothing; the summary's slabs, rooms, credit
// notes, exempt sales, advances, input tax and the financial year's turnover against the threshold.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "modules/reports/tax.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::Backend;

// A GSTIN the checks accept. Its first two digits are the state code, 33, and its last character
// is a check character, so changing any part by hand for a new case will normally make it fail.
constexpr const char* kTamilNadu = "33ABCDE1234F1Z7";

TEST(Gstin, OnlyASoundGstinOfAKnownStatePasses) {
  // The refused cases cover wrong lengths, state codes not in the table, a digit where a letter
  // belongs, a wrong character near the end and a wrong check character. Lower case is refused
  // here too; SetRegistration raises it to capitals before saving.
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
  // 26 carries the joined name of two territories, so 25 has no entry of its own. A GSTIN that
  // starts with one of these codes is refused, as the 25 and 99 cases above show.
  for (const char* gone : {"00", "25", "28", "39", "97", "99"}) EXPECT_FALSE(s.contains(gone)) << gone;
}

TEST(Threshold, EveryOtherBasisIsTheServicesOne) {
  // Amounts are in paise: 400000000 is 4,000,000 rupees, or 40 lakh. The basis is matched by exact
  // case, so "Goods" falls to the services threshold just as an unknown word does.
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
  // Kolkata is 5 hours 30 minutes ahead of UTC, so local midnight on 1 April is stored as 18:30 on
  // 31 March. The first two cases stand one second apart and fall in different years.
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
    // The end is the next year's start, so consecutive years meet without a gap.
    EXPECT_EQ(end, addDate(start, 1, 0, 0)) << c.utc;
  }
}

TEST(TaxHalves, TheCentralHalfCarriesTheOddPaisaEitherSideOfZero) {
  // The two halves must add up to the tax again. 101 splits into 51 and 50, and -101 into -51 and
  // -50, so a reversal cancels the original exactly in both halves.
  struct Case {
    std::int64_t tax, central, state;
  } cases[] = {{101, 51, 50}, {-101, -51, -50}, {1, 1, 0}, {-1, -1, 0}, {0, 0, 0}, {200, 100, 100}};
  for (const auto& c : cases)
    EXPECT_EQ(taxHalves(Paise(c.tax)), std::make_pair(Paise(c.central), Paise(c.state))) << c.tax;
}

TEST(SetOff, IntegratedCreditGoesAgainstCentralThenStateThenForward) {
  // The output tax is halved first, then the credits are set against the halves. With 1000 of
  // output and 800 integrated, 500 clears the central half and 300 goes to the state half, leaving
  // 200 in cash. A central surplus does not help the state half: in the fourth case 150 is carried
  // forward while 40 of state tax is still paid.
  struct Case {
    const char* what;
    std::int64_t output, integrated, central, state;
    std::int64_t centralCash, stateCash, carried;
  } cases[] = {
      {"plain credit", 1000, 0, 100, 100, 400, 400, 0},
      {"integrated past central", 1000, 800, 0, 0, 0, 200, 0},
      {"integrated past both", 1000, 1500, 0, 0, 0, 0, 500},
      {"central credit past its output", 100, 0, 200, 10, 0, 40, 150},
      {"both past, integrated too", 101, 7, 60, 60, 0, 0, 7 + 9 + 10},
      {"no output, no credit", 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto r = setOff(Paise(c.output), {Paise(c.integrated), Paise(c.central), Paise(c.state)});
    EXPECT_EQ(r.centralCash, Paise(c.centralCash)) << c.what;
    EXPECT_EQ(r.stateCash, Paise(c.stateCash)) << c.what;
    EXPECT_EQ(r.carriedForward, Paise(c.carried)) << c.what;
  }
}

TEST(PlaceOfSupply, TheStateCodeElseTheGstinsNamedWhenKnown) {
  // The state code wins over the GSTIN when both are given. A code without a known name is shown
  // bare, and a GSTIN too short to hold a code gives an empty place.
  struct Case {
    const char* stateCode;
    const char* gstin;
    const char* place;
  } cases[] = {
      {"33", "", "33-Tamil Nadu"}, {"", kTamilNadu, "33-Tamil Nadu"}, {"27", kTamilNadu, "27-Maharashtra"},
      {"99", "", "99"},            {"", "3", ""},                     {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(placeOfSupply({.gstin = c.gstin, .stateCode = c.stateCode}), c.place) << c.stateCode << c.gstin;
}

TEST(CreditNotes, TakeOffTheirSlabOrTheRoomsAndCountOncePerGroup) {
  TaxSummary s;
  s.slabs = {{1200, Paise(10000), Paise(1200), Paise(11200)}, {1800, Paise(1000), Paise(180), Paise(1180)}};
  s.rooms = {500, Paise(20000), Paise(1000), Paise(21000)};
  // The sum of the slabs' and the rooms' tax: 1200 + 180 + 1000. Applying the notes has to lower
  // it by the same amount as the parts.
  s.outputTaxPaise = Paise(2380);
  const Paise exempt = applyCreditNotes(s, {
                                               {0, 0, Paise(700), Paise(0), Paise(700), 1},
                                               {500, 0, Paise(100), Paise(5), Paise(105), 1},
                                               {500, 1, Paise(2000), Paise(100), Paise(2100), 1},
                                               {1200, 0, Paise(1000), Paise(120), Paise(1120), 2},
                                           });
  // The group at rate 0 touches no slab. Its amount is handed back for the caller to take off
  // exempt sales.
  EXPECT_EQ(exempt, Paise(700));
  ASSERT_EQ(s.slabs.size(), 3u);
  EXPECT_EQ(s.slabs[0].taxPaise, Paise(1080));
  EXPECT_EQ(s.slabs[0].grossPaise, Paise(10080));
  EXPECT_EQ(s.slabs[1].taxPaise, Paise(180));
  // A 5 % medicine taken back with no 5 % sale but the rooms': its own negative slab, last.
  EXPECT_EQ(s.slabs[2].rateBp, 500);
  // The rooms are also at 5 %, but this group is not marked as theirs, so it must not be taken off
  // them.
  EXPECT_EQ(s.slabs[2].taxablePaise, Paise(-100));
  EXPECT_EQ(s.slabs[2].taxPaise, Paise(-5));
  EXPECT_EQ(s.slabs[2].grossPaise, Paise(-105));
  EXPECT_EQ(s.rooms.taxablePaise, Paise(18000));
  EXPECT_EQ(s.rooms.taxPaise, Paise(900));
  // 1 + 1 + 2 from the three taxed groups; the exempt group's note is left out of the count.
  EXPECT_EQ(s.creditNotes, 4);
  EXPECT_EQ(s.creditNoteTaxPaise, Paise(225));
  // 2380 less the notes' tax of 5 + 100 + 120.
  EXPECT_EQ(s.outputTaxPaise, Paise(2155));
}

// 31 March 2026, 3 PM in Kolkata: the financial year began on 1 April 2025.
const Time kYearsLastDay = test::at("2026-03-31 09:30:00");
// In stored UTC the month runs from 2026-02-28 18:30:00 up to, but not including, 2026-03-31
// 18:30:00. Tests place rows one second before these limits, or right on them, to check both
// edges.
Period taxMonth() { return ResolvePeriod("custom", "2026-03-01", "2026-03-31", kYearsLastDay); }

// Runs the tax service on a real schema. The helpers write bills and credit notes straight into
// the tables, so a test controls each rate, amount and stored time, then reads the outcome through
// Tax or with plain queries. The bound context ties the rows to the clinic under test.
class TaxTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip or fatal failure in the base setup returns only from that function, so without this
    // check the lines below would go on to use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    tax.emplace(*db, clock);
    patientId = db->InsertID(bound, "INSERT INTO patients (code, name) VALUES ('P-1', 'Ravi')");
  }

  // The amount includes the tax: 11200 with 1200 of gst has a taxable value of 10000. A line given
  // without a rate and tax counts as exempt.
  struct Line {
    std::string category;
    std::int64_t amount = 0;
    std::int64_t rateBp = 0;
    std::int64_t gst = 0;
  };
  // Line ids keep the order the lines were passed in, so lines[0] is the first one and a credit
  // note can name it.
  struct Bill {
    std::int64_t id = 0;
    std::vector<std::int64_t> lines;
  };
  // A bill of these lines paid at the stored time given.
  Bill bill(const std::vector<Line>& lines, const std::string& paidAt) {
    std::int64_t total = 0;
    for (const auto& l : lines) total += l.amount;
    Bill b;
    // Subtotal and total are both the plain sum of the lines, so no discount enters the figures.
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
    // The note's date is passed in separately from the bill's, which lets a test take back in
    // March what was sold in February.
    auto r = db->InsertID(bound,
                          "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, "
                          "approved_by, created_at) VALUES (?, ?, 'reception', 'cash', ?, 'mistake', ?, ?, ?)",
                          "CN-" + std::to_string(++made), billId, total, staff, staff, at);
    // The quantity taken back is not set here; a test that depends on it has to update
    // refund_items afterwards.
    for (const auto& [line, amount, gst] : parts)
      db->Exec(bound, "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise, gst_paise) VALUES (?, ?, ?, ?)",
               r, line, amount, gst);
  }
  std::string setting(const std::string& key) {
    // Kept when the key has no row, so a setting that was never written can be told from one saved
    // as empty text.
    std::string v = "(none)";
    db->QueryRow(bound, "SELECT value FROM settings WHERE key = ?", key).found(v);
    return v;
  }
  std::tuple<std::int64_t, std::string, std::string> clinicRow() {
    std::int64_t registered = -1;
    std::string gstin, state;
    // A null GSTIN and an empty one read the same here.
    db->QueryRow(bound, "SELECT gst_registered, COALESCE(gstin, ''), state_code FROM clinic WHERE id = 1")
        .scan(registered, gstin, state);
    return {registered, gstin, state};
  }

  // The tax service follows this clock, so moving it with set changes the financial year seen by
  // the next call. It is declared before the service and therefore outlives it.
  test::FakeClock clock{kYearsLastDay};
  std::optional<Tax> tax;
  std::int64_t patientId = 0;
  // One counter numbers the bills, credit notes and purchases made through it, so their numbers do
  // not clash within a test.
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
  // The GSTIN is sent in lower case and must be stored in capitals.
  tax->SetRegistration(bound, true, "33abcde1234f1z7", "33", "goods", "quarterly");
  EXPECT_EQ(clinicRow(), std::make_tuple(std::int64_t(1), std::string(kTamilNadu), std::string("33")));
  std::int64_t stamped = 0;
  db->QueryRow(bound, "SELECT COUNT(*) FROM clinic WHERE updated_at IS NOT NULL").scan(stamped);
  EXPECT_EQ(stamped, 1);

  // Not registered: both go, whatever was sent; empty basis and filing keep what was saved.
  tax->SetRegistration(bound, false, "33ABC", "33", "", "");
  // The malformed "33ABC" raised no refusal, because a GSTIN is not checked when the clinic is not
  // registered.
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
  // Starts from values that differ from the defaults, so that "unchanged" cannot be mistaken for
  // "reset". The state is sent empty and is stored empty, not filled in from the GSTIN.
  tax->SetRegistration(bound, true, kTamilNadu, "", "special", "quarterly");
  // Each case is wrong in one respect and also sends the basis "goods", so a partial save would
  // show up in the settings. The filing is checked even when the clinic is not registered.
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
      // Tells a deliberate refusal from another kind of error, such as a failed query, which would
      // also arrive as Error.
      EXPECT_TRUE(isRefusal(e)) << e.what();
    }
    EXPECT_EQ(clinicRow(), std::make_tuple(std::int64_t(1), std::string(kTamilNadu), std::string())) << c.gstin;
    EXPECT_EQ(setting("tax.threshold_basis"), "special");
    EXPECT_EQ(setting("tax.filing"), "quarterly");
  }
}

TEST_P(TaxTest, ASettingThatCannotBeWrittenLeavesTheClinicRowAsItWas) {
  // The trigger blocks just the filing setting, so the other writes of the same save could succeed
  // by themselves. They have to be undone with it, which is what the checks at the end look for.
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
  // The basis on its own would have been accepted by the trigger, so its absence shows that the
  // settings and the clinic row are saved as one unit.
  EXPECT_EQ(setting("tax.threshold_basis"), "(none)");
}

TEST_P(TaxTest, AQuietPeriodOwesOnlyItsAdvancesTax) {
  const auto s = tax->Summary(bound, taxMonth());
  EXPECT_TRUE(s.slabs.empty());
  // The rooms' entry carries its 5 % rate even when no room was billed, whereas the slabs stay
  // empty.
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
  // The note counts in March by its own date. With no 5 % medicine sale in March to take it off,
  // it becomes a negative slab placed after the sold ones.
  creditNote(feb.id, {{feb.lines[0], 2100, 100}}, "2026-03-10 06:00:00");
  creditNote(sale.id, {{sale.lines[0], 5600, 600}, {sale.lines[1], 5900, 900}, {sale.lines[2], 2100, 100}},
             "2026-03-11 06:00:00");
  creditNote(sale.id, {{sale.lines[3], 10000, 0}}, "2026-03-12 06:00:00");
  // Purchases carry input tax by their making.
  auto supplier = db->InsertID(bound, "INSERT INTO suppliers (name) VALUES ('Medline')");
  // The total includes the tax, and only the 900 of tax enters the summary.
  db->Exec(bound,
           "INSERT INTO purchases (supplier_id, invoice_no, invoice_date, total_paise, tax_paise, created_at) "
           "VALUES (?, 'S-1', '2026-03-05', 20000, 900, '2026-03-05 06:00:00')",
           supplier);

  const auto s = tax->Summary(bound, taxMonth());
  ASSERT_EQ(s.slabs.size(), 3u);
  EXPECT_EQ(s.slabs[0].rateBp, 1200);
  // Taxable value is amount less gst on both sides: 11200 - 1200 sold and 5600 - 600 taken back.
  EXPECT_EQ(s.slabs[0].taxablePaise, Paise(10000 - 5000));
  EXPECT_EQ(s.slabs[0].taxPaise, Paise(600));
  EXPECT_EQ(s.slabs[1].rateBp, 1800);
  EXPECT_EQ(s.slabs[1].grossPaise, Paise(11800 - 5900));
  EXPECT_EQ(s.slabs[2].rateBp, 500);
  EXPECT_EQ(s.slabs[2].taxPaise, Paise(-100));
  EXPECT_EQ(s.slabs[2].grossPaise, Paise(-2100));
  EXPECT_EQ(s.rooms.grossPaise, Paise(10500 - 2100));
  EXPECT_EQ(s.rooms.taxPaise, Paise(400));
  // One for February's medicine and three for the March note, whose parts are at 12 %, at 18 % and
  // for the room. The exempt note adds nothing.
  EXPECT_EQ(s.creditNotes, 4);  // the two-rate note counts in each of its three groups
  EXPECT_EQ(s.creditNoteTaxPaise, Paise(1700));
  // The bed line without tax counts as an exempt sale, not as a room at 5 %, and the refunded part
  // of the consultation comes off.
  EXPECT_EQ(s.exemptSalesPaise, Paise(50000 + 30000 - 10000));
  EXPECT_EQ(s.outputTaxPaise, Paise(600 + 900 - 100 + 400));
  EXPECT_EQ(s.inputTaxPaise, Paise(900));
  // Output tax of 1800 after credit notes, less the 900 paid on purchases.
  EXPECT_EQ(s.netTaxPaise, Paise(1800 - 900));
  // The year to date ends with the clock (31 March): the bill paid at 1 April's midnight is not in it.
  EXPECT_EQ(s.goodsTurnoverFyPaise, Paise(11200 + 11800 + 5600 + 10500 - 2100 - 5600 - 5900));
  // Turnover is counted with tax included. 113500 is the whole March bill, 5600 and 10500 are
  // February's sales, and 13600 is the note over three lines. The goods figure above leaves out
  // beds and consultations and their refunds.
  EXPECT_EQ(s.aggregateTurnoverFyPaise, Paise(113500 + 5600 + 10500 - 2100 - 13600 - 10000));

  // On 1 April the year and both turnovers start again.
  clock.set(test::at("2026-03-31 18:30:00"));
  // The period asked for is still March, yet the turnovers follow the clock: the new year holds
  // only the bill paid at its first midnight.
  const auto april = tax->Summary(bound, taxMonth());
  EXPECT_EQ(april.goodsTurnoverFyPaise, Paise(22400));
  EXPECT_EQ(april.aggregateTurnoverFyPaise, Paise(22400));
}

TEST_P(TaxTest, AnUnregisteredClinicAtThreeQuartersOfItsThresholdMustRegisterSoon) {
  // One paisa short of 150000000, which is three quarters of the services threshold of 200000000.
  // The next bill adds that paisa.
  bill({{"consultation", 149999999}}, "2026-03-02 06:00:00");
  EXPECT_FALSE(tax->Summary(bound, taxMonth()).mustRegisterSoon);
  bill({{"consultation", 1}}, "2026-03-02 06:00:00");
  const auto at75 = tax->Summary(bound, taxMonth());
  EXPECT_EQ(at75.thresholdPercent, 75);
  EXPECT_TRUE(at75.mustRegisterSoon);
  tax->SetRegistration(bound, true, kTamilNadu, "33", "", "");
  // The turnover is the same as before; being registered is enough to switch the notice off.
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
  // Passing the id of an earlier deposit turns the row into a refund of it. The amount includes
  // gst, so the taxable part is the difference.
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
  // Carries no tax, so it adds nothing to the advances' tax or, below, to their taxable value.
  deposit("D-2", 5000, 0, "2026-03-02 06:00:00");
  // Taken in February, so its tax is not in March's advances. Its refund in March does reverse
  // that tax, and the refund row itself has a gst of 0, so the 100 comes from the original
  // deposit.
  auto given = deposit("D-3", 3000, 100, "2026-02-02 06:00:00");
  deposit("DR-1", 3000, 0, "2026-03-03 06:00:00", given);  // given back whole in March: 100
  // Two payments of 1000 show that each share is cut down by itself: 42 + 42 = 84. Working on the
  // 2000 together would give 85. The bed lines carry no rate, so the bills add no output tax of
  // their own.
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
  // 184 is the reversed 42 + 42 + 100; with no taxed sales the advances are the whole output tax.
  EXPECT_EQ(s.outputTaxPaise, Paise(300 - 184));

  // The GSTR-1 worksheet's Table 11: the taxed deposit's value before tax, and both taxes halved.
  std::ostringstream file;
  tax->ExportGSTR1(bound, file, taxMonth());
  // The file is in rupees: 7000 - 300 paise is 67.00, the tax of 300 splits into 1.50 twice, and
  // the 184 reversed into 0.92 twice.
  EXPECT_NE(file.str().find("\n11A Advances received,,5.00,67.00,0.00,1.50,1.50,deposits for rooms that carry GST\n"
                            "11B Advances adjusted,,5.00,,0.00,0.92,0.92,set against a bill or given back\n"),
            std::string::npos)
      << file.str();
}

TEST_P(TaxTest, AnotherClinicsBillsNeverCount) {
  // The bill lies inside the month asked for and has a taxed line, so it would fill a slab and the
  // turnover if the rows were not kept apart by clinic.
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

TEST_P(TaxTest, PurchasesFromAnotherStateAreIntegratedTaxAndTheRestHalves) {
  auto supplier = [&](const char* name, const char* gstin) {
    return db->InsertID(bound, "INSERT INTO suppliers (name, gstin) VALUES (?, ?)", name, gstin);
  };
  // The time of entry is passed in while the invoice date stays fixed in March, so the February
  // row below is left out because of its created_at.
  auto purchase = [&](std::int64_t from, std::int64_t tax, const char* at) {
    db->Exec(bound,
             "INSERT INTO purchases (supplier_id, invoice_no, invoice_date, total_paise, tax_paise, created_at) "
             "VALUES (?, ?, '2026-03-02', ?, ?, ?)",
             from, "S-" + std::to_string(++made), tax * 10, tax, at);
  };
  purchase(supplier("Mumbai Pharma", "27AAPFU0939F1ZV"), 1000, "2026-03-05 06:00:00");
  purchase(supplier("Chennai Drugs", kTamilNadu), 101, "2026-03-06 06:00:00");
  purchase(supplier("Local Chemist", ""), 301, "2026-03-07 06:00:00");
  // Too short to hold a state code, so it is treated as bought within the state, as is the
  // supplier with no GSTIN.
  purchase(supplier("Odd Entry", "2"), 10, "2026-03-08 06:00:00");
  purchase(supplier("Last Month", "27AAPFU0939F1ZV"), 5000, "2026-02-28 18:29:59");
  struct Case {
    const char* stateCode;
    const char* gstin;
    std::int64_t integrated, central, state;
  } cases[] = {
      // Each purchase within the state halved on its own: 51 + 151 + 5 and 50 + 150 + 5.
      {"33", kTamilNadu, 1000, 207, 205},
      {"", kTamilNadu, 1000, 207, 205},   // the state read from the clinic's GSTIN
      {"", "", 0, 707, 705},              // no state of its own to tell another from
      {"27", "", 101, 656, 655},          // a Maharashtra clinic: Tamil Nadu's supplier is the other
  };
  for (const auto& c : cases) {
    // The registration is passed in directly, so one set of purchases can be judged from several
    // states without saving anything. In the last case 101 is integrated and the rest is halved
    // purchase by purchase: 500 + 151 + 5 central and 500 + 150 + 5 state.
    const auto in = tax->inputTaxByHead(bound, taxMonth(), {.gstin = c.gstin, .stateCode = c.stateCode});
    EXPECT_EQ(in.integrated, Paise(c.integrated)) << c.stateCode << "/" << c.gstin;
    EXPECT_EQ(in.central, Paise(c.central)) << c.stateCode << "/" << c.gstin;
    EXPECT_EQ(in.state, Paise(c.state)) << c.stateCode << "/" << c.gstin;
  }
}

TEST_P(TaxTest, TheHsnSummaryNetsCreditNotesByCodeAndRate) {
  const auto card = db->InsertID(bound, "INSERT INTO rate_items (code, name, category, rate_paise, hsn) "
                                        "VALUES ('TX-DR', 'Dressing', 'procedure', 11200, '')");
  const auto coded = db->InsertID(bound, "INSERT INTO rate_items (code, name, category, rate_paise, hsn) "
                                         "VALUES ('TX-CR', 'Crutch', 'consumable', 11200, '9021')");
  const auto tablet = db->InsertID(bound, "INSERT INTO medicines (name, hsn) VALUES ('Azithromycin', '3004')");
  // The bill is made empty and its total stays 0, so the figures expected below can come only from
  // the lines.
  const auto invoice = bill({}, "2026-03-10 06:00:00").id;
  auto line = [&](const char* category, std::optional<std::int64_t> rateItem, std::optional<std::int64_t> medicine,
                  std::int64_t qty, std::int64_t unit, std::int64_t rate, std::int64_t gst) {
    return db->InsertID(bound,
                        "INSERT INTO invoice_items (invoice_id, description, category, rate_item_id, medicine_id, qty, "
                        "unit_price_paise, amount_paise, gst_rate_bp, gst_paise) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        invoice, category, category, rateItem, medicine, qty, unit, qty * unit, rate, gst);
  };
  // The rate item has an empty code, so this line falls in the group with no code at 12 %. That
  // group stays apart from the untaxed one, which has no code either.
  line("procedure", card, std::nullopt, 1, 11200, 1200, 1200);
  const auto crutches = line("consumable", coded, std::nullopt, 2, 11200, 1200, 2400);
  const auto med = line("medicine", std::nullopt, tablet, 3, 10500, 1200, 3375);
  const auto room = line("bed", std::nullopt, std::nullopt, 2, 525000, 500, 50000);
  line("bed", std::nullopt, std::nullopt, 1, 300000, 0, 0);
  line("consultation", std::nullopt, std::nullopt, 1, 50000, 0, 0);
  // The crutches come back whole, so their group goes; every tablet comes back for less than
  // was paid, so theirs stays at no quantity; one of the room's two days is given back.
  creditNote(invoice, {{crutches, 22400, 2400}, {med, 30000, 3214}, {room, 525000, 25000}}, "2026-03-12 06:00:00");
  // creditNote leaves the quantity unset, and the net quantities expected below need it.
  db->Exec(bound, "UPDATE refund_items SET qty = 2 WHERE invoice_item_id = ?", crutches);
  db->Exec(bound, "UPDATE refund_items SET qty = 3 WHERE invoice_item_id = ?", med);
  db->Exec(bound, "UPDATE refund_items SET qty = 1 WHERE invoice_item_id = ?", room);

  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>> got;
  for (const auto& h : tax->hsnSummary(bound, taxMonth()))
    got.emplace_back(h.hsn, h.rateBp, h.qty, h.taxable.value(), h.tax.value(), h.total.value());
  // Row order is compared too. The tablets keep 31500 - 30000 = 1500, of which 3375 - 3214 = 161
  // is tax. The room keeps one day of 525000 under 9993. The untaxed bed and the consultation
  // merge into one row of 350000.
  const decltype(got) want = {
      {"", 1200, 1, 10000, 1200, 11200},
      {"3004", 1200, 0, 1339, 161, 1500},
      {"9993", 500, 1, 500000, 25000, 525000},
      {"", 0, 2, 350000, 0, 350000},
  };
  EXPECT_EQ(got, want);
}

TEST_P(TaxTest, DocumentsIssuedCountABillWhenPaidOrWhenMadeIfCancelled) {
  // The first letter of the number picks the till, and an empty paid time is stored as null.
  auto invoice = [&](const char* number, const char* status, const char* created,
                     std::optional<std::string> paid) {
    return db->InsertID(bound,
                        "INSERT INTO invoices (number, patient_id, status, till, subtotal_paise, total_paise, paid_at, "
                        "created_at) VALUES (?, ?, ?, ?, 100, 100, ?, ?)",
                        number, patientId, status, number[0] == 'P' ? "pharmacy" : "reception", paid, created);
  };
  invoice("IN-20260228-1", "paid", "2026-02-28 10:00:00", "2026-03-01 04:00:00");  // made in February
  invoice("PH-20260305-1", "paid", "2026-03-05 10:00:00", "2026-03-05 10:00:00");
  invoice("IN-20260310-1", "cancelled", "2026-03-10 10:00:00", std::nullopt);
  invoice("IN-20260225-1", "cancelled", "2026-02-25 10:00:00", std::nullopt);
  // Neither paid nor cancelled, so this bill and the next are not counted although both were made
  // in March.
  invoice("IN-20260311-1", "due", "2026-03-11 10:00:00", std::nullopt);
  invoice("IN-20260312-1", "pending_payment", "2026-03-12 10:00:00", std::nullopt);
  invoice("AA-20260331-1", "paid", "2026-03-20 10:00:00", "2026-03-31 18:30:00");  // paid on 1 April
  const auto docs = tax->documentsIssued(bound, taxMonth());
  EXPECT_EQ(docs[0].nature, "Invoices for outward supply");
  // The three counted are the bill made in February but paid in March, the pharmacy bill and the
  // one cancelled in March. From and to are the lowest and highest numbers as text across both
  // tills; the AA bill would come first if April's payment counted.
  EXPECT_EQ(std::tie(docs[0].from, docs[0].to, docs[0].total, docs[0].cancelled),
            std::make_tuple(std::string("IN-20260228-1"), std::string("PH-20260305-1"), std::int64_t(3),
                            std::int64_t(1)));
  // The credit note entry is present even with nothing issued, with empty numbers and a total of
  // 0.
  EXPECT_EQ(docs[1].nature, "Credit notes");
  EXPECT_EQ(std::tie(docs[1].from, docs[1].to, docs[1].total), std::make_tuple(std::string(), std::string(),
                                                                                std::int64_t(0)));
}

// Runs each TaxTest case once on SQLite and once on Postgres, so a query that behaves differently
// on the two shows up as a failure on one of them.
INSTANTIATE_TEST_SUITE_P(Databases, TaxTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
