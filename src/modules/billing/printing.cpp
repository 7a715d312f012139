/*
 * Fills pdf::Receipt values from stored bills, refunds, deposits and visits, and hands them to the
 * A4 or slip drawing. Each money document starts from header(), which sets the clinic block and
 * the print time; receipt() adds a bill's head, lines and payment, and a credit note starts from
 * that whole bill and replaces what differs. Invoice reads the bill, then records the copy, then
 * draws, so an unknown bill throws before a copy is counted. Reads a document can do without go
 * through orNone, so the paper still prints when they fail.
 */
#include "modules/billing/printing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "pdf/bill.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/queries.hpp"
#include "modules/billing/rows.hpp"
#include "modules/billing/stay_deposits.hpp"
#include "modules/documents/branding.hpp"
#include "domain/tables.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Concurrent prints of one bill that keep losing the copy number to each other give up after this
// many tries.
constexpr int kCopyTries = 5;

// A try at a copy number that another print took first.
const ErrorKind ErrCopyTaken{"another print took that copy number"};

// The patient's and the doctor's fields of a deposit; a bill's and a token slip's come in their
// rows under the same names.
struct Party {
  // A deposit sets only name, code, sex, phone and age; the other strings stay empty and leave
  // their receipt fields blank.
  std::string name, code, sex, address, phone, token, doctor, quals, regNo;
  std::optional<std::int64_t> age;
};

// Works on any row with these member names. The row is taken by value and emptied into the
// receipt, so a caller that passes std::move(row) must take whatever else it needs from it first,
// as receipt() does with status and till and tokenOnly() with the room.
template <class P>
void fill(pdf::Receipt& r, P p) {
  r.PatientName = std::move(p.name);
  r.PatientCode = std::move(p.code);
  r.PatientPhone = std::move(p.phone);
  r.Address = std::move(p.address);
  // Reads the sex, so it has to run before the sex is moved into r.Sex below.
  r.AgeSex = ageSex(p.age, p.sex);
  if (p.age) r.Age = static_cast<int>(*p.age);
  r.Sex = std::move(p.sex);
  r.Token = std::move(p.token);
  r.Doctor = std::move(p.doctor);
  r.DoctorQuals = std::move(p.quals);
  r.DoctorRegNo = std::move(p.regNo);
}

// "Received ₹500.00 in cash: ____" for the patient's signature.
std::string cashLine(Paise amount) { return "Received " + amount.Display() + " in cash: ____________________"; }

}  // namespace

std::string ageSex(std::optional<std::int64_t> age, std::string_view sex) {
  std::string out = age ? std::to_string(*age) : std::string();
  if (sex.empty()) return out;
  // The whole first character, so that a sex written in another script stays valid UTF-8; only
  // a Latin letter has a capital here.
  const auto lead = static_cast<unsigned char>(sex.front());
  // The lead byte gives the length of a UTF-8 character: below 0x80 one byte, from 0xC0 two, from
  // 0xE0 three, from 0xF0 four. A stray continuation byte, 0x80 to 0xBF, counts as one.
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  n = std::min(n, sex.size());
  out += ' ';
  out += asciiUpper(sex.substr(0, n));
  // Without an age the text begins with the space added above: "male" gives " M", trimmed to "M".
  // With 34 and "female" it is "34 F".
  return std::string(trimSpace(out));
}

pdf::Doc Printing::CaseSheetPDF(const CaseSheet& c) const { return pdf::CaseSheetPDF(c); }

pdf::Doc Printing::PrescriptionSheet(const PrescriptionPage& page) const { return pdf::PrescriptionSheet(page); }

// ---- The clinic block ----

