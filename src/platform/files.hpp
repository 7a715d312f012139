#pragma once
// The installer's file work: the two standard folders, comparing program paths, copying files
// and folder trees, and putting the running program in place. Plain std::filesystem, so the same
// code runs on Windows and in the tests here. Paths are UTF-8 text.

#include <filesystem>
#include <string>
#include <string_view>

namespace sv::platform {

class System;

// Why a file stream did not open: the system's reason when it left one (read errno at once).
std::string whyNotOpened();

// UTF-8 text to a path and back (the system's narrow code page is not UTF-8 on Windows).
std::filesystem::path pathOf(std::string_view utf8);
std::string textOf(const std::filesystem::path& p);

// %ProgramFiles% (or "C:\Program Files" when it is empty) and %ProgramData% (or "C:\ProgramData")
// joined with the name.
std::string ProgramFiles(const System& sys, std::string_view name);
std::string ProgramData(const System& sys, std::string_view name);

// Whether two paths name the same file: both made absolute and cleaned, then compared without
// regard to letter case. False when either cannot be made absolute (an empty path cannot).
bool SamePath(std::string_view a, std::string_view b);

// Copies the bytes of `source` to `target`, replacing it. The bytes go to a temporary name
// beside the target first, so that a failed copy never leaves half a file under the real name.
void CopyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies the tree under `source` into `target` in lexical order, creating folders and replacing
// files of the same name; nothing is removed on either side. The first error ends the copy.
// A file named `last` directly under `source` is copied after everything else, so that it exists
// in the target only once the rest of the tree is there.
void CopyTree(const std::filesystem::path& source, const std::filesystem::path& target,
              std::string_view last = {});

// Puts the running program file at `target`, keeping the program it replaces beside it with
// ".old" appended. Nothing is done when the running program already is the target.
void Put(const System& sys, const std::string& target);

}  // namespace sv::platform
