#include "modules/billing/printing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "pdf/bill.hpp"
#include "modules/billing/billing.hpp"
#include "modules/documents/branding.hpp"
#include "modules/billing/stay_deposits.hpp"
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

// The patient's and the doctor's fields shared by the bill and the token slip.
struct Party {
  std::string name, code, sex, address, phone, token, doctor, quals, regNo;
  std::optional<std::int64_t> age;
};

void fill(pdf::Receipt& r, Party p) {
  r.PatientName = std::move(p.name);
  r.PatientCode = std::move(p.code);
  r.PatientPhone = std::move(p.phone);
  r.Address = std::move(p.address);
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
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  n = std::min(n, sex.size());
  out += ' ';
  out += asciiUpper(sex.substr(0, n));
  return std::string(trimSpace(out));
}

pdf::Doc Printing::CaseSheetPDF(const CaseSheet& c) const { return pdf::CaseSheetPDF(c); }

pdf::Doc Printing::PrescriptionSheet(const PrescriptionPage& page) const { return pdf::PrescriptionSheet(page); }

// ---- The clinic block ----

pdf::Receipt Printing::header(const Ctx& ctx) const {
  pdf::Receipt r;
  r.CreditLine = std::string(defaultCreditLine);
  r.PrintedAt = SystemClock().now();
  std::optional<std::string> address, phone, gstin;
  std::int64_t registered = 0;
  wrapped("reading the clinic", [&] {
    db_->QueryRow(ctx, "SELECT name, address, phone, gst_registered, gstin FROM clinic WHERE id = 1")
        .scan(r.ClinicName, address, phone, registered, gstin);
  });
  r.GSTIN = registered != 0 ? gstin.value_or("") : "";
  r.Phone = phone.value_or("");
  r.Subtitle = std::string(trimSpace(address.value_or("")));
  // No letterhead set up, or settings that cannot be read: the clinic row's values stand.
  if (auto paper = orNone(ctx, log_, "reading the receipts' letterhead", {AnyFault},
                          [&] { return branding_->paperFor(ctx, 0, "receipts"); })) {
    const auto& l = paper->letterhead;
    if (!trimSpace(l.clinicName).empty()) r.ClinicName = l.clinicName;
    if (auto sub = trimSpace(l.subtitle); !sub.empty()) r.Subtitle = std::string(sub);
    r.Registration = l.registrationNo;
    r.CreditLine = paper->creditLine;
  }
  return r;
}

// ---- Bills ----