pdf::Receipt Printing::header(const Ctx& ctx) const {
  pdf::Receipt r;
  r.CreditLine = std::string(defaultCreditLine);
  // Must be set on every path, because receipt() dereferences it without a check.
  r.PrintedAt = SystemClock().now();
  auto clinic = db_->One(ctx, q::bill_print_clinic);
  r.ClinicName = std::move(clinic.name);
  // A number left on the row of an unregistered clinic is not printed. An empty GSTIN also keeps
  // receipt() from titling a bill "Tax Invoice".
  r.GSTIN = clinic.gstRegistered ? clinic.gstin.value_or("") : "";
  r.Phone = clinic.phone.value_or("");
  r.Subtitle = std::string(trimSpace(clinic.address.value_or("")));
  // No letterhead set up, or settings that cannot be read: the clinic row's values stand.
  if (auto paper = orNone(ctx, log_, "reading the receipts' letterhead", {AnyFault},
                          [&] { return branding_->paperFor(ctx, 0, "receipts"); })) {
    const auto& l = paper->letterhead;
    // Name and subtitle replace the clinic row's values only when they are not blank; the
    // registration and credit line are taken as the letterhead has them, even when empty.
    if (!trimSpace(l.clinicName).empty()) r.ClinicName = l.clinicName;
    if (auto sub = trimSpace(l.subtitle); !sub.empty()) r.Subtitle = std::string(sub);
    r.Registration = l.registrationNo;
    r.CreditLine = paper->creditLine;
    // The logo is itself optional, so orNone gives an optional inside an optional; value_or
    // flattens a failed read and a missing logo into the same empty case.
    if (auto logo = orNone(ctx, log_, "reading the receipts' logo", {AnyFault}, [&] { return branding_->pdfLogo(ctx, l); })
                        .value_or(std::nullopt)) {
      r.Logo = std::move(logo->bytes);
      r.LogoType = std::move(logo->type);
    }
  }
  return r;
}

// ---- Bills ----

pdf::Receipt Printing::receipt(const Ctx& ctx, std::int64_t invoiceId, std::int64_t* visitId) const {
  auto r = header(ctx);
  const auto now = *r.PrintedAt;
  auto bill = db_->Maybe(ctx, q::bill_print_head, invoiceId);
  if (!bill) throw Error(ErrNotFound);
  if (visitId) *visitId = bill->visitId.value_or(0);
  r.Number = bill->number;
  r.Subtotal = bill->subtotalPaise;
  r.Discount = bill->discountPaise;
  r.Total = bill->totalPaise;
  // The print time stands as the date of a bill with no paid time, or with one that does not
  // parse.
  r.IssuedAt = now;
  if (bill->paidAt)
    if (auto t = ParseSQLTime(*bill->paidAt)) r.IssuedAt = *t;
  // Copied out here because fill() on the next line takes over the row's strings.
  const std::string status = bill->status, till = bill->till;
  fill(r, std::move(*bill));

  // Holds until one line with a GST rate above zero is met, so a bill without lines counts as
  // exempt.
  bool exempt = true;
  // Places are kept rather than pointers, since r.Lines may move its elements as it grows.
  std::vector<std::pair<std::size_t, std::int64_t>> packages;  // place in Lines, line id
  for (auto& it : db_->All(ctx, q::bill_print_lines, invoiceId)) {
    // The line amount already includes its GST, so the taxable value is what remains: an amount of
    // ₹105.00 with ₹5.00 GST gives ₹100.00.
    pdf::Line l{.Description = std::move(it.description),
                .Qty = static_cast<int>(it.qty),
                .UnitPrice = it.unitPricePaise,
                .Discount = it.discountPaise,
                .Amount = it.amountPaise,
                .HSN = std::move(it.hsn),
                .Batch = std::move(it.batch),
                .Expiry = std::move(it.expiry),
                .GSTRateBP = static_cast<int>(it.gstRateBp),
                .Taxable = it.amountPaise - it.gstPaise,
                .GST = it.gstPaise};
    if (it.gstRateBp > 0) exempt = false;
    if (it.category == "package") {
      packages.emplace_back(r.Lines.size(), it.id);
      // Two packages with the same instructions print them once, as words already found in the
      // advice are skipped. The outer trim drops the leading space when the advice was empty.
      if (auto words = trimSpace(it.instructions); !words.empty() && r.Advice.find(words) == std::string::npos)
        r.Advice = std::string(trimSpace(r.Advice + " " + std::string(words)));
    }
    r.Lines.push_back(std::move(l));
  }
  for (const auto& [place, id] : packages) r.Lines[place].Detail = "Includes " + lineIncludes(ctx, *db_, id);

  r.Exempt = exempt;
  // Has to test the GSTIN before an exempt bill's is cleared below. One taxed line and a GSTIN
  // make a tax invoice; anything else is a plain bill.
  r.Kind = !exempt && !r.GSTIN.empty() ? "Tax Invoice" : "Bill";
  if (till == "pharmacy") r.ClinicName += " — Pharmacy";
  if (exempt) r.GSTIN.clear();

  // The latest discount's reason and payment are shown when they can be read; the bill stands
  // without them.
  orNone(ctx, log_, "reading a bill's discount reason", {AnyFault}, [&] {
    if (auto reason = db_->Maybe<std::string>(ctx, q::bill_print_discount_reason, invoiceId))
      r.DiscountReason = std::move(*reason);
  });
  if (status == "paid") {
    orNone(ctx, log_, "reading how a bill was paid", {AnyFault}, [&] {
      // Set before the collector is read, so the mode stays on the bill if that second read fails.
      r.Mode = paidModes(db_->All(ctx, q::bill_payment_parts, invoiceId));
      r.CollectedBy = db_->Maybe<std::string>(ctx, q::bill_print_paid_by, invoiceId).value_or("");
    });
  } else {
    r.Note = "This bill is not yet settled.";
  }
  return r;
}

