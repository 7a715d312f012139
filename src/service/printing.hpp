#pragma once
// Printing: the money documents the desk prints, each drawn as a PDF with its file name. One call
// per document. The stand-in here draws each as a plain page of its paper (A4, or the 80 mm roll
// for a slip) with its title, number, patient and lines as text; the branded layouts replace the
// drawing, not this interface.

#include <cstdint>
#include <string>
#include <string_view>

#include "pdf/sheet.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

class Billing;

// The casualty case sheet as drawn, every text already written out; an open case has no closing
// time.
struct CaseSheet {
  pdf::Paper paper;
  std::string number;  // the visit's token
  std::string printed;
  std::string patientName, patientCode, ageSex;
  std::string caseType;  // its label
  std::string broughtBy, arrived, discharged, attendingDoctor, assistingNurse, onArrival, treatment, outcome;
  bool isMlc = false;
  std::string policeStation, mlcNumber, intimatedAt, closedAt;
};

class Printing {
 public:
  virtual ~Printing() = default;
  // The credit note on A4 for "a4", else on the 80 mm slip; ErrNotFound for an unknown id.
  virtual pdf::Doc CreditNote(const Ctx& ctx, std::int64_t id, std::string_view paper) const = 0;

  // The casualty case sheet on its letterhead: an open case marked as still in progress, a closed
  // one as locked; named "case-sheet-" and the number.
  virtual pdf::Doc CaseSheetPDF(const CaseSheet& sheet) const = 0;
};

class PlainPrinting final : public Printing {
 public:
  PlainPrinting(store::DB& db, const Billing& billing) : db_(&db), billing_(&billing) {}
  pdf::Doc CreditNote(const Ctx& ctx, std::int64_t id, std::string_view paper) const override;

  pdf::Doc CaseSheetPDF(const CaseSheet& sheet) const override;

 private:
  store::DB* db_;
  const Billing* billing_;
};

// A document's file name: the prefix, the number with blanks, "/" and "\" turned into "-", ".pdf".
std::string documentFileName(std::string_view prefix, std::string_view number);

}  // namespace sv::service
