#pragma once
// The drawing steps of letterhead sheets that the forms and the sheets after them share. Each
// draws at the sheet's current position, from the left text edge (16 mm) across the sheet's width
// `w`, in its body family; blocks that must stay whole ask for their room first.

#include <string>
#include <string_view>

#include "pdf/sheet.hpp"

namespace sv::pdf {

inline constexpr Colour sectionFill{240, 244, 243};

// A shaded band that opens a section: the title in the accent colour, the subtitle muted after it.
void section(Sheet& s, std::string_view title, std::string_view subtitle);
// One question of a form: its number (may be empty), its label and the answer, or a line to
// write on when the answer is empty. The item is as tall as its longer side, moved whole to a new
// page when it does not fit.
void item(Sheet& s, std::string_view number, std::string_view label, std::string_view answer);
// A paragraph across the text width.
void para(Sheet& s, std::string_view text);
// A signature line on the right half with the printed name over the label.
void signature(Sheet& s, std::string_view label, std::string_view name);
// The boxed notice that disclosing the sex of a foetus is an offence.
void notice(Sheet& s);

}  // namespace sv::pdf
