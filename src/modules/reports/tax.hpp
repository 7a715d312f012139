#pragma once
// The clinic's GST registration and the tax summary of a period: output tax by rate slab, the
// rooms' tax, credit notes, exempt sales, the tax on advances, input tax on purchases and the net
// tax; and the financial year's turnover against the registration threshold. Healthcare services
// carry no GST, so output tax comes only from the bill lines that carry a rate. And the five CSV
// files a registered clinic's accountant prepares its returns from.

#include <array>
#include <cstdint>
#include <iosfwd>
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

// One group of the HSN summary: a code and rate with the period's sales less its credit notes.
struct HSNRow {
  std::string hsn;
  std::int64_t rateBp = 0;
  std::int64_t qty = 0;
  Paise taxable;
  Paise tax;
  Paise total;
};
BOOST_DESCRIBE_STRUCT(HSNRow, (), (hsn, rateBp, qty, taxable, tax, total))

// One series of documents issued in a period: its first and last number (empty when none).
struct DocumentRange {
  std::string nature;
  std::string from;
  std::string to;
  std::int64_t total = 0;
  std::int64_t cancelled = 0;
};

// A series' numbers and counts as read.
struct TaxDocumentCount {
  std::string firstNumber;
  std::string lastNumber;
  std::int64_t total = 0;
  std::int64_t cancelled = 0;
};
BOOST_DESCRIBE_STRUCT(TaxDocumentCount, (), (firstNumber, lastNumber, total, cancelled))

// The input tax of a period by head: integrated from other states, central and state from within.
struct InputTax {
  Paise integrated;
  Paise central;
  Paise state;
};

// A purchase's supplier GSTIN (empty when none) and its input tax.
struct TaxPurchaseTax {
  std::string gstin;
  Paise taxPaise;
};
BOOST_DESCRIBE_STRUCT(TaxPurchaseTax, (), (gstin, taxPaise))

// One refund line of a credit note as the credit-note file writes it.
struct TaxCreditNoteLine {
  Time at{};
  std::string number;
  std::string invoiceNumber;
  std::string invoiceDate;  // as stored
  std::string patient;
  std::string till;
  std::string reason;
  std::string item;
  std::string hsn;
  std::int64_t qty = 0;
  std::int64_t rateBp = 0;
  Paise amountPaise;
  Paise gstPaise;
};
BOOST_DESCRIBE_STRUCT(TaxCreditNoteLine, (),
                      (at, number, invoiceNumber, invoiceDate, patient, till, reason, item, hsn, qty, rateBp,
                       amountPaise, gstPaise))

// One line of a paid bill as the sales register writes it.
struct TaxSalesLine {
  Time at{};
  std::string invoice;
  std::string patient;
  std::string item;
  std::string category;
  std::string hsn;
  std::int64_t qty = 0;
  std::int64_t rateBp = 0;
  Paise amountPaise;
  Paise gstPaise;
};
BOOST_DESCRIBE_STRUCT(TaxSalesLine, (), (at, invoice, patient, item, category, hsn, qty, rateBp, amountPaise, gstPaise))

// One line of a purchase as the purchase register writes it.
struct TaxPurchaseLine {
  std::string invoiceDate;  // as the supplier's invoice has it
  std::string invoiceNo;
  std::string supplier;
  std::string supplierGstin;
  std::string item;
  std::string hsn;
  std::int64_t qty = 0;
  Paise taxablePaise;
  Paise taxPaise;
};
BOOST_DESCRIBE_STRUCT(TaxPurchaseLine, (),
                      (invoiceDate, invoiceNo, supplier, supplierGstin, item, hsn, qty, taxablePaise, taxPaise))

// A tax figure split into its central half, which carries the odd paisa, and its state half.
std::pair<Paise, Paise> taxHalves(Paise tax);

// The clinic's state code: the registration's, else the GSTIN's first two characters.
std::string clinicState(const TaxRegistration& r);
// The clinic's state as the returns name a place of supply ("33-Tamil Nadu"); an unknown code
// bare.
std::string placeOfSupply(const TaxRegistration& r);

// The output tax less input tax, head by head: integrated credit goes against the central tax
// due first, then the state's; what no tax due takes is carried forward.
struct TaxSetOff {
  Paise centralCash;
  Paise stateCash;
  Paise carriedForward;
};
TaxSetOff setOff(Paise outputTax, const InputTax& input);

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

  // The tax files, each written whole into `out` as CSV: the credit notes, the sales and purchase
  // registers, and the worksheets laid out as the GSTR-1 and GSTR-3B returns. They only read.
  void ExportCreditNotes(const Ctx& ctx, std::ostream& out, const Period& p) const;
  void ExportSalesRegister(const Ctx& ctx, std::ostream& out, const Period& p) const;
  void ExportPurchaseRegister(const Ctx& ctx, std::ostream& out, const Period& p) const;
  void ExportGSTR1(const Ctx& ctx, std::ostream& out, const Period& p) const;
  void ExportGSTR3B(const Ctx& ctx, std::ostream& out, const Period& p) const;

  // The period's sales less its credit notes by code and rate: the highest rate first, then the
  // code; a group with neither a quantity nor a total left is dropped.
  std::vector<HSNRow> hsnSummary(const Ctx& ctx, const Period& p) const;
  // The bills issued (paid in the period, or cancelled when made in it), both tills in one
  // series, and the credit notes made in it.
  std::array<DocumentRange, 2> documentsIssued(const Ctx& ctx, const Period& p) const;
  // The period's purchases' tax: integrated when the supplier's GSTIN is of another state than
  // the clinic's, else in halves.
  InputTax inputTaxByHead(const Ctx& ctx, const Period& p, const TaxRegistration& r) const;

 private:
  store::DB* db_;
  const Clock* clock_;
  Logger log_;
};

using TaxExport = void (Tax::*)(const Ctx&, std::ostream&, const Period&) const;
// The tax files by the kind a download names: "credit-notes", "sales-register",
// "purchase-register", "gstr-1" and "gstr-3b".
const std::map<std::string, TaxExport, std::less<>>& taxExports();

}  // namespace sv::service