// Gives the print the bill's next copy number and stores it, trying again only when another print
// took that number. Any other failure, or a fifth collision, reaches the caller, so Invoice draws
// no paper that was not counted.
void Printing::recordPrint(const Ctx& ctx, std::int64_t invoiceId, std::string_view paper,
                           std::int64_t printedBy) const {
  // An unknown staff member is stored as null, not as id 0.
  const std::optional<std::int64_t> by = printedBy > 0 ? std::optional(printedBy) : std::nullopt;
  // Prints of one bill take turns on its row, so that a busy counter does not keep colliding; a
  // print that still reads the same highest copy as another (one that counted without the row)
  // loses on the unique key and counts again in a new transaction.
  for (int attempt = 1;; ++attempt) {
    auto count = [&] {
      db_->InTx(ctx, [&](store::Tx& tx) {
        std::int64_t copy = 0;
        wrapped("counting previous copies", [&] {
          // Called for the row lock, so its result is dropped. It must come before the count: two
          // prints counting first could both read the same next number.
          tx.Maybe<std::int64_t>(ctx, q::bill_print_lock, invoiceId);
          copy = tx.Value<std::int64_t>(ctx, q::bill_print_next_copy, invoiceId);
        });
        try {
          tx.Exec(ctx, q::bill_print_insert, invoiceId, copy, paper, by, SystemClock().now());
        } catch (const Error& e) {
          // Collisions on tries 1 to 4 become ErrCopyTaken, which leaves the transaction by
          // exception and sends the loop round again; on try 5 the database's own error goes on to
          // the caller.
          if (store::IsUniqueViolation(e) && attempt < kCopyTries) throw Error(ErrCopyTaken);
          throw;
        }
      });
    };
    // ErrCopyTaken is the one kind passed over here, and a count that completes is the only normal
    // way out of the loop.
    if (orNone(ctx, log_, "a print lost its copy number to another and counts again", {ErrCopyTaken}, count)) return;
  }
}

pdf::Doc Printing::Invoice(const Ctx& ctx, std::int64_t invoiceId, std::string_view paper,
                           std::int64_t staffId) const {
  std::int64_t visit = 0;
  auto r = receipt(ctx, invoiceId, &visit);
  const bool a4 = paper == "a4";
  // Any paper word other than "a4" is drawn on the slip, so it is recorded as "80mm" rather than
  // as it was sent.
  recordPrint(ctx, invoiceId, a4 ? "a4" : "80mm", staffId);
  if (a4) return pdf::A4Bill(r);
  // Only the slip gets the scan-to-pay code; the A4 bill has already been returned.
  billing_->attachUPI(ctx, r, invoiceId, visit);
  return pdf::TokenSlip(r);
}

