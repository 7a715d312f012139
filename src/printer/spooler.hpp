#pragma once
// Printing through the operating system: listing the printers and sending one PDF to one of them.
// CUPS (`lpstat`, `lp`) off Windows; on Windows PowerShell lists the printers and SumatraPDF, kept
// beside the program, prints. A folder set for the test printer turns every job into a file there.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "platform/run.hpp"

namespace sv {
class Ctx;
}

namespace sv::printer {

// There is no way to print on this computer (no CUPS, no SumatraPDF, an unknown system).
inline const ErrorKind ErrNoPrinting{"this computer has no way set up to print from Sorvantile"};

// The one printer of the test folder.
inline constexpr std::string_view TestPrinterName = "Sorvantile test printer";

inline constexpr int MaxCopies = 20;

struct Printer {
  std::string name;
  bool default_ = false;
  bool ready = false;
  Omit<std::string> status;  // "ready", "printing", "stopped", "offline", ...
};
BOOST_DESCRIBE_STRUCT(Printer, (), (name, default_, ready, status))

// Runs one command to its end: its output, and its failure when it had one.
using Runner = std::function<platform::Ran(const Ctx&, std::string_view program, const std::vector<std::string>& args)>;

// A plain value, copied freely.
struct Spooler {
  std::string OS;         // "windows" (also when empty) or "linux"
  Runner Run;             // when empty, commands are run directly
  std::string Sumatra;    // SumatraPDF.exe; when empty, the one beside the running program
  std::string Folder;     // the test printer's folder; when set, jobs are only written there

  std::string os() const { return OS.empty() ? "windows" : OS; }

  // Every printer, the default one first. Throws ErrNoPrinting or the listing's error.
  std::vector<Printer> Printers(const Ctx& ctx) const;
  std::vector<Printer> windowsPrinters(const Ctx& ctx) const;
  std::vector<Printer> cupsPrinters(const Ctx& ctx) const;

  // Sends one job of `copies` copies (0 or less is one). Throws the reason it was not sent.
  void Print(const Ctx& ctx, std::string_view printer, std::string_view pdf, int copies) const;

  // The path of SumatraPDF; throws ErrNoPrinting when there is none.
  std::string sumatra() const;

  platform::Ran run(const Ctx& ctx, std::string_view program, const std::vector<std::string>& args) const;
};

}  // namespace sv::printer
