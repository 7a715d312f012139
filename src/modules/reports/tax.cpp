/*
 * Saves and reads a clinic's tax registration and adds up the tax of a period. SetRegistration has
 * gstinFault check the number before a transaction writes it, and Registration fills unsaved
 * settings with defaults. Summary starts from that registration, loads the sales' slabs and the
 * rooms, lets applyCreditNotes lower them in place, then works in exempt sales, advances and input
 * tax. Its turnover figures follow the clock's financial year instead of the period.
 */
#include "modules/reports/tax.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/error.hpp"
#include "modules/billing/billing.hpp"
#include "modules/reports/queries.hpp"
#include "modules/reports/step.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

constexpr std::string_view kBasisKey = "tax.threshold_basis";
constexpr std::string_view kFilingKey = "tax.filing";
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return c >= 'A' && c <= 'Z'; }

// The GSTIN's check character: each of the first fourteen characters' place in the alphabet,
// every second one doubled, its base-36 digits summed, and the sum's complement in base 36.
char checkCharacter(std::string_view first14) {
  // A doubled place is at most 35 * 2 = 70, so two base-36 digits hold it: Z at an odd index gives
  // 70, which is 1 and 34 and adds 35. Every character must be in kAlphabet; gstinFault calls this
  // only after checking the shape.
  int sum = 0;
  for (std::size_t i = 0; i < first14.size(); ++i) {
    const int product = static_cast<int>(kAlphabet.find(first14[i])) * (i % 2 == 0 ? 1 : 2);
    sum += product / 36 + product % 36;
  }
  // The outer remainder is for a sum that is a multiple of 36: 36 - 0 would index one past the
  // alphabet and wraps to 0 instead. A sum of 40 gives 36 - 4 = 32, the letter W.
  return kAlphabet[(36 - sum % 36) % 36];
}

// A setting that cannot be read reads as its default: the registration itself was read.
std::string readSetting(const Ctx& ctx, store::DB& db, const Logger& log, std::string_view key,
                        std::string_view fallback) {
  auto v = orNone(ctx, log, "reading a tax setting", {AnyFault}, [&] { return store::getSetting(ctx, db, key); });
  // Three cases fall back: the read failed, it gave no value, or the value is empty text.
  return v && *v && !(*v)->empty() ? **v : std::string(fallback);
}

}  // namespace

Threshold thresholdFor(std::string_view basis) {
  // Amounts are in paise: 400,000,000 is ₹4,000,000, or 40 lakh.
  if (basis == "goods") return {Paise(400000000), "Goods only \u2014 \u20b940 lakh"};
  if (basis == "special") return {Paise(100000000), "Special category state \u2014 \u20b910 lakh"};
  return {Paise(200000000), "Goods and services \u2014 \u20b920 lakh"};
}

const std::map<std::string, std::string, std::less<>>& gstStates() {
  // The codes 25 and 28 have no entry, so gstinFault refuses a GSTIN that starts with either.
  static const std::map<std::string, std::string, std::less<>> states{
      {"01", "Jammu and Kashmir"},
      {"02", "Himachal Pradesh"},
      {"03", "Punjab"},
      {"04", "Chandigarh"},
      {"05", "Uttarakhand"},
      {"06", "Haryana"},
      {"07", "Delhi"},
      {"08", "Rajasthan"},
      {"09", "Uttar Pradesh"},
      {"10", "Bihar"},
      {"11", "Sikkim"},
      {"12", "Arunachal Pradesh"},
      {"13", "Nagaland"},
      {"14", "Manipur"},
      {"15", "Mizoram"},
      {"16", "Tripura"},
      {"17", "Meghalaya"},
      {"18", "Assam"},
      {"19", "West Bengal"},
      {"20", "Jharkhand"},
      {"21", "Odisha"},
      {"22", "Chhattisgarh"},
      {"23", "Madhya Pradesh"},
      {"24", "Gujarat"},
      {"26", "Dadra and Nagar Haveli and Daman and Diu"},
      {"27", "Maharashtra"},
      {"29", "Karnataka"},
      {"30", "Goa"},
      {"31", "Lakshadweep"},
      {"32", "Kerala"},
      {"33", "Tamil Nadu"},
      {"34", "Puducherry"},
      {"35", "Andaman and Nicobar Islands"},
      {"36", "Telangana"},
      {"37", "Andhra Pradesh"},
      {"38", "Ladakh"},
  };
  return states;
}

