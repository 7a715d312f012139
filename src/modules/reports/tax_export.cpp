// The tax files for the accountant. Every outward supply is reported as one to an unregistered
// person inside the clinic's own state, so outward rows carry central and state tax and never
// integrated tax; only a purchase is told apart as coming from another state, by its supplier's
// GSTIN.
#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "domain/csv.hpp"
#include "modules/reports/queries.hpp"
#include "modules/reports/step.hpp"
#include "modules/reports/tax.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

using Record = std::vector<std::string>;

std::string taxFigure(Paise p) { return p.String(); }
std::string taxCount(std::int64_t n) { return fmt::format("{}", n); }

// Basis points as a per cent with two decimals: 1200 is "12.00".
std::string taxRate(std::int64_t bp) {
  // The sign is written apart from the digits because whole-number division would lose it: -50 /
  // 100 is 0, yet -50 must read "-0.50".
  const std::int64_t magnitude = bp < 0 ? -bp : bp;
  return fmt::format("{}{}.{:02}", bp < 0 ? "-" : "", magnitude / 100, magnitude % 100);
}

// A stored time in RFC 3339 at UTC, its fraction of a second kept when it has one.
std::string taxStamp(Time t) {
  // Index 10 is the separator between the ten characters of the date and the time, so this relies
  // on SQLTime giving a date, one separator and whole seconds.
  std::string out = SQLTime(t);
  out[10] = 'T';
  // Rounding down to the second, not toward zero, keeps the fraction positive for times before
  // 1970. Trailing zeros are dropped while the width keeps the leading ones: 50,000,000 ns becomes
  // 5 with two digits left, written ".05". The test for zero also lets the stripping loop end.
  if (auto ns = (t - std::chrono::floor<std::chrono::seconds>(t)).count()) {
    int digits = 9;
    while (ns % 10 == 0) ns /= 10, --digits;
    out += fmt::format(".{:0{}}", ns, digits);
  }
  return out + 'Z';
}

// Works on its own copy, so a stored code such as "a_b" is changed only in the file, where it
// reads "a b".
std::string reasonWords(std::string code) {
  std::replace(code.begin(), code.end(), '_', ' ');
  return code;
}

}  // namespace

std::pair<Paise, Paise> taxHalves(Paise tax) {
  // Division truncates toward zero, so the central half carries the odd paisa either side of 0.
  const auto state = tax.value() / 2;
  // Taking the central half by subtraction makes the two always add up to the tax: 5 paise gives 3
  // and 2, and -5 gives -3 and -2.
  return {Paise(tax.value() - state), Paise(state)};
}

std::string clinicState(const TaxRegistration& r) {
  if (!r.stateCode.empty()) return r.stateCode;
  // Reached in ordinary use, because a registration may be saved with a GSTIN and no separate
  // state code. With neither, the result is empty and callers must allow for that.
  return r.gstin.size() >= 2 ? r.gstin.substr(0, 2) : std::string();
}

std::string placeOfSupply(const TaxRegistration& r) {
  auto code = clinicState(r);
  const auto& states = gstStates();
  // With no state known the code is empty, is not found, and the place of supply comes back empty
  // too.
  if (auto it = states.find(code); it != states.end()) return code + "-" + it->second;
  return code;
}

// Sets credit off in a fixed order. Output tax of 1,000 with integrated credit of 700 and 100
// under each other head leaves 400 due on each side; the central due takes 400, the state's takes
// the remaining 300, and 100 is paid in cash for the state. Cash less the amount carried forward
// always equals output tax less all the input tax.
TaxSetOff setOff(Paise outputTax, const InputTax& input) {
  const auto [centralOut, stateOut] = taxHalves(outputTax);
  const Paise centralNet = centralOut - input.central, stateNet = stateOut - input.state;
  const Paise zero;
  // A head whose own credit exceeds its tax owes nothing here. Its surplus is not moved to the
  // other head but joins the carried amount below.
  const Paise centralDue = std::max(centralNet, zero), stateDue = std::max(stateNet, zero);
  const Paise againstCentral = std::min(input.integrated, centralDue);
  const Paise againstState = std::min(input.integrated - againstCentral, stateDue);
  Paise carried = input.integrated - againstCentral - againstState;
  // The net is negative here, so subtracting it adds the surplus: output tax of 200 with central
  // credit of 150 and state credit of 50 leaves a central net of -50, carries 50 forward and still
  // asks 50 in cash for the state.
  if (centralNet < zero) carried -= centralNet;
  if (stateNet < zero) carried -= stateNet;
  return {.centralCash = centralDue - againstCentral, .stateCash = stateDue - againstState, .carriedForward = carried};
}

