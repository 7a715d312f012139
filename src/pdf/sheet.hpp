#pragma once
// What every server-drawn PDF shares: the page set-up taken from a letterhead (`Paper`), the
// finished document (`Doc`), the colours, the making of a document, the letterhead sheet frame
// (the header block on the first page, the footer on every page, page breaks) and the writing out.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pdf/text.hpp"
#include "pdf/writer.hpp"

namespace sv::pdf {

struct Paper {
  std::string ClinicName;
  std::string Subtitle;      // may run to several lines
  std::string Registration;  // printed as "Reg. " and the number
  std::string Footer;
  std::string CreditLine;    // empty when the letterhead hides it
  double TopMarginMM = 0;    // values under 16 count as 16
  bool Preprinted = false;   // the paper carries the clinic's printed letterhead
  std::string Logo;
  std::string LogoType;      // "PNG" or "JPG"; anything else means no logo
  Colour Accent;             // (0,0,0) means teal
  std::string HeadingFont;   // TrueType bytes; may be empty
  std::string BodyFont;
  std::string Size;          // "A5", else A4
};

struct Doc {
  std::string Filename;
  std::string Body;
};

inline constexpr Colour inkColour{22, 33, 31};
inline constexpr Colour mutedColour{125, 139, 135};
inline constexpr Colour ruleColour{214, 219, 217};
inline constexpr Colour brandTeal{13, 122, 114};
inline constexpr Colour headFill{240, 242, 240};
inline constexpr Colour badgeFill{214, 236, 233};

inline constexpr std::array<std::pair<std::string_view, Colour>, 4> accentColours{{
    {"teal", {13, 122, 114}},
    {"indigo", {67, 56, 202}},
    {"maroon", {159, 18, 57}},
    {"forest", {22, 101, 52}},
}};
// The accent of a name; (0,0,0) for an unknown or empty one.
Colour accentColour(std::string_view name);

// A document with "Mono" regular and bold, Mono 8 pt in inkColour, automatic page breaks 12 mm
// above the bottom edge, and no page yet.
std::unique_ptr<Document> newDoc(std::string_view orientation, std::string_view size, double width = 0,
                                 double height = 0);

// Whether the bytes are a TrueType font a sheet can draw with.
bool usableFont(std::string_view bytes);
// Draws the logo ("PNG" or "JPG" bytes, registered once as "logo") as large as fits the box with
// its proportions kept; false when there is none or it cannot be read, whose error is dropped.
bool drawLogo(Document& d, std::string_view bytes, std::string_view type, double x, double y, double w, double h);

// A letterhead sheet being drawn. Its content runs from the left margin (16 mm) across `w`.
class Sheet {
 public:
  std::unique_ptr<Document> doc;
  Paper p;
  double w = 0;
  std::string head = "Mono";  // the clinic name's family
  std::string body = "Mono";  // every other text's family
  std::string footRight;

  // The header block of the first page; leaves the position under it, body 7.5 pt muted selected.
  void header(std::string_view title, std::string_view line2, std::string_view line3);
  // The footer of every page (installed by newSheet).
  void foot();
  // Before a block that must not be split: a new page when it would pass 22 mm above the bottom.
  void room(double height);
};

// A sheet with its first page added.
std::unique_ptr<Sheet> newSheet(std::string footRight, Paper paper);

// The finished document; throws "rendering the document: ..." with the writer's error.
Doc output(Document& doc, std::string filename);

}  // namespace sv::pdf