std::string gstinFault(std::string_view g) {
  // The length comes first because the fixed positions read below would otherwise run past the
  // end. Lower-case letters fail the later tests, so SetRegistration raises the text to capitals
  // before calling.
  if (g.size() != 15) return "A GSTIN has 15 characters.";
  if (!gstStates().contains(g.substr(0, 2))) return "A GSTIN begins with the code of a state.";
  const bool pan = std::all_of(g.begin() + 2, g.begin() + 7, letter) &&
                   std::all_of(g.begin() + 7, g.begin() + 11, digit) && letter(g[11]);
  if (!pan || !(letter(g[12]) || (digit(g[12]) && g[12] != '0')) || g[13] != 'Z' || !(letter(g[14]) || digit(g[14])))
    return "That is not a GSTIN: two digits, the PAN, the entity number, Z and the check character.";
  if (checkCharacter(g.substr(0, 14)) != g[14]) return "That GSTIN's check character is wrong; check it for a typing mistake.";
  return {};
}

std::pair<Time, Time> financialYearBounds(Time t) {
  // A financial year of 2025 gives 2025-04-01 to 2026-04-01; adding a calendar year rather than
  // 365 days keeps leap years right.
  const Time start = *startOfDay(fmt::format("{:04}-04-01", financialYear(t)));
  return {start, addDate(start, 1, 0, 0)};
}

Paise applyCreditNotes(TaxSummary& s, const std::vector<CreditNoteGroup>& groups) {
  Paise exempt;
  const auto salesSlabs = s.slabs.size();
  for (const auto& g : groups) {
    // Untaxed groups leave before the counters, so creditNotes and creditNoteTaxPaise cover taxed
    // refunds only.
    if (g.rateBp == 0) {
      exempt += g.grossPaise;
      continue;
    }
    s.creditNotes += g.notes;
    s.creditNoteTaxPaise += g.taxPaise;
    s.outputTaxPaise -= g.taxPaise;
    // Found afresh for each group, since a push_back may move the vector's rows and leave an older
    // pointer dangling.
    SlabRow* row = nullptr;
    if (g.room) {
      row = &s.rooms;
    } else {
      auto end = s.slabs.begin() + static_cast<std::ptrdiff_t>(salesSlabs);
      auto it = std::find_if(s.slabs.begin(), end, [&](const SlabRow& r) { return r.rateBp == g.rateBp; });
      if (it == end) {
        // A rate with no sale in the period: its own row, after the sales' slabs.
        s.slabs.push_back({.rateBp = g.rateBp});
        row = &s.slabs.back();
      } else {
        row = &*it;
      }
    }
    // A 12 % slab of 10,000 taxable, 1,200 tax and 11,200 gross, met by a note of 1,000, 120 and
    // 1,120, is left with 9,000, 1,080 and 10,080.
    row->taxablePaise -= g.taxablePaise;
    row->taxPaise -= g.taxPaise;
    row->grossPaise -= g.grossPaise;
  }
  return exempt;
}

Tax::Tax(store::DB& db, const Clock& clock, Logger log) : db_(&db), clock_(&clock), log_(std::move(log)) {}

TaxRegistration Tax::Registration(const Ctx& ctx) const {
  const auto row = step("reading the tax registration", [&] { return db_->Maybe(ctx, q::tax_registration); });
  TaxRegistration r;
  if (row) r = {.registered = row->gstRegistered != 0, .gstin = row->gstin, .stateCode = row->stateCode};
  r.thresholdBasis = readSetting(ctx, *db_, log_, kBasisKey, "services");
  r.filing = readSetting(ctx, *db_, log_, kFilingKey, "monthly");
  return r;
}

