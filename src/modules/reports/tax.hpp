#pragma once
// The clinic's GST registration and the tax summary of a period: output tax by rate slab, the
// rooms' tax, credit notes, exempt sales, the tax on advances, input tax on purchases and the net
// tax; and the financial year's turnover against the registration threshold. Healthcare services
// carry no GST, so output tax comes only from the bill lines that carry a rate.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "domain/period.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

struct TaxRegistration {
  bool registered = false;
  std::string gstin;
  std::string stateCode;
  std::string thresholdBasis;
  std::string filing;
};
BOOST_DESCRIBE_STRUCT(TaxRegistration, (), (registered, gstin, stateCode, thresholdBasis, filing))

// One rate's figures; the rate in basis points (1200 is 12 %).
struct SlabRow {
  std::int64_t rateBp = 0;
  Paise taxablePaise;
  Paise taxPaise;
  Paise grossPaise;  // with tax
};
BOOST_DESCRIBE_STRUCT(SlabRow, (), (rateBp, taxablePaise, taxPaise, grossPaise))

struct TaxSummary {
  TaxRegistration registration;
  Period period;
  std::vector<SlabRow> slabs;
  Paise outputTaxPaise;
  Paise inputTaxPaise;
  Paise netTaxPaise;
  Paise exemptSalesPaise;
  std::int64_t creditNotes = 0;
  Paise creditNoteTaxPaise;
  SlabRow rooms{.rateBp = 500};
  Paise advanceTaxPaise;
  Paise advanceReversedPaise;
  Paise goodsTurnoverFyPaise;
  Paise aggregateTurnoverFyPaise;
  Paise thresholdPaise;
  std::string thresholdBasis;
  std::string thresholdLabel;
  double thresholdPercent = 0;
  bool mustRegisterSoon = false;
};
BOOST_DESCRIBE_STRUCT(TaxSummary, (),
                      (registration, period, slabs, outputTaxPaise, inputTaxPaise, netTaxPaise, exemptSalesPaise,
                       creditNotes, creditNoteTaxPaise, rooms, advanceTaxPaise, advanceReversedPaise,
                       goodsTurnoverFyPaise, aggregateTurnoverFyPaise, thresholdPaise, thresholdBasis,
                       thresholdLabel, thresholdPercent, mustRegisterSoon))

// The clinic row's GST columns as read.
struct TaxClinicRow {
  std::int64_t gstRegistered = 0;
  std::string gstin;
  std::string stateCode;
};
BOOST_DESCRIBE_STRUCT(TaxClinicRow, (), (gstRegistered, gstin, stateCode))

// The refund lines of a period's credit notes for one rate, rooms apart.
struct CreditNoteGroup {
  std::int64_t rateBp = 0;
  std::int64_t room = 0;
  Paise taxablePaise;
  Paise taxPaise;
  Paise grossPaise;
  std::int64_t notes = 0;  // distinct credit notes
};
BOOST_DESCRIBE_STRUCT(CreditNoteGroup, (), (rateBp, room, taxablePaise, taxPaise, grossPaise, notes))

struct Threshold {
  Paise amount;
  std::string_view label;
};
// The registration threshold of a basis: "goods", "special", else the services' ₹20 lakh.
Threshold thresholdFor(std::string_view basis);

// GST state code ("33") to the state or union territory's name. Built once, read-only.
const std::map<std::string, std::string, std::less<>>& gstStates();

// Why a GSTIN cannot be a clinic's, or empty when it can: fifteen characters, the state code of
// a known state, the PAN, the entity number, "Z" and the check character over the other fourteen.
std::string gstinFault(std::string_view gstin);

// The half-open span of the Indian financial year holding `t`: 1 April, local midnight, to the
// next.
std::pair<Time, Time> financialYearBounds(Time t);

// Credit-note groups set against the sales' slabs and rooms: a taxed group lowers the figures of
// its slab (appended after the sales' slabs, negative, when no sale had its rate) or of the rooms,
// and counts its notes and their tax; the untaxed groups' gross is given back, for exempt sales.
Paise applyCreditNotes(TaxSummary& s, const std::vector<CreditNoteGroup>& groups);

class Tax {
 public:
  Tax(store::DB& db, const Clock& clock, Logger log = {});

  // Never saved: not registered, no GSTIN or state code, basis "services", filing "monthly".
  TaxRegistration Registration(const Ctx& ctx) const;
  // Saves all of it or nothing. Not registered clears the GSTIN and state code; registered needs
  // a sound GSTIN, and a state code when given must be the GSTIN's. An empty basis or filing
  // keeps the one saved; a filing is "monthly" or "quarterly".
  void SetRegistration(const Ctx& ctx, bool registered, std::string_view gstin, std::string_view stateCode,
                       std::string_view thresholdBasis, std::string_view filing) const;
  TaxSummary Summary(const Ctx& ctx, const Period& p) const;

 private:
  store::DB* db_;
  const Clock* clock_;
  Logger log_;
};

}  // namespace sv::service
