/*
 * Places tube labels and wristbands at fixed millimetre positions on pages cut to the size of the
 * medium. Automatic page breaks are off in both, so each block sets its own position and must end
 * inside the 25 mm height. Font and text colour carry on from cell to cell and are switched just
 * before the text that needs them. Both documents end in output, which pairs the finished pages
 * with a file name.
 */
#include "pdf/labels.hpp"

#include "core/text.hpp"
#include "pdf/barcode.hpp"
#include "pdf/register.hpp"
#include "pdf/text.hpp"

namespace sv::pdf {

Doc SampleLabels(const std::vector<SampleLabel>& labels) {
  auto d = newDoc("P", "", 50, 25);
  d->setMargins(2, 1.5, 2);
  d->setAutoPageBreak(false, 0);
  for (auto& l : labels) {
    d->addPage();
    d->setXY(2, 1.5);
    d->setFont("Mono", true, 7);
    d->cell(34, 3.2, trim(l.Name, 24));
    d->setFont("Mono", false, 6.5);
    d->cell(12, 3.2, l.AgeSex, false, Next::NewLine, Align::Right);

    drawBarcode(*d, l.Number, 2, 5, 46, 9);

    // The barcode spans 5 to 14 mm, so this text starts just below it; the three lines then end at
    // 14.6 + 3.2 + 3 + 2.6 = 23.4 mm.
    d->setXY(2, 14.6);
    d->setFont("Mono", true, 7);
    d->cell(29, 3.2, l.Number);
    d->setFont("Mono", false, 6);
    d->cell(17, 3.2, trim(l.Tube, 16), false, Next::NewLine, Align::Right);
    d->setX(2);
    // Cut further, with "…", when even 40 characters are wider than the label.
    d->cell(46, 3, fitCell(*d, trim(l.Tests, 40), 46), false, Next::NewLine);
    d->setX(2);
    d->setTextColour(mutedColour);
    d->cell(46, 2.6, l.When, false, Next::NewLine);
    d->setTextColour(inkColour);
  }
  // With no labels there is no front() to name the file after, so this case returns first.
  if (labels.empty()) {
    d->addPage();
    return output(*d, "labels.pdf");
  }
  return output(*d, "labels-" + safe(labels.front().Number) + ".pdf");
}

Doc WristbandPDF(std::string_view name, std::string_view ageSex, std::string_view number, std::string_view patientCode,
                 std::string_view consultant, std::string_view admitted, std::string_view allergies) {
  auto d = newDoc("P", "", 200, 25);
  d->setMargins(4, 2, 4);
  d->setAutoPageBreak(false, 0);
  d->addPage();

  drawBarcode(*d, number, 6, 3, 52, 13);
  d->setXY(6, 17);
  d->setFont("Mono", true, 8);
  d->cell(52, 4, number, false, Next::Right, Align::Centre);

  d->setXY(64, 3);
  d->setFont("Mono", true, 12);
  d->cell(70, 6, trim(name, 30), false, Next::NewLine);
  d->setFont("Mono", false, 8);
  d->setX(64);
  d->cell(70, 4, joinNonEmpty(" · ", ageSex, patientCode), false, Next::NewLine);
  d->setX(64);
  d->cell(70, 4, trim(consultant, 34), false, Next::NewLine);
  d->setX(64);
  d->setTextColour(mutedColour);
  d->cell(70, 4, "Admitted " + std::string(admitted), false, Next::NewLine);
  d->setTextColour(inkColour);

  // Blank allergies are none recorded: an empty box would read as a warning with nothing in it.
  if (!trimSpace(allergies).empty()) {
    d->setLineWidth(0.6);
    d->setDrawColour({0, 0, 0});
    // The box spans 138 to 196 mm across and 3 to 22 mm down, and its text is inset by 2 mm at
    // each side.
    d->rect(138, 3, 58, 19, false, true);
    d->setXY(140, 4);
    d->setFont("Mono", true, 8);
    d->cell(54, 4, "ALLERGIES", false, Next::NewLine);
    d->setX(140);
    d->setFont("Mono", false, 8);
    d->paragraph(54, 3.6, trim(allergies, 90));
  }
  return output(*d, "wristband-" + safe(number) + ".pdf");
}

}  // namespace sv::pdf