void Tax::SetRegistration(const Ctx& ctx, bool registered, std::string_view gstin, std::string_view stateCode,
                          std::string_view thresholdBasis, std::string_view filing) const {
  // Both stay empty when the clinic is not registered, and the save writes them as they are, which
  // is what clears an earlier GSTIN and state code.
  std::string g, state;
  if (registered) {
    g = gstin;
    std::transform(g.begin(), g.end(), g.begin(), [](unsigned char c) { return std::toupper(c); });
    // An empty state code is accepted and saved empty; clinicState then takes the state from the
    // GSTIN.
    state = stateCode;
    if (g.empty()) throw refuse("A clinic registered for GST needs its GSTIN.", 400);
    if (auto fault = gstinFault(g); !fault.empty()) throw refuse(std::move(fault), 400);
    // The GSTIN names the state; a code beside it may only repeat it.
    if (!state.empty() && state != g.substr(0, 2))
      throw refuse(fmt::format("The GSTIN is of state {}, not {}.", g.substr(0, 2), state), 400);
  }
  if (!filing.empty() && filing != "monthly" && filing != "quarterly")
    throw refuse("the filing is monthly or quarterly", 400);
  db_->InTx(ctx, [&](store::Tx& tx) {
    const auto saved = step("saving the tax registration", [&] {
      return tx.Exec(ctx, q::tax_registration_save, registered, g, state, clock_->now()).rowsAffected;
    });
    // No row updated means there is no clinic to carry the registration. Throwing inside the
    // transaction, before the settings are written, keeps them from being saved alone.
    if (saved == 0) throw Error("saving the tax registration: the clinic has no row yet");
    if (!thresholdBasis.empty())
      step("saving the threshold basis", [&] { store::putSetting(ctx, store::On(*db_, tx), kBasisKey, thresholdBasis); });
    if (!filing.empty()) step("saving the filing frequency", [&] { store::putSetting(ctx, store::On(*db_, tx), kFilingKey, filing); });
  });
}

TaxSummary Tax::Summary(const Ctx& ctx, const Period& p) const {
  TaxSummary s{.registration = Registration(ctx), .period = p};
  const auto threshold = thresholdFor(s.registration.thresholdBasis);
  s.thresholdPaise = threshold.amount;
  s.thresholdBasis = s.registration.thresholdBasis;
  s.thresholdLabel = std::string(threshold.label);
  const auto [from, to] = Args(p);

  s.slabs = step("reading tax slabs", [&] { return db_->All(ctx, q::tax_slabs, from, to); });
  // The slabs and rooms are totalled before applyCreditNotes, which lowers both the rows and the
  // total itself; summing the rows afterwards would take the refunded tax off twice.
  for (const auto& slab : s.slabs) s.outputTaxPaise += slab.taxPaise;
  s.rooms = step("reading the rooms' tax", [&] { return db_->One(ctx, q::tax_rooms, from, to); });
  s.outputTaxPaise += s.rooms.taxPaise;
  const auto notes = step("reading credit notes", [&] { return db_->All(ctx, q::tax_credit_notes, from, to); });
  const Paise exemptRefunded = applyCreditNotes(s, notes);
  s.exemptSalesPaise =
      step("reading exempt sales", [&] { return db_->Value<Paise>(ctx, q::tax_exempt_sales, from, to); }) -
      exemptRefunded;
  s.advanceTaxPaise = step("reading the advances", [&] { return db_->Value<Paise>(ctx, q::tax_advances, from, to); });
  s.advanceReversedPaise = step("reading the advances adjusted", [&] {
    return db_->Value<Paise>(ctx, q::tax_advances_reversed, from, to, from, to);
  });
  s.outputTaxPaise += s.advanceTaxPaise - s.advanceReversedPaise;
  s.inputTaxPaise = step("reading input tax", [&] { return db_->Value<Paise>(ctx, q::tax_input, from, to); });
  // Below zero when the input tax is the larger.
  s.netTaxPaise = s.outputTaxPaise - s.inputTaxPaise;

  // The turnover is the financial year's to date, whatever the period asked for.
  const auto [start, end] = financialYearBounds(clock_->now());
  const auto fyFrom = SQLTime(start), fyTo = SQLTime(end);
  s.goodsTurnoverFyPaise =
      step("reading goods turnover", [&] { return db_->Value<Paise>(ctx, q::tax_goods_turnover, fyFrom, fyTo); }) -
      step("reading this year's credit notes",
           [&] { return db_->Value<Paise>(ctx, q::tax_goods_refunded, fyFrom, fyTo); });
  s.aggregateTurnoverFyPaise = step("reading aggregate turnover", [&] {
    return db_->Value<Paise>(ctx, q::tax_aggregate_turnover, fyFrom, fyTo, fyFrom, fyTo);
  });
  // Every threshold is above zero, so the division holds. A turnover of ₹15 lakh against ₹20 lakh
  // is 75 per cent, the first figure that warns an unregistered clinic.
  s.thresholdPercent = double(s.aggregateTurnoverFyPaise.value()) / double(s.thresholdPaise.value()) * 100;
  s.mustRegisterSoon = !s.registration.registered && s.thresholdPercent >= 75;
  return s;
}

}  // namespace sv::service
