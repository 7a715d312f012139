/*
 * Turns stored bills, visits and refunds into PDFs. A credit note is gathered into a plain page
 * and laid out here, while bills and token slips fill one receipt record, first with the clinic's
 * band, then with the patient, then with the bill's own figures, and hand it to the PDF layer. A
 * token slip for a visit with a paid bill is that bill's slip, so it takes the same path as a
 * bill. Printing a bill also writes: the drawn copy is numbered and recorded before the document
 * is returned.
 */
#include "service/printing.hpp"

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "pdf/bill.hpp"
#include "pdf/frame.hpp"
#include "service/billing.hpp"
#include "service/branding.hpp"
#include "service/reads.hpp"
#include "service/wrapped.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// What a plain page holds, top to bottom.
struct PlainPage {
  std::string title, number, patient;
  std::vector<std::string> details;
  std::vector<std::pair<std::string, std::string>> lines;  // text, amount
  std::vector<std::string> closing;
};

// The slip starts on a page of the draft height and is shortened once its length is known: content
// ending at 150 gives a page of 150 + 2 × 4 = 158, and the draft height is the upper limit.
constexpr double kSlipWidth = 80, kSlipMargin = 4, kSlipDraft = 400;

pdf::Doc draw(const PlainPage& page, std::string_view paper, std::string filename) {
  // Only the exact text "a4" selects A4; any other value, an empty one included, gives the slip.
  const bool a4 = paper == "a4";
  auto d = a4 ? pdf::newDoc("P", "A4") : pdf::newDoc("P", "", kSlipWidth, kSlipDraft);
  const double margin = a4 ? 16 : kSlipMargin;
  d->setMargins(margin, margin, margin);
  d->addPage();
  const double w = d->pageWidth() - 2 * margin;
  const double body = a4 ? 10 : 8, line = a4 ? 5.5 : 4.2;
  d->setFont("Mono", true, a4 ? 16 : 11);
  d->cell(w, line * 1.6, page.title, false, pdf::Next::NewLine);
  d->setFont("Mono", true, body);
  d->cell(w, line, page.number, false, pdf::Next::NewLine);
  d->setFont("Mono", false, body);
  d->paragraph(w, line, page.patient);
  for (const auto& t : page.details) d->paragraph(w, line, t);
  d->cell(w, line / 2, "", true, pdf::Next::NewLine);
  const double amountW = a4 ? 40 : 22;
  // The text may wrap, so the amount is set back at the height where the row began and the next
  // row starts below the taller of the two. On a slip the usable width is 80 - 8 = 72, of which
  // the text gets 50 and the amount 22; a text of three lines moves the next row down 12.6, not
  // 4.2.
  for (const auto& [text, amount] : page.lines) {
    const double y = d->y();
    d->paragraph(w - amountW, line, text);
    const double next = d->y();
    d->setXY(margin + w - amountW, y);
    d->cell(amountW, line, amount, false, pdf::Next::NewLine, pdf::Align::Right);
    d->setXY(margin, std::max(next, d->y()));
  }
  d->cell(w, line / 2, "", true, pdf::Next::NewLine);
  for (const auto& t : page.closing) d->paragraph(w, line, t);
  // The roll is cut where the slip ends.
  if (!a4) d->resizePage(kSlipWidth, std::min(kSlipDraft, d->y() + kSlipMargin * 2));
  return pdf::output(*d, std::move(filename));
}

}  // namespace

// Replaces only blanks and the two slashes, so that a number cannot read as a folder path: "CN/24
// 7" with the prefix "credit-note-" gives "credit-note-CN-24-7.pdf". Other characters pass
// unchanged.
std::string documentFileName(std::string_view prefix, std::string_view number) {
  std::string out(prefix);
  for (char c : number) out.push_back(c == ' ' || c == '/' || c == '\\' ? '-' : c);
  return out + ".pdf";
}

