#pragma once
// The bill of an inpatient stay on the clinic's letterhead sheet: the interim bill, marked
// provisional while the patient is in the ward, and the final bill, whose first page sums the
// stay by head and whose later pages give the charges day by day. Every text arrives formatted.

#include <memory>
#include <string>
#include <vector>

#include "domain/money.hpp"
#include "pdf/form_steps.hpp"
#include "pdf/sheet.hpp"

namespace sv::pdf {

struct StayBill {
  pdf::Paper Paper;  // the letterhead of bills: fonts, accent, A4 or A5
  std::string Title;    // "INTERIM BILL", "FINAL BILL": the header's first line and the file name's start
  std::string Number;
  std::string Printed;  // when the bill was drawn
  std::string PatientName;
  std::string PatientCode;
  std::string AgeSex;
  std::string Admission;
  std::string Bed;
  std::string Under;     // the consultant in charge
  std::string Admitted;
  std::string Left;      // empty while the patient is in the ward
  std::string Payer;     // empty: the patient
  std::vector<BillLine> Heads;  // the final bill summed by head; empty on an interim bill
  std::vector<BillDay> Days;
  std::vector<BillTotal> Totals;  // when empty, made from the four amounts below
  Paise Charged;
  Paise Paid;
  Paise Held;
  Paise Balance;  // negative when the deposits exceed the charges
  bool Provisional = false;
  std::string Note;
};

// "<title>-<number>.pdf" with spaces and slashes as "-": INTERIM-BILL-IB-7.pdf.
Doc StayBillSheet(const StayBill& bill);
// The bill before it is written, for a look at its pages.
std::unique_ptr<Sheet> drawStayBill(const StayBill& bill);

}  // namespace sv::pdf