std::vector<HSNRow> Tax::hsnSummary(const Ctx& ctx, const Period& p) const {
  const auto [from, to] = Args(p);
  // The query takes the period twice. Nothing is sorted or filtered here, so the order of the rows
  // and the dropping of empty groups rest on the query.
  return step("reading the HSN summary", [&] { return db_->All(ctx, q::tax_hsn_summary, from, to, from, to); });
}

std::array<DocumentRange, 2> Tax::documentsIssued(const Ctx& ctx, const Period& p) const {
  const auto [from, to] = Args(p);
  const auto bills =
      step("reading the bills issued", [&] { return db_->One(ctx, q::tax_bills_issued, from, to, from, to); });
  const auto notes =
      step("reading the credit notes issued", [&] { return db_->One(ctx, q::tax_credit_notes_issued, from, to); });
  auto range = [](std::string nature, const TaxDocumentCount& c) {
    return DocumentRange{std::move(nature), c.firstNumber, c.lastNumber, c.total, c.cancelled};
  };
  // Both entries are filled even when nothing was issued, bills first; ExportGSTR1 writes them in
  // this order.
  return {range("Invoices for outward supply", bills), range("Credit notes", notes)};
}

// Reads the purchases one by one and adds each to the heads it belongs under; setOff takes the
// result.
InputTax Tax::inputTaxByHead(const Ctx& ctx, const Period& p, const TaxRegistration& r) const {
  const auto [from, to] = Args(p);
  const auto state = clinicState(r);
  InputTax in;
  step("reading the input tax", [&] {
    db_->Each(
        ctx, q::tax_purchase_taxes,
        [&](const TaxPurchaseTax& t) {
          // Only a purchase with a known foreign state counts as integrated. A supplier without a
          // GSTIN, or a clinic without a state, falls through to the halves. For a clinic in "33",
          // 1,000 from a "29" supplier is all integrated, while 1,001 from a "33" supplier is 501
          // central and 500 state.
          if (t.gstin.size() >= 2 && !state.empty() && t.gstin.compare(0, 2, state) != 0) {
            in.integrated += t.taxPaise;
            return;
          }
          // Halved purchase by purchase, so each odd paisa goes to the central head: two purchases
          // of 5 paise give 6 and 4, where halving their total would give 5 and 5.
          const auto [central, stateHalf] = taxHalves(t.taxPaise);
          in.central += central;
          in.state += stateHalf;
        },
        from, to);
  });
  return in;
}

void Tax::ExportCreditNotes(const Ctx& ctx, std::ostream& out, const Period& p) const {
  SafeCSV csv(out);
  // Written before the read, so a period without credit notes still yields a file with its
  // headings. The values below match these columns by position alone, so a column must be added in
  // both places.
  csv.Write({"Date", "Credit note", "Against invoice", "Invoice date", "Patient", "Counter", "Reason", "Item", "HSN",
             "Qty returned", "Taxable value", "GST rate %", "GST", "Total"});
  const auto [from, to] = Args(p);
  step("reading the credit notes", [&] {
    db_->Each(
        ctx, q::tax_credit_note_lines,
        [&](TaxCreditNoteLine l) {
          // The stored amount includes the tax, so the taxable value is the difference: 1,120 with
          // 120 of GST is 1,000. The line is received by value, which lets its texts be moved out,
          // each of them once.
          csv.Write({taxStamp(l.at), std::move(l.number), std::move(l.invoiceNumber), std::move(l.invoiceDate),
                     std::move(l.patient), std::move(l.till), reasonWords(std::move(l.reason)), std::move(l.item),
                     std::move(l.hsn), taxCount(l.qty), taxFigure(l.amountPaise - l.gstPaise), taxRate(l.rateBp),
                     taxFigure(l.gstPaise), taxFigure(l.amountPaise)});
        },
        from, to);
  });
  csv.Flush();
}

