#pragma once
// The terms of use and the privacy notice that a clinic accepts at first-run setup, with their
// versions. The command line's "terms" prints the very same texts, so what a clinic reads before
// installing is what it later accepts. A change of wording is a new version: the accepted
// agreements name the version they were given for.

#include <string>
#include <string_view>

namespace sv::domain {

inline constexpr std::string_view TermsVersion = "1.0";
inline constexpr std::string_view PrivacyVersion = "1.1";

// Each text is one paragraph without a line end of its own.
extern const std::string_view TermsText;
extern const std::string_view PrivacyText;

// The heading line, an empty line, the terms, an empty line, the privacy heading, an empty line
// and the privacy notice; every line ends with CR LF (the form a Windows console and Notepad show).
std::string TermsPrintout();

}  // namespace sv::domain
