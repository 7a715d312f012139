#pragma once
// The small-format documents that carry a barcode: the sheet of sample-tube labels (one
// 50 x 25 mm label per page) and the patient's wristband (one 200 x 25 mm page).

#include <string>
#include <string_view>
#include <vector>

#include "pdf/sheet.hpp"

namespace sv::pdf {

// One tube's label.
struct SampleLabel {
  std::string Name;    // the patient's name
  std::string AgeSex;  // short age and sex
  std::string Number;  // the sample number; barcoded
  std::string Tube;    // the tube's kind and cap colour
  std::string Tests;   // the tests the tube is for, as one line
  std::string When;    // when the sample was collected, as text
};

// One label per page in the order given, named after the first label's number; with no labels,
// "labels.pdf" with one blank label. Throws "rendering the document: ..." when writing fails.
Doc SampleLabels(const std::vector<SampleLabel>& labels);

// The wristband of a stay: the admission number barcoded and printed under the barcode, the
// patient's details beside it, and a box of the allergies when there are any.
Doc WristbandPDF(std::string_view name, std::string_view ageSex, std::string_view number, std::string_view patientCode,
                 std::string_view consultant, std::string_view admitted, std::string_view allergies);

}  // namespace sv::pdf