void Tax::ExportSalesRegister(const Ctx& ctx, std::ostream& out, const Period& p) const {
  SafeCSV csv(out);
  csv.Write({"Date", "Invoice", "Patient", "Item", "Category", "HSN", "Qty", "Taxable value", "GST rate %", "GST",
             "Total"});
  const auto [from, to] = Args(p);
  step("reading the sales register", [&] {
    db_->Each(
        ctx, q::tax_sales_lines,
        [&](TaxSalesLine l) {
          // As in the credit-note file, the amount carries its tax and the taxable value is worked
          // out by subtraction.
          csv.Write({taxStamp(l.at), std::move(l.invoice), std::move(l.patient), std::move(l.item),
                     std::move(l.category), std::move(l.hsn), taxCount(l.qty), taxFigure(l.amountPaise - l.gstPaise),
                     taxRate(l.rateBp), taxFigure(l.gstPaise), taxFigure(l.amountPaise)});
        },
        from, to);
  });
  csv.Flush();
}

void Tax::ExportPurchaseRegister(const Ctx& ctx, std::ostream& out, const Period& p) const {
  SafeCSV csv(out);
  csv.Write({"Date", "Supplier invoice", "Supplier", "Supplier GSTIN", "Item", "HSN", "Qty", "Taxable value",
             "Input GST"});
  const auto [from, to] = Args(p);
  step("reading the purchase register", [&] {
    db_->Each(
        ctx, q::tax_purchase_lines,
        [&](TaxPurchaseLine l) {
          // Unlike the sales lines, a purchase line brings its taxable value ready, and its date
          // is passed on as the text read, without taxStamp.
          csv.Write({std::move(l.invoiceDate), std::move(l.invoiceNo), std::move(l.supplier),
                     std::move(l.supplierGstin), std::move(l.item), std::move(l.hsn), taxCount(l.qty),
                     taxFigure(l.taxablePaise), taxFigure(l.taxPaise)});
        },
        from, to);
  });
  csv.Flush();
}

void Tax::ExportGSTR1(const Ctx& ctx, std::ostream& out, const Period& p) const {
  // The summary is read before the first row is written, and its slabs and rooms are already net
  // of credit notes.
  const auto s = Summary(ctx, p);
  const auto place = placeOfSupply(s.registration);
  SafeCSV csv(out);
  csv.Write({"Table", "Place of supply", "Rate %", "Taxable value", "Integrated tax", "Central tax", "State/UT tax",
             "Note"});
  // Shared by the slabs and the rooms so that both split their tax the same way. A slab that holds
  // only refunds is negative and is written like the others.
  auto b2c = [&](const SlabRow& r, std::string note) {
    const auto [central, state] = taxHalves(r.taxPaise);
    csv.Write({"7 B2C (others)", place, taxRate(r.rateBp), taxFigure(r.taxablePaise), "0.00", taxFigure(central),
               taxFigure(state), std::move(note)});
  };
  for (const auto& slab : s.slabs) b2c(slab, "");
  // The rooms are noted by their own row, never by a goods slab that happens to match its figures.
  if (s.rooms.grossPaise != Paise()) b2c(s.rooms, "rooms over Rs 5,000 a day, SAC 9993");
  csv.Write({"8 Nil rated / exempted", place, "0.00", taxFigure(s.exemptSalesPaise), "", "", "",
             "healthcare services, intra-state to unregistered persons"});
  // Both advance rows are written when either figure is not zero, so a period that only adjusts
  // earlier deposits still shows a received row.
  if (s.advanceTaxPaise != Paise() || s.advanceReversedPaise != Paise()) {
    const auto [from, to] = Args(p);
    const auto taxable =
        step("reading the advances", [&] { return db_->Value<Paise>(ctx, q::tax_advances_taxable, from, to); });
    const auto [received, receivedState] = taxHalves(s.advanceTaxPaise);
    const auto [adjusted, adjustedState] = taxHalves(s.advanceReversedPaise);
    csv.Write({"11A Advances received", place, "5.00", taxFigure(taxable), "0.00", taxFigure(received),
               taxFigure(receivedState), "deposits for rooms that carry GST"});
    csv.Write({"11B Advances adjusted", place, "5.00", "", "0.00", taxFigure(adjusted), taxFigure(adjustedState),
               "set against a bill or given back"});
  }
  // Parts the tables, since each of those that follow has a heading row and columns of its own.
  csv.Write({});
  csv.Write({"12 HSN summary", "HSN/SAC", "Rate %", "Quantity", "Taxable value", "Central tax", "State/UT tax",
             "Total value"});
  for (const auto& h : hsnSummary(ctx, p)) {
    // Each group is halved by itself, so over many groups the central column can exceed half the
    // total tax by some paise.
    const auto [central, state] = taxHalves(h.tax);
    csv.Write({"12 HSN summary", h.hsn.empty() ? "(none recorded)" : h.hsn, taxRate(h.rateBp), taxCount(h.qty),
               taxFigure(h.taxable), taxFigure(central), taxFigure(state), taxFigure(h.total)});
  }
  csv.Write({});
  csv.Write({"13 Documents issued", "Nature", "From", "To", "Total", "Cancelled", "Net issued", ""});
  for (const auto& d : documentsIssued(ctx, p))
    csv.Write({"13 Documents issued", d.nature, d.from, d.to, taxCount(d.total), taxCount(d.cancelled),
               taxCount(d.total - d.cancelled), ""});
  csv.Flush();
}

