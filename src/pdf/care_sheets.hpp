#pragma once
// Three one-call documents of patient care on the clinic's letterhead sheet, made of the form
// steps: the casualty case sheet, the form for leaving against medical advice, and the patient
// summary. Every text arrives formatted; an empty one prints as a blank answer to write on.

#include <memory>
#include <string>
#include <vector>

#include "pdf/sheet.hpp"

namespace sv::pdf {

// A casualty case as drawn; an open case has no `ClosedAt` and no `Outcome`.
struct CaseSheet {
  pdf::Paper Paper;  // the letterhead of stay forms
  std::string Token;
  std::string Printed;  // "Printed " and the time
  std::string PatientName, PatientCode, AgeSex;
  std::string CaseType;  // its label
  std::string BroughtBy;
  std::string Arrived;
  std::string Left;  // may be empty
  std::string Doctor;
  std::string Nurse;
  std::string OnArrival;
  std::string Treatment;
  std::string Outcome;  // its label
  bool IsMLC = false;
  std::string PoliceStation;
  std::string MLCNumber;
  std::string IntimatedAt;
  std::string ClosedAt;
};

// A stay whose patient is taken home against medical advice.
struct AgainstAdvice {
  pdf::Paper Paper;  // the letterhead of stay forms
  std::string Number;   // the stay's
  std::string Printed;  // the date of printing
  std::string PatientName, PatientCode, AgeSex;
  std::string Bed;     // bed and ward
  std::string Doctor;  // the consultant
  std::string Admitted;
  std::string LeavingAt;
  std::string Attendant;
  std::string Relation;  // to the patient, in lower case
  std::string Reason;    // in the family's words
};

// One entry of a summary list: its label where a question stands, its value as the answer.
struct SummaryLine {
  std::string Label;
  std::string Value;
};

// A patient's standing facts and history; the lists come in the caller's order.
struct SummarySheet {
  pdf::Paper Paper;  // the letterhead of prescriptions
  std::string Printed;
  std::string PatientName, PatientCode, AgeSex;
  std::string Phone, BloodGroup, Allergies, Chronic;  // empty: none recorded
  int Visits = 0;
  std::vector<SummaryLine> Problems;   // commonest first
  std::vector<SummaryLine> Medicines;  // latest course first
  std::vector<SummaryLine> Results;    // oldest first
  std::vector<SummaryLine> Timeline;   // newest first
};

// "case-sheet-<token>.pdf", "against-advice-<number>.pdf" and "summary-<code>.pdf", with spaces
// and slashes as "-".
Doc CaseSheetPDF(const CaseSheet& c);
Doc AgainstAdviceSheet(const AgainstAdvice& a);
Doc PatientSummarySheet(const SummarySheet& s);
// The documents before they are written, for a look at their pages.
std::unique_ptr<Sheet> drawCaseSheet(const CaseSheet& c);
std::unique_ptr<Sheet> drawAgainstAdvice(const AgainstAdvice& a);
std::unique_ptr<Sheet> drawSummary(const SummarySheet& s);

}  // namespace sv::pdf