// ---- Token slips ----

pdf::Doc Printing::TokenSlip(const Ctx& ctx, std::int64_t visitId, std::int64_t staffId) const {
  // Going through Invoice means that a paid bill reprinted from here is counted as one of its
  // copies. A bare token is not counted.
  if (auto paid = db_->Maybe<std::int64_t>(ctx, q::bill_paid_of_visit, visitId))
    return Invoice(ctx, *paid, "80mm", staffId);
  return tokenOnly(ctx, visitId);
}

pdf::Doc Printing::tokenOnly(const Ctx& ctx, std::int64_t visitId) const {
  auto r = header(ctx);
  auto visit = db_->Maybe(ctx, q::bill_print_token_visit, visitId);
  if (!visit) throw Error(ErrNotFound);
  // Taken before fill() is given the row.
  r.Room = std::move(visit->room);
  fill(r, std::move(*visit));
  r.IssuedAt = r.PrintedAt;
  r.Exempt = true;
  // The 0 stands for no bill; the visit alone says what the code is for.
  billing_->attachUPI(ctx, r, 0, visitId);
  return pdf::TokenSlip(r);
}

// ---- Credit notes ----

pdf::Doc Printing::CreditNote(const Ctx& ctx, std::int64_t id, std::string_view paper) const {
  const auto found = db_->Maybe(ctx, q::refund_print_head, id);
  if (!found) throw Error(ErrNotFound);
  // Bound by position, so the names must keep the order of the row's fields; several neighbours
  // are strings, and swapping two would still compile.
  const auto& [invoiceId, number, mode, reference, reason, note, amount, givenBy, approvedBy, createdAt, billNumber] =
      *found;

  const bool a4 = paper == "a4";
  // The bill supplies the clinic, patient and doctor; its number, totals, lines, payment and note
  // are replaced below. It is read through receipt(), not Invoice, so no copy of the bill is
  // counted.
  auto r = receipt(ctx, invoiceId);
  r.Number = number;
  r.Kind = "Credit note";
  r.Heading = "CREDIT NOTE";
  r.NumberLabel = "Credit note no.";
  r.ByLabel = "Given by";
  r.TotalLabel = (a4 ? "Refunded (" : "REFUNDED (") + asciiUpper(mode) + ")";
  if (auto t = ParseSQLTime(createdAt)) r.IssuedAt = *t;
  r.Token.clear();
  r.DiscountReason.clear();
  r.Mode = mode;
  r.CollectedBy = givenBy;
  r.Discount = Paise();
  // With the bill's discount cleared, subtotal and total are both the sum refunded.
  r.Subtotal = r.Total = amount;

  r.Lines.clear();
  for (auto& c : db_->All(ctx, q::refund_print_lines, id))
    // Money back for a service: one unit at what was given back.
    r.Lines.push_back({.Description = std::move(c.description),
                       .Qty = c.qty > 0 ? static_cast<int>(c.qty) : 1,
                       .UnitPrice = c.qty > 0 ? c.unitPricePaise : c.amountPaise,
                       .Amount = c.amountPaise,
                       .GSTRateBP = static_cast<int>(c.gstRateBp),
                       .Taxable = c.amountPaise - c.gstPaise,
                       .GST = c.gstPaise});

  std::vector<std::string> lines{"Against bill " + billNumber + "."};
  const auto& reasons = tables().refundReasons;
  const auto words = reasons.find(reason);
  // A reason with no entry in the table prints as it is stored. A note follows after a colon.
  std::string why = words != reasons.end() ? std::string(words->second) : reason;
  if (!note.empty()) why += ": " + note;
  lines.push_back(why + ".");
  if (!reference.empty()) lines.push_back("Reference " + reference + ".");
  // The slip has no signature block to name the giver in, as A4 does.
  if (!a4 && !givenBy.empty()) lines.push_back("Given by " + givenBy + ".");
  // The approver is named only when it is someone other than the giver.
  if (!approvedBy.empty() && approvedBy != givenBy) lines.push_back("Approved by " + approvedBy + ".");
  if (mode == "cash") lines.push_back(cashLine(amount));
  // Replaces the note receipt() leaves on an unsettled bill. A4 runs the sentences together; the
  // slip gives each its own line.
  r.Note = fmt::format("{}", fmt::join(lines, a4 ? " " : "\n"));
  return a4 ? pdf::A4Bill(r) : pdf::TokenSlip(r);
}