void Tax::ExportGSTR3B(const Ctx& ctx, std::ostream& out, const Period& p) const {
  const auto s = Summary(ctx, p);
  // Uses the registration that Summary read, so the state behind the input tax and the rest of the
  // sheet come from one reading.
  const auto in = inputTaxByHead(ctx, p, s.registration);
  Paise taxable = s.rooms.taxablePaise;
  for (const auto& slab : s.slabs) taxable += slab.taxablePaise;
  const auto [central, state] = taxHalves(s.outputTaxPaise);
  // Starts from the same output tax as the line above and halves it the same way, so the tax
  // payable agrees with the halves shown in 3.1(a).
  const auto paid = setOff(s.outputTaxPaise, in);
  SafeCSV csv(out);
  csv.Write({"Table", "Nature of supplies", "Taxable value", "Integrated tax", "Central tax", "State/UT tax"});
  csv.Write({"3.1(a)", "Outward taxable supplies (other than zero rated, nil rated and exempted)", taxFigure(taxable),
             "0.00", taxFigure(central), taxFigure(state)});
  csv.Write({"3.1(c)", "Other outward supplies (nil rated, exempted)", taxFigure(s.exemptSalesPaise), "", "", ""});
  // Both rows carry the same figures, as nothing is taken off the credit between them.
  for (const auto& [table, nature] :
       {std::pair{"4(A)(5)", "All other ITC \u2014 purchases of medicines and consumables"},
        std::pair{"4(C)", "Net ITC available"}})
    csv.Write({table, nature, "", taxFigure(in.integrated), taxFigure(in.central), taxFigure(in.state)});
  csv.Write({"6.1", "Tax payable in cash, after credit is set off", "", "0.00", taxFigure(paid.centralCash),
             taxFigure(paid.stateCash)});
  // The carried credit is one sum over all heads and is placed in the central tax column.
  csv.Write({"", "Credit carried forward", "", "", taxFigure(paid.carriedForward), ""});
  if (s.creditNotes > 0)
    csv.Write({"",
               fmt::format("Net of {} credit notes on taxed sales, taking back {} of tax", s.creditNotes,
                           taxFigure(s.creditNoteTaxPaise)),
               "", "", "", ""});
  csv.Flush();
}

const std::map<std::string, TaxExport, std::less<>>& taxExports() {
  // Pointers to members, so a caller needs a Tax object to run one. A new file must have the
  // TaxExport signature to be listed.
  static const std::map<std::string, TaxExport, std::less<>> kinds{
      {"credit-notes", &Tax::ExportCreditNotes}, {"sales-register", &Tax::ExportSalesRegister},
      {"purchase-register", &Tax::ExportPurchaseRegister}, {"gstr-1", &Tax::ExportGSTR1},
      {"gstr-3b", &Tax::ExportGSTR3B}};
  return kinds;
}

}  // namespace sv::service
