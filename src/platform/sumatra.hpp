#pragma once
// SumatraPDF, the PDF viewer that prints for the clinic edition on Windows. The program file
// carries it as a zip archive (see sumatra_archive.cpp); it is unpacked beside the installed
// program, where printing looks for it.

#include <span>
#include <string>
#include <string_view>

namespace sv::platform {

class System;

inline constexpr std::string_view SumatraProgram = "SumatraPDF.exe";
inline constexpr std::string_view SumatraLicence = "SumatraPDF-COPYING.txt";

// Makes sure "SumatraPDF.exe" in `folder` is the program in `archive`, with its licence file
// beside it. A SumatraPDF.exe whose SHA-256 equals that of the archive's program is kept as it
// is (and so is its licence file); any other is replaced through a temporary name.
void ensureSumatra(std::span<const unsigned char> archive, const std::string& folder);
// The same with the archive the program carries; an archive that cannot be had is reported as
// "reading the SumatraPDF Sorvantile carries: …".
void ensureSumatra(System& sys, const std::string& folder);

// The archive linked into the program file, or an empty span when the build carries none.
std::span<const unsigned char> builtInSumatraArchive();

}  // namespace sv::platform