// ---- Deposits ----

DepositDoc Printing::DepositReceipt(const Ctx& ctx, std::int64_t id) const {
  auto r = header(ctx);
  std::optional<DepositRow> row;
  wrapped("reading the deposit", [&] { row = deposits_->deposit(ctx, id); });
  if (!row) throw Error(ErrNotFound);
  const auto& d = *row;
  r.Number = d.number;
  r.Subtotal = r.Total = d.amount;
  r.Mode = d.mode;
  r.CollectedBy = d.takenBy;
  fill(r, Party{.name = d.patientName,
                .code = d.patientCode,
                .sex = d.patientSex,
                .phone = d.patientPhone,
                .age = d.patientAge});
  r.IssuedAt = r.PrintedAt;
  if (auto t = ParseSQLTime(d.createdAt)) r.IssuedAt = *t;

  std::vector<std::string> lines;
  // Used only on a deposit taken, where the line reads "Deposit · " and the admission number, or
  // "bed held" before there is one.
  std::string tail;
  if (!d.admissionNumber.empty()) {
    lines.push_back("Admission " + d.admissionNumber + (d.bedWard.empty() ? "" : " · bed " + d.bedWard) + ".");
    tail = d.admissionNumber;
  } else {
    lines.push_back("Against the bed held for the patient.");
    tail = "bed held";
  }

  pdf::Line line{.Qty = 1, .UnitPrice = d.amount, .Amount = d.amount, .Taxable = d.amount};
  // Only "refund" makes a voucher for money given back; every other kind prints as a deposit
  // received.
  if (d.kind == "refund") {
    r.Kind = "Deposit returned";
    r.Heading = "DEPOSIT RETURNED";
    r.NumberLabel = "Voucher no.";
    r.ByLabel = "Given by";
    r.TotalLabel = "RETURNED (" + asciiUpper(d.mode) + ")";
    line.Description = d.refundOf + " back";
    lines.push_back("The family's own deposit " + d.refundOf + ", given back unused.");
    if (!d.receivedFrom.empty()) lines.push_back("Paid to " + d.receivedFrom + ".");
    lines.push_back("Given by " + d.takenBy + ".");
    if (d.mode == "cash") lines.push_back(cashLine(d.amount));
  } else {
    r.Kind = "Deposit receipt";
    r.Heading = "DEPOSIT RECEIPT";
    r.NumberLabel = "Receipt no.";
    r.ByLabel = "Received by";
    r.TotalLabel = "DEPOSIT (" + asciiUpper(d.mode) + ")";
    line.Description = "Deposit · " + tail;
    lines.push_back(d.receivedFrom.empty() ? "Received by " + d.takenBy + "."
                                           : "Received from " + d.receivedFrom + " by " + d.takenBy + ".");
    // The two wordings exclude each other: the second says the deposit carries no tax, which would
    // be untrue once GST is part of it.
    if (d.gst > Paise())
      lines.push_back(fmt::format(
          "Receipt voucher for an advance: includes GST of {} at 5% on {}, for a room over Rs 5,000 a day. Set "
          "against the final bill at discharge, where the room carries the tax; any part unused is given back.",
          d.gst.Display(), d.taxable.Display()));
    else
      lines.push_back(
          "A deposit, not a bill: it carries no tax and is set against the final bill at discharge. Any part "
          "unused is given back.");
  }
  r.Lines.push_back(std::move(line));
  if (!d.reference.empty()) lines.push_back("Reference " + d.reference + ".");
  r.Note = fmt::format("{}", fmt::join(lines, "\n"));
  return {pdf::TokenSlip(r), d.patientId};
}

}  // namespace sv::service
