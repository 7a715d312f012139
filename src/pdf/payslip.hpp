#pragma once
// A staff member's pay for one month on the clinic's letterhead sheet: who is paid, the days paid,
// how the pay was made, the earnings and deductions, the closing figures and the net pay in words.
// A month that is not locked yet gives a draft, marked as such.

#include <memory>
#include <string>
#include <vector>

#include "domain/money.hpp"
#include "pdf/form_steps.hpp"
#include "pdf/sheet.hpp"

namespace sv::pdf {

struct Payslip {
  pdf::Paper Paper;     // the letterhead of bills
  std::string Month;    // "January 2026"
  std::string Printed;  // the date of printing
  std::string Name;
  std::string Code;
  std::string Designation;
  int DaysInMonth = 0;
  int DaysPaid = 0;
  std::string BankLast4;  // empty when no account is recorded
  std::string Paid;       // the mode and date of payment; empty while unpaid
  std::vector<BillLine> Earnings;
  std::vector<BillLine> Deductions;  // each a positive amount
  Paise Net;  // as payroll worked it out; printed unchanged
  bool Draft = false;
  std::string Note;
};

// "payslip-<name>-<month>.pdf" with spaces and slashes as "-".
Doc PayslipSheet(const Payslip& p);
// The payslip before it is written, for a look at its pages.
std::unique_ptr<Sheet> drawPayslip(const Payslip& p);

}  // namespace sv::pdf
