#pragma once
// A prescription on the clinic's letterhead sheet, A4 or A5: the doctor's block or "PRESCRIPTION"
// in the header, the patient line, vitals and diagnosis, the medicines under "Rx", tests, advice,
// the review, and the doctor's signature with its image when there is one. Every text arrives
// formatted; the caller leaves a field empty to keep it off the page.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/sheet.hpp"

namespace sv::pdf {

struct RxLine {
  std::string Drug;  // the medicine and its dose
  std::string How;   // how and when to take it
  std::string Days;  // "5 days"; may be empty
};

struct RxSheet {
  pdf::Paper Paper;  // the letterhead of prescriptions; "A5" or A4
  bool DoctorBlock = false;
  std::string Doctor;
  std::string DoctorQuals;
  std::string DoctorReg;  // "Reg. " and the council number
  std::string Signature;  // image bytes; empty for none
  std::string SignatureType;  // "PNG" or "JPG"
  std::string PatientName;
  std::string PatientCode;
  std::string AgeSex;
  std::string Date;
  std::string Token;
  std::string Vitals;
  std::string Diagnosis;
  std::vector<RxLine> Lines;
  std::vector<std::string> Investigations;
  std::vector<std::string> Outside;
  std::string Advice;
  std::string Review;
};

// A small titled block across the text width: the title in bold, the texts muted under it.
void rxBlock(Sheet& s, std::string_view title, const std::vector<std::string>& texts);

// "prescription-<code>-<date>.pdf" with spaces and slashes as "-".
Doc PrescriptionSheet(const RxSheet& rx);
// The prescription before it is written, for a look at its pages.
std::unique_ptr<Sheet> drawPrescription(const RxSheet& rx);

}  // namespace sv::pdf
