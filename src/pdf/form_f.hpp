#pragma once
// Form F: the record an imaging centre keeps of every prenatal diagnostic procedure under the
// PC&PNDT Act, 1994, on the clinic's letterhead sheet in the wording of the statutory form.
// Every field is display text; an empty one prints as a blank answer with a line to write on.

#include <memory>
#include <string>
#include <vector>

#include "pdf/sheet.hpp"

namespace sv::pdf {

// A correction made after the form was first written; printed under the form, never over it.
struct FormFNote {
  std::string At;
  std::string By;
  std::string Note;
};

struct FormFSheet {
  pdf::Paper Paper;
  std::string Number;
  std::string Filled;  // the date the form was filled
  std::string CentreName;
  std::string CentreAddress;
  std::string CentreReg;
  std::string PatientName;
  std::string Age;
  std::string Children;
  std::string Relative;
  std::string Address;
  std::string PatientCode;
  std::string ReferredBy;
  std::string LMP;
  std::string Doctor;
  std::string DoctorDetail;  // qualifications and registration
  std::string Indication;
  std::string Procedure;
  std::string DoneOn;
  std::string Result;
  std::vector<FormFNote> Notes;
};

// "Form-F-<number>.pdf" with spaces and slashes as "-".
Doc FormF(const FormFSheet& f);
// The form before it is written, for a look at its pages.
std::unique_ptr<Sheet> drawFormF(const FormFSheet& f);

}  // namespace sv::pdf
