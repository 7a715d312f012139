/*
 * Holds the two legal texts as string literals and joins them, under headings that carry their
 * versions, into one printable text.
 */
#include "domain/terms.hpp"

namespace sv::domain {

// The view points at a literal, which lasts for the whole program. The extern declaration in the
// header gives this constant external linkage; a namespace-scope const would otherwise be private
// to this file.
const std::string_view TermsText =
    "Sorvantile is clinic management software that runs entirely on this computer: the clinic's records are kept "
    "here and served only to the clinic's own network. It is provided as it is. The maker gives no warranty that it "
    "is fit for any particular clinical purpose, and it does not replace a clinician's judgement: every diagnosis, "
    "result, dose, charge and document it helps to prepare remains the responsibility of the clinic and of the "
    "clinician who signs or acts on it. By using it the clinic accepts these terms.";

const std::string_view PrivacyText =
    "Patient records never leave this computer, and the maker keeps no cloud copy of them. Sorvantile uses the "
    "internet only for what the clinic turns on: sending patient messages through the clinic's own WhatsApp Business "
    "account, checking for and downloading program updates and, only if the clinic agrees, a daily check-in that "
    "tells the maker this copy is in use, sending an install number and the program's version and never a patient's "
    "or the clinic's name. The clinic is the sole controller of its patient data, and is responsible for backing it "
    "up and for deciding who is given a login. Uninstalling removes the software, not the clinic's data.";

std::string TermsPrintout() {
  std::string out;
  // Adds the CR LF that the texts themselves lack; an empty text gives a blank line.
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  // The two escaped bytes are the UTF-8 form of the middle dot. The space after them matters,
  // since a hex digit there would be read as part of the escape.
  line(std::string("Terms of use \xC2\xB7 version ") + std::string(TermsVersion));
  line("");
  line(TermsText);
  line("");
  line(std::string("Privacy \xC2\xB7 version ") + std::string(PrivacyVersion));
  line("");
  line(PrivacyText);
  return out;
}

}  // namespace sv::domain