pdf::Doc Printing::CreditNote(const Ctx& ctx, std::int64_t id, std::string_view paper) const {
  const auto r = billing_->RefundByID(ctx, id);
  std::string bill, patient;
  // The refund carries only the invoice's id, so the bill number and the patient's name are read
  // through that invoice.
  wrapped("reading the credit note", [&] {
    db_->QueryRow(ctx, "SELECT i.number, p.name FROM invoices i JOIN patients p ON p.id = i.patient_id WHERE i.id = ?",
                  r.invoiceId)
        .scan(bill, patient);
  });
  PlainPage page{.title = "Credit note", .number = r.number, .patient = "Patient: " + patient};
  page.details.push_back("Against bill " + bill + " · " + r.at);
  // Only "upi" is respelled; any other mode prints as stored.
  std::string back = "Given back by " + (r.mode == "upi" ? std::string("UPI") : r.mode);
  if (!r.reference.empty()) back += " · ref " + r.reference;
  page.details.push_back(back);
  page.details.push_back("Reason: " + r.reasonText + (r.note.empty() ? "" : " — " + r.note));
  for (const auto& l : r.lines) {
    std::string text = l.description;
    // A line without a quantity prints its description alone, and then the shelf remark is left
    // out too, even if the line is marked restocked.
    if (l.qty) text += fmt::format(" × {}{}", *l.qty, l.restocked ? " (back on the shelf)" : "");
    page.lines.emplace_back(std::move(text), l.amountPaise.Display());
  }
  page.lines.emplace_back("Total given back", r.amountPaise.Display());
  page.lines.emplace_back("GST inside", r.gstPaise.Display());
  page.closing.push_back("Given by " + r.givenBy);
  page.closing.push_back("Approved by " + r.approvedBy);
  return draw(page, paper, documentFileName("credit-note-", r.number));
}

pdf::Doc Printing::CaseSheetPDF(const CaseSheet& c) const { return pdf::CaseSheetPDF(c); }

pdf::Doc Printing::PrescriptionSheet(const PrescriptionPage& page) const { return pdf::PrescriptionSheet(page); }

// ---- Bills and token slips ----

namespace {

// The clinic's band on a money document: its display name, phone and credit line.
pdf::Receipt clinicBand(const Ctx& ctx, store::DB& db, const Branding& branding) {
  pdf::Receipt r;
  wrapped("reading the clinic", [&] {
    r.ClinicName = store::getSetting(ctx, db, "brand.hospital_name").value_or("");
    std::string name;
    db.QueryRow(ctx, "SELECT name, phone FROM clinic LIMIT 1").found(name, r.Phone);
    // The display name from the settings wins; one that is missing or only blanks falls back to
    // the clinic row's name. The phone comes from the clinic row in either case.
    if (trimSpace(r.ClinicName).empty()) r.ClinicName = name;
  });
  r.CreditLine = branding.paperFor(ctx, 0, "bills").creditLine;
  return r;
}

// The visit's patient, token and doctor on the document.
void visitParty(const Ctx& ctx, store::DB& db, pdf::Receipt& r, std::string_view where, std::int64_t id) {
  std::optional<std::int64_t> age;
  bool found = false;
  wrapped("reading the patient", [&] {
    // The caller's tail is joined into the SQL as it stands, so it must be fixed text, name its
    // tables p, v and d, and hold exactly one placeholder, for the id. The COALESCEs cover the
    // LEFT JOINs: a bill without a visit, or a visit without a doctor, still prints, with those
    // texts empty.
    found = db.QueryRow(ctx,
                        "SELECT p.name, p.code, p.age_years, p.sex, p.address, p.phone, COALESCE(v.token, ''), "
                        "COALESCE(d.name, ''), COALESCE(d.qualifications, ''), COALESCE(d.council_reg_no, ''), "
                        "COALESCE(d.room, '') " +
                            std::string(where),
                        id)
                .found(r.PatientName, r.PatientCode, age, r.Sex, r.Address, r.PatientPhone, r.Token, r.Doctor,
                       r.DoctorQuals, r.DoctorRegNo, r.Room);
  });
  if (!found) throw Error(ErrNotFound);
  // An unknown age becomes 0 in the number, while the text beside it is made from the optional and
  // can still tell unknown from newborn.
  r.Age = static_cast<int>(age.value_or(0));
  r.AgeSex = ageSex(age, r.Sex);
}

}  // namespace