pdf::Receipt Printing::receipt(const Ctx& ctx, std::int64_t invoiceId, std::int64_t* visitId) const {
  auto r = header(ctx);
  const auto now = *r.PrintedAt;
  Party party;
  std::string status, till;
  std::int64_t subtotal = 0, discount = 0, total = 0;
  std::optional<std::string> paidAt, token;
  std::optional<std::int64_t> visit;
  bool found = false;
  wrapped("reading the bill", [&] {
    found = db_->QueryRow(ctx,
                          "SELECT i.number, i.status, i.till, i.subtotal_paise, i.discount_paise, i.total_paise, "
                          "i.paid_at, i.visit_id, p.name, p.code, p.age_years, COALESCE(p.sex, ''), "
                          "COALESCE(p.address, ''), COALESCE(p.phone, ''), v.token, COALESCE(d.name, ''), "
                          "COALESCE(d.qualifications, ''), COALESCE(d.council_reg_no, '') FROM invoices i "
                          "JOIN patients p ON p.id = i.patient_id LEFT JOIN visits v ON v.id = i.visit_id "
                          "LEFT JOIN staff d ON d.id = v.doctor_id WHERE i.id = ?",
                          invoiceId)
                .found(r.Number, status, till, subtotal, discount, total, paidAt, visit, party.name, party.code,
                       party.age, party.sex, party.address, party.phone, token, party.doctor, party.quals,
                       party.regNo);
  });
  if (!found) throw Error(ErrNotFound);
  if (visitId) *visitId = visit.value_or(0);
  party.token = token.value_or("");
  fill(r, std::move(party));
  r.Subtotal = Paise(subtotal);
  r.Discount = Paise(discount);
  r.Total = Paise(total);
  r.IssuedAt = now;
  if (paidAt)
    if (auto t = ParseSQLTime(*paidAt)) r.IssuedAt = *t;

  store::Rows rows;
  // A line's batch and expiry are those of its first dispense.
  wrapped("reading the bill's lines", [&] {
    rows = db_->Query(ctx,
                      "SELECT it.id, it.description, it.category, it.qty, it.unit_price_paise, it.discount_paise, "
                      "it.amount_paise, it.gst_rate_bp, it.gst_paise, COALESCE(m.hsn, ''), COALESCE(b.batch_no, ''), "
                      "COALESCE(b.expiry, ''), COALESCE(k.instructions, '') FROM invoice_items it "
                      "LEFT JOIN medicines m ON m.id = it.medicine_id LEFT JOIN packages k ON k.id = it.package_id "
                      "LEFT JOIN dispenses x ON x.id = (SELECT MIN(y.id) FROM dispenses y WHERE y.invoice_item_id = it.id) "
                      "LEFT JOIN medicine_batches b ON b.id = x.batch_id WHERE it.invoice_id = ? ORDER BY it.id",
                      invoiceId);
  });
  bool exempt = true;
  std::vector<std::pair<std::size_t, std::int64_t>> packages;  // place in Lines, line id
  while (rows.next()) {
    pdf::Line l;
    std::int64_t id = 0, qty = 0, unit = 0, off = 0, amount = 0, rate = 0, gst = 0;
    std::string category, instructions;
    wrapped("reading a bill line", [&] {
      rows.scan(id, l.Description, category, qty, unit, off, amount, rate, gst, l.HSN, l.Batch, l.Expiry,
                instructions);
    });
    l.Qty = static_cast<int>(qty);
    l.UnitPrice = Paise(unit);
    l.Discount = Paise(off);
    l.Amount = Paise(amount);
    l.GSTRateBP = static_cast<int>(rate);
    l.GST = Paise(gst);
    l.Taxable = l.Amount - l.GST;
    if (rate > 0) exempt = false;
    if (category == "package") {
      packages.emplace_back(r.Lines.size(), id);
      if (auto words = trimSpace(instructions); !words.empty() && r.Advice.find(words) == std::string::npos)
        r.Advice = std::string(trimSpace(r.Advice + " " + std::string(words)));
    }
    r.Lines.push_back(std::move(l));
  }
  for (const auto& [place, id] : packages) r.Lines[place].Detail = "Includes " + lineIncludes(ctx, *db_, id);

  r.Exempt = exempt;
  r.Kind = !exempt && !r.GSTIN.empty() ? "Tax Invoice" : "Bill";
  if (till == "pharmacy") r.ClinicName += " — Pharmacy";
  if (exempt) r.GSTIN.clear();

  // The latest discount's reason and payment are shown when they can be read; the bill stands
  // without them.
  orNone(ctx, log_, "reading a bill's discount reason", {AnyFault}, [&] {
    std::string reason;
    if (db_->QueryRow(ctx, "SELECT reason FROM discounts WHERE invoice_id = ? ORDER BY id DESC LIMIT 1", invoiceId)
            .found(reason))
      r.DiscountReason = std::move(reason);
  });
  if (status == "paid") {
    orNone(ctx, log_, "reading how a bill was paid", {AnyFault}, [&] {
      std::string mode, by;
      if (db_->QueryRow(ctx,
                        "SELECT y.mode, COALESCE(s.name, '') FROM payments y LEFT JOIN staff s ON s.id = y.collected_by "
                        "WHERE y.invoice_id = ? ORDER BY y.id DESC LIMIT 1",
                        invoiceId)
              .found(mode, by)) {
        r.Mode = std::move(mode);
        r.CollectedBy = std::move(by);
      }
    });
  } else {
    r.Note = "This bill is not yet settled.";
  }
  return r;
}

