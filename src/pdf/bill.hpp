#pragma once
// The money documents drawn from a `Receipt`: the 80 mm slip of the roll printers (token slip,
// bill or receipt, credit note, deposit receipt or voucher) and the A4 bill, a tax invoice when
// the clinic has a GSTIN and a line carries GST. Every text is in the Mono fonts.

#include <memory>
#include <string>
#include <string_view>

#include "domain/money.hpp"
#include "pdf/frame.hpp"
#include "pdf/sheet.hpp"

namespace sv::pdf {

// "slip-<number>.pdf" (or the token's, or "receipt" when neither is set); the page is exactly as
// tall as the slip, a slip of more than two metres going on to further pages. Throws "rendering
// the document: ..." only when writing fails.
Doc TokenSlip(const Receipt& r);
// "<number>.pdf": the A4 bill or tax invoice, as many pages as its lines take.
Doc A4Bill(const Receipt& r);

// The documents before they are written, for a look at their pages.
std::unique_ptr<Document> drawSlip(const Receipt& r);
std::unique_ptr<Document> drawA4Bill(const Receipt& r);

// The amount in words with Indian numbering: "Rupees twelve lakh ... and eighty-nine paise only".
std::string InWords(Paise amount);
// "₹" and the amount, without ".00" for whole rupees: the slip's form.
std::string money(Paise amount);
// The payment mode for people: "UPI", "On account", else "Cash" from "cash" or "CASH"; the modes
// of a bill paid in several, joined by " + " ("cash + upi"), each so ("Cash + UPI").
std::string modeName(std::string_view mode);
// "<age> years · <Sex> · <patient code>", leaving out what is not known.
std::string describePatient(const Receipt& r);

}  // namespace sv::pdf