pdf::Doc Printing::Invoice(const Ctx& ctx, std::int64_t invoiceId, std::string_view paper,
                           std::int64_t staffId) const {
  const bool a4 = paper == "a4";
  auto r = clinicBand(ctx, *db_, *branding_);
  visitParty(ctx, *db_, r,
             "FROM invoices i JOIN patients p ON p.id = i.patient_id LEFT JOIN visits v ON v.id = i.visit_id "
             "LEFT JOIN staff d ON d.id = v.doctor_id WHERE i.id = ?",
             invoiceId);
  const auto bill = billing_->Get(ctx, invoiceId);
  r.Kind = "Bill";
  r.Number = bill.number;
  r.IssuedAt = bill.paidAt ? *bill.paidAt : bill.createdAt;
  r.Subtotal = bill.subtotalPaise;
  r.Discount = bill.discountPaise;
  r.Total = bill.totalPaise;
  bool gst = false;
  for (const auto& l : bill.items) {
    gst = gst || l.gstRateBp > 0;
    // The line amount already includes its GST, so the taxable part is found by subtraction: an
    // amount of 118.00 with 18.00 GST is 100.00 taxable.
    r.Lines.push_back({.Description = l.description,
                       .Qty = static_cast<int>(l.qty),
                       .UnitPrice = l.unitPricePaise,
                       .Discount = l.discountPaise,
                       .Amount = l.amountPaise,
                       .GSTRateBP = static_cast<int>(l.gstRateBp),
                       .Taxable = l.amountPaise - l.gstPaise,
                       .GST = l.gstPaise,
                       .Detail = l.includes});
  }
  // One line with a rate above zero is enough to make the whole bill not exempt.
  r.Exempt = !gst;
  // A cancelled bill asks for no money, and a paid one gets neither label nor note. Otherwise a
  // total of 500.00 with 200.00 paid notes 300.00 still to pay.
  if (bill.status == InvoiceStatus::Cancelled) {
    r.TotalLabel = "Cancelled";
  } else if (bill.status != InvoiceStatus::Paid) {
    r.Note = "Still to pay: " + (bill.totalPaise - bill.paidPaise).Display();
  }
  wrapped("reading the payments", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT y.mode, COALESCE(s.name, '') FROM payments y LEFT JOIN staff s ON s.id = y.collected_by "
                           "WHERE y.invoice_id = ? ORDER BY y.id",
                           invoiceId);
    while (rows.next()) {
      std::string mode;
      rows.scan(mode, r.CollectedBy);
      // The first payment sets the mode and a different one turns it into "split", which then
      // stays: cash, upi, cash ends as "split". The collector is overwritten on each row, so the
      // last payment's is the one printed.
      r.Mode = r.Mode.empty() || r.Mode == mode ? mode : "split";
    }
  });

  r.PrintedAt = SystemClock().now();
  if (!a4) billing_->attachUPI(ctx, r, invoiceId, bill.visitId.value_or(0));
  auto doc = a4 ? pdf::A4Bill(r) : pdf::TokenSlip(r);

  // Recorded once drawn, so that no copy is counted that was never handed out; under the counter,
  // so that two desks printing at once take copies 1 and 2.
  db_->InTx(ctx, [&](store::Tx& tx) {
    wrapped("recording the print", [&] {
      store::LockCounter(ctx, tx, "invoice_prints");
      std::int64_t copy = 0;
      // With no earlier print MAX is null and the copy is 1; after copies 1 and 2 it is 3.
      tx.QueryRow(ctx, "SELECT COALESCE(MAX(copy), 0) + 1 FROM invoice_prints WHERE invoice_id = ?", invoiceId)
          .scan(copy);
      tx.Exec(ctx, "INSERT INTO invoice_prints (invoice_id, copy, paper, printed_by) VALUES (?, ?, ?, ?)", invoiceId,
              copy, a4 ? "a4" : "80mm", staffId > 0 ? std::optional(staffId) : std::nullopt);
    });
  });
  // Reached only when the print was recorded; an error in the transaction leaves the caller
  // without a document.
  return doc;
}

pdf::Doc Printing::TokenSlip(const Ctx& ctx, std::int64_t visitId, std::int64_t staffId) const {
  std::int64_t paid = 0;
  bool visit = false;
  wrapped("finding the visit's bill", [&] {
    // One query answers two questions: no row means no such visit, and a row holding 0 means the
    // visit has no paid bill. With several paid bills the highest id is taken.
    visit = db_->QueryRow(ctx,
                          "SELECT COALESCE((SELECT MAX(id) FROM invoices WHERE visit_id = v.id AND status = 'paid'), 0) "
                          "FROM visits v WHERE v.id = ?",
                          visitId)
                .found(paid);
  });
  if (!visit) throw Error(ErrNotFound);
  // Goes through the bill's own printing, so this slip counts as a copy of the bill; the plain
  // token slip below records nothing.
  if (paid > 0) return Invoice(ctx, paid, "80mm", staffId);
  auto r = clinicBand(ctx, *db_, *branding_);
  visitParty(ctx, *db_, r,
             "FROM visits v JOIN patients p ON p.id = v.patient_id LEFT JOIN staff d ON d.id = v.doctor_id "
             "WHERE v.id = ?",
             visitId);
  r.PrintedAt = SystemClock().now();
  billing_->attachUPI(ctx, r, 0, visitId);
  return pdf::TokenSlip(r);
}

}  // namespace sv::service