void Printing::recordPrint(const Ctx& ctx, std::int64_t invoiceId, std::string_view paper,
                           std::int64_t printedBy) const {
  const std::optional<std::int64_t> by = printedBy > 0 ? std::optional(printedBy) : std::nullopt;
  // Prints of one bill take turns on its row, so that a busy counter does not keep colliding; a
  // print that still reads the same highest copy as another (one that counted without the row)
  // loses on the unique key and counts again in a new transaction.
  for (int attempt = 1;; ++attempt) {
    auto count = [&] {
      db_->InTx(ctx, [&](store::Tx& tx) {
        std::int64_t copy = 0;
        try {
          std::int64_t row = 0;
          tx.QueryRow(ctx, "SELECT id FROM invoices WHERE id = ? FOR UPDATE", invoiceId).found(row);
          tx.QueryRow(ctx, "SELECT COALESCE(MAX(copy_no), 0) + 1 FROM invoice_prints WHERE invoice_id = ?",
                      invoiceId)
              .scan(copy);
        } catch (const Error& e) {
          throw wrap(e, "counting previous copies");
        }
        try {
          tx.Exec(ctx,
                  "INSERT INTO invoice_prints (invoice_id, copy_no, paper, printed_by, printed_at) "
                  "VALUES (?, ?, ?, ?, ?)",
                  invoiceId, copy, paper, by, SystemClock().now());
        } catch (const Error& e) {
          if (store::IsUniqueViolation(e) && attempt < kCopyTries) throw Error(ErrCopyTaken);
          throw wrap(e, "recording the print");
        }
      });
    };
    if (orNone(ctx, log_, "a print lost its copy number to another and counts again", {ErrCopyTaken}, count)) return;
  }
}

pdf::Doc Printing::Invoice(const Ctx& ctx, std::int64_t invoiceId, std::string_view paper,
                           std::int64_t staffId) const {
  std::int64_t visit = 0;
  auto r = receipt(ctx, invoiceId, &visit);
  const bool a4 = paper == "a4";
  recordPrint(ctx, invoiceId, a4 ? "a4" : "80mm", staffId);
  if (a4) return pdf::A4Bill(r);
  billing_->attachUPI(ctx, r, invoiceId, visit);
  return pdf::TokenSlip(r);
}

// ---- Token slips ----

pdf::Doc Printing::TokenSlip(const Ctx& ctx, std::int64_t visitId, std::int64_t staffId) const {
  std::int64_t paid = 0;
  bool found = false;
  wrapped("finding the visit's bill", [&] {
    found = db_->QueryRow(ctx, "SELECT id FROM invoices WHERE visit_id = ? AND status = 'paid' ORDER BY id DESC LIMIT 1",
                          visitId)
                .found(paid);
  });
  if (found) return Invoice(ctx, paid, "80mm", staffId);
  return tokenOnly(ctx, visitId);
}

pdf::Doc Printing::tokenOnly(const Ctx& ctx, std::int64_t visitId) const {
  auto r = header(ctx);
  Party party;
  bool found = false;
  wrapped("reading the visit", [&] {
    found = db_->QueryRow(ctx,
                          "SELECT p.name, p.code, p.age_years, COALESCE(p.sex, ''), COALESCE(p.address, ''), "
                          "COALESCE(p.phone, ''), COALESCE(v.token, ''), COALESCE(d.name, ''), "
                          "COALESCE(d.qualifications, ''), COALESCE(d.council_reg_no, ''), COALESCE(d.room, '') "
                          "FROM visits v JOIN patients p ON p.id = v.patient_id "
                          "LEFT JOIN staff d ON d.id = v.doctor_id WHERE v.id = ?",
                          visitId)
                .found(party.name, party.code, party.age, party.sex, party.address, party.phone, party.token,
                       party.doctor, party.quals, party.regNo, r.Room);
  });
  if (!found) throw Error(ErrNotFound);
  fill(r, std::move(party));
  r.IssuedAt = r.PrintedAt;
  r.Exempt = true;
  billing_->attachUPI(ctx, r, 0, visitId);
  return pdf::TokenSlip(r);
}

