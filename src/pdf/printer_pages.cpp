/*
 * Builds two single-page documents with margins and automatic breaks off, so that positions count
 * from the paper's edge. The test page takes its size from the kind of page, while the card sheet
 * is A4 with one registered image. Both refuse unsuitable input before creating a document and
 * finish through output.
 */
#include "pdf/printer_pages.hpp"

#include "core/error.hpp"
#include "pdf/frame.hpp"

namespace sv::pdf {

Doc TestPage(std::string_view kind, std::string_view clinicName, std::string_view printerName, Time now) {
  const PageKind* k = findPageKind(kind);
  if (!k) throw refuse("no such kind of page: " + quote(kind));
  // A kind whose height is not above zero gets a page 100 mm long.
  const double w = k->widthMM, h = k->heightMM > 0 ? k->heightMM : 100;
  auto d = kind == "a4" ? newDoc("P", "A4") : newDoc("P", "", w, h);
  d->setMargins(0, 0, 0);
  d->setAutoPageBreak(false, 0);
  d->addPage();

  d->setLineWidth(0.4);
  d->setDrawColour({0, 0, 0});
  d->rect(5, 5, w - 10, h - 10, false, true);

  // The line heights below are multiples of this size: the title's lines are 3 mm high on a label
  // and 5.5 mm on other kinds.
  const double s = kind == "label" ? 6 : 11;
  // Text starts 8 mm in and is w - 16 wide, which keeps it 3 mm inside the frame at both sides.
  d->setXY(8, 8);
  d->setFont("Mono", true, s);
  d->paragraph(w - 16, 0.5 * s, "Sorvantile test page", Align::Centre);
  d->setX(8);
  d->setFont("Mono", false, 0.8 * s);
  // The document time without the day's leading zero: "5 Mar 2025, 3:07 PM".
  std::string stamp = documentTime(now);
  if (stamp.starts_with('0')) stamp.erase(0, 1);
  d->paragraph(w - 16, 0.45 * s, fmt::format("{}\n{}\n{}\n{}", clinicName, printerName, k->label, stamp),
               Align::Centre);
  if (kind != "label") {
    d->setX(8);
    d->paragraph(w - 16, 0.45 * s,
                 "\nThe frame is 5 mm inside the paper's edge. All four sides showing: this printer and paper agree.",
                 Align::Centre);
  }
  return output(*d, "test-page-" + std::string(kind) + ".pdf");
}

Doc CardSheet(std::string_view bytes, std::string_view contentType, std::string filename) {
  std::string_view format;
  if (contentType == "image/jpeg" || contentType == "image/jpg") format = "JPG";
  else if (contentType == "image/png") format = "PNG";
  else throw refuse("a card as " + quote(contentType) + " cannot go on a page");

  auto d = newDoc("P", "A4");
  d->setMargins(0, 0, 0);
  d->setAutoPageBreak(false, 0);
  d->addPage();
  // A failed decode is recorded in the document rather than thrown here, so ok() is tested before
  // the image is placed.
  d->registerImage("card", bytes, format);
  if (!d->ok()) {
    // The writer's reason, without its note of the image's name.
    const Error& e = *d->error();
    // `e` belongs to the document, so the new error is built while `d` is still alive.
    throw wrap(e.cause() ? static_cast<const std::exception&>(*e.cause()) : e, "reading the card");
  }
  d->image("card", 20, 20, 85.6, 0);
  return output(*d, std::move(filename));
}

}  // namespace sv::pdf
