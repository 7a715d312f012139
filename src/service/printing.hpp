#pragma once
// Printing: the documents the desk prints, each drawn as a PDF with its file name. One call per
// document. Bills and token slips are drawn as the money documents of pdf/bill.hpp, case sheets and
// prescriptions as the letterhead sheets of pdf/care_sheets.hpp and pdf/rx_sheet.hpp; the stand-in
// draws the others as a plain page of their paper (A4, or the 80 mm roll for a slip) with their
// title, number, patient and lines as text; the branded layouts replace the drawing, not this
// interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "pdf/care_sheets.hpp"
#include "pdf/rx_sheet.hpp"
#include "pdf/sheet.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

class Billing;
class Branding;
class Reads;

// The casualty case sheet and the saved prescription, each filled by its service with every text
// written out and drawn as it stands.
using pdf::CaseSheet;
using pdf::RxLine;
using PrescriptionPage = pdf::RxSheet;

class Printing {
 public:
  Printing(store::DB& db, const Billing& billing, const Reads& reads, const Branding& branding)
      : db_(&db), billing_(&billing), reads_(&reads), branding_(&branding) {}
  // The credit note on A4 for "a4", else on the 80 mm slip; ErrNotFound for an unknown id.
  pdf::Doc CreditNote(const Ctx& ctx, std::int64_t id, std::string_view paper) const;

  // The casualty case sheet on its letterhead: an open case marked as still in progress, a closed
  // one as locked; named "case-sheet-" and the number.
  pdf::Doc CaseSheetPDF(const CaseSheet& sheet) const;
  // A prescription on its letterhead, named "prescription-" with the patient code and the date.
  pdf::Doc PrescriptionSheet(const PrescriptionPage& page) const;
  // The bill on A4 for "a4", else on the 80 mm slip with the scan-to-pay block of what is still
  // owed; each print is recorded as the bill's next copy, by the staff member. ErrNotFound for an
  // unknown bill.
  pdf::Doc Invoice(const Ctx& ctx, std::int64_t invoiceId, std::string_view paper, std::int64_t staffId) const;
  // The visit's token slip: its latest paid bill on the 80 mm slip, else the token, patient and
  // doctor alone. ErrNotFound for an unknown visit.
  pdf::Doc TokenSlip(const Ctx& ctx, std::int64_t visitId, std::int64_t staffId) const;
  // The patient's record page on the letterhead chosen for prescriptions. ErrNotFound for an
  // unknown patient. Drawn in patient_summary.cpp.
  pdf::Doc PatientSummary(const Ctx& ctx, std::int64_t patientId) const;

 private:
  store::DB* db_;
  const Billing* billing_;
  const Reads* reads_;
  const Branding* branding_;
};

// A document's file name: the prefix, the number with blanks, "/" and "\" turned into "-", ".pdf".
std::string documentFileName(std::string_view prefix, std::string_view number);

}  // namespace sv::service

// The patient summary's texts, apart from the reading and the drawing.
namespace sv::service {

struct PatientRecord;

// "5 Mar 2026" for a stored day "2026-03-05" (in the local zone); any other text, a day with a
// time among them, comes back unchanged.
std::string printedDay(std::string_view text);
// The record written out as the summary sheet on the paper, printed at `now`.
pdf::SummarySheet summarySheet(const PatientRecord& record, pdf::Paper paper, Time now);

}  // namespace sv::service