// ---- Credit notes ----

pdf::Doc Printing::CreditNote(const Ctx& ctx, std::int64_t id, std::string_view paper) const {
  std::int64_t invoiceId = 0, amount = 0;
  std::string number, mode, reference, reason, note, givenBy, approvedBy, createdAt, billNumber;
  bool found = false;
  wrapped("reading the credit note", [&] {
    found = db_->QueryRow(ctx,
                          "SELECT r.invoice_id, r.number, r.mode, COALESCE(r.reference, ''), r.reason, "
                          "COALESCE(r.note, ''), r.amount_paise, COALESCE(g.name, ''), COALESCE(a.name, ''), "
                          "r.created_at, i.number FROM refunds r JOIN invoices i ON i.id = r.invoice_id "
                          "LEFT JOIN staff g ON g.id = r.given_by LEFT JOIN staff a ON a.id = r.approved_by "
                          "WHERE r.id = ?",
                          id)
                .found(invoiceId, number, mode, reference, reason, note, amount, givenBy, approvedBy, createdAt,
                       billNumber);
  });
  if (!found) throw Error(ErrNotFound);

  const bool a4 = paper == "a4";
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
  r.Subtotal = r.Total = Paise(amount);

  store::Rows rows;
  wrapped("reading the credit note's lines", [&] {
    rows = db_->Query(ctx,
                      "SELECT l.description, ri.qty, l.unit_price_paise, ri.amount_paise, l.gst_rate_bp, ri.gst_paise "
                      "FROM refund_items ri JOIN invoice_items l ON l.id = ri.invoice_item_id "
                      "WHERE ri.refund_id = ? ORDER BY ri.id",
                      id);
  });
  r.Lines.clear();
  while (rows.next()) {
    pdf::Line l;
    std::int64_t qty = 0, unit = 0, lineAmount = 0, rate = 0, gst = 0;
    rows.scan(l.Description, qty, unit, lineAmount, rate, gst);
    l.Amount = Paise(lineAmount);
    // Money back for a service: one unit at what was given back.
    l.Qty = qty > 0 ? static_cast<int>(qty) : 1;
    l.UnitPrice = qty > 0 ? Paise(unit) : l.Amount;
    l.GSTRateBP = static_cast<int>(rate);
    l.GST = Paise(gst);
    l.Taxable = l.Amount - l.GST;
    r.Lines.push_back(std::move(l));
  }

  std::vector<std::string> lines{"Against bill " + billNumber + "."};
  const auto& reasons = tables().refundReasons;
  const auto words = reasons.find(reason);
  std::string why = words != reasons.end() ? std::string(words->second) : reason;
  if (!note.empty()) why += ": " + note;
  lines.push_back(why + ".");
  if (!reference.empty()) lines.push_back("Reference " + reference + ".");
  if (!approvedBy.empty() && approvedBy != givenBy) lines.push_back("Approved by " + approvedBy + ".");
  if (mode == "cash") lines.push_back(cashLine(Paise(amount)));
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
  std::string tail;
  if (!d.admissionNumber.empty()) {
    lines.push_back("Admission " + d.admissionNumber + (d.bedWard.empty() ? "" : " · bed " + d.bedWard) + ".");
    tail = d.admissionNumber;
  } else {
    lines.push_back("Against the bed held for the patient.");
    tail = "bed held";
  }

  pdf::Line line{.Qty = 1, .UnitPrice = d.amount, .Amount = d.amount, .Taxable = d.amount};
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
