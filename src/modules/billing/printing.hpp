#pragma once
// Printing: the documents the desk prints, each drawn as a PDF with its file name. The money
// documents (bills, token slips, credit notes, deposit receipts) are filled from the stored records
// into the `Receipt` of pdf/frame.hpp and drawn by pdf/bill.hpp; every print of a bill is counted
// in invoice_prints with its copy number. Case sheets and prescriptions are the letterhead sheets
// of pdf/care_sheets.hpp and pdf/rx_sheet.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/time.hpp"
#include "pdf/care_sheets.hpp"
#include "pdf/frame.hpp"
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
class StayDeposits;

// The casualty case sheet and the saved prescription, each filled by its service with every text
// written out and drawn as it stands.
using pdf::CaseSheet;
using pdf::RxLine;
using PrescriptionPage = pdf::RxSheet;

// A deposit's receipt, or the voucher of one given back, with the patient it was drawn for.
struct DepositDoc {
  pdf::Doc doc;
  std::int64_t patientId = 0;
};

class Printing {
 public:
  // The bill's scan-to-pay code comes from billing; the deposits from stay billing.
  Printing(store::DB& db, const Billing& billing, const Branding& branding, const StayDeposits& deposits)
      : db_(&db), billing_(&billing), branding_(&branding), deposits_(&deposits) {}

  // Where what the service passes over is logged (else the process's default logger).
  Printing& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }
  // Stay billing's deposits, once it is assembled, in place of the stand-in.
  Printing& WithDeposits(const StayDeposits& deposits) {
    deposits_ = &deposits;
    return *this;
  }

  // A new money document with the clinic block filled: the clinic row's name, address, phone and
  // GSTIN (when registered), overridden by the "receipts" letterhead where it says more.
  pdf::Receipt header(const Ctx& ctx) const;

  // The credit note of a refund on A4 for "a4", else on the 80 mm slip. ErrNotFound for an unknown
  // refund.
  pdf::Doc CreditNote(const Ctx& ctx, std::int64_t id, std::string_view paper) const;
  // The receipt of a stay deposit, or the voucher of one given back, always on the slip.
  // ErrNotFound for an unknown deposit.
  DepositDoc DepositReceipt(const Ctx& ctx, std::int64_t id) const;

  // The casualty case sheet on its letterhead: an open case marked as still in progress, a closed
  // one as locked; named "case-sheet-" and the number.
  pdf::Doc CaseSheetPDF(const CaseSheet& sheet) const;
  // A prescription on its letterhead, named "prescription-" with the patient code and the date.
  pdf::Doc PrescriptionSheet(const PrescriptionPage& page) const;
  // The bill on A4 for "a4", else on the 80 mm slip with the scan-to-pay code of what the bill or
  // its visit still owes; each print is first recorded as the bill's next copy, by the staff member
  // (0 or less when not known). ErrNotFound for an unknown bill.
  pdf::Doc Invoice(const Ctx& ctx, std::int64_t invoiceId, std::string_view paper, std::int64_t staffId) const;
  // The visit's token slip: its latest paid bill of the desk's till on the 80 mm slip, else the
  // token, patient and doctor alone. ErrNotFound for an unknown visit.
  pdf::Doc TokenSlip(const Ctx& ctx, std::int64_t visitId, std::int64_t staffId) const;

 private:
  // The bill as a money document; `visitId`, when given, receives the bill's visit (0 for none).
  pdf::Receipt receipt(const Ctx& ctx, std::int64_t invoiceId, std::int64_t* visitId = nullptr) const;
  void recordPrint(const Ctx& ctx, std::int64_t invoiceId, std::string_view paper, std::int64_t printedBy) const;
  pdf::Doc tokenOnly(const Ctx& ctx, std::int64_t visitId) const;

  store::DB* db_;
  const Billing* billing_;
  const Branding* branding_;
  const StayDeposits* deposits_;
  Logger log_;
};

// "34 F": the age in years and the first letter of the sex in capitals; either alone when the
// other is missing, "" when neither is known.
std::string ageSex(std::optional<std::int64_t> age, std::string_view sex);

}  // namespace sv::service
