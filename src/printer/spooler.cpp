/*
 * Lists the computer's printers and sends a PDF to one of them by running other programs and
 * reading what they print. Printers and Print look first at the test folder and then at os(), and
 * their commands go through run, so a Runner set in the Spooler takes the place of the real ones.
 * Print checks its arguments before it touches the disk, then leaves the job in the test folder or
 * hands a temporary copy to a command. Failures come out as exceptions.
 */
#include "printer/spooler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace sv::printer {

namespace fs = std::filesystem;

namespace {

// One printer as Windows' query gives it.
struct cim {
  // The member names are the properties WindowsQuery selects, as the JSON is decoded by them;
  // rename one and the query must change too.
  std::string Name;
  bool Default = false;
  bool WorkOffline = false;
  std::int64_t PrinterStatus = 0;
};
BOOST_DESCRIBE_STRUCT(cim, (), (Name, Default, WorkOffline, PrinterStatus))

std::string_view windowsStatus(std::int64_t status) {
  switch (status) {
    case 3: return "ready";
    case 4: return "printing";
    case 5: return "warming up";
    case 6: return "stopped";
    case 7: return "offline";
    default: return "";
  }
}

constexpr std::string_view WindowsQuery =
    "Get-CimInstance Win32_Printer | Select-Object Name,Default,WorkOffline,PrinterStatus | ConvertTo-Json -Compress";

// Writes all of `data` to the new file open as `fd` and closes it; a file that could not be
// written whole is removed, so no half a job stays under its name.
void fill(int fd, const std::string& path, std::string_view data) {
  int failed = 0;
  while (!data.empty() && !failed) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as an I/O error, as otherwise the loop might never end.
    if (n <= 0) failed = n < 0 ? errno : EIO;
    else data.remove_prefix(std::size_t(n));
  }
  // close can report a write error that came late, so it counts too, but the first error is the
  // one kept. It is held in failed because unlink may change errno.
  if (::close(fd) != 0 && !failed) failed = errno;
  if (failed) {
    ::unlink(path.c_str());
    throw errorf("writing {}: {}", path, std::strerror(failed));
  }
}

// Writes the job into the test folder under the next free "NNN-Cx.pdf". The number starts at the
// count of entries there plus one; a name already taken (two jobs at once) moves to the next.
void writeTestJob(const fs::path& folder, std::string_view pdf, int copies) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
  // With 2 entries in the folder and 3 copies the first try is 003-3x.pdf, then 004-3x.pdf. O_EXCL
  // makes the check and the creation one step, so two jobs can't both take a name.
  for (std::size_t n = count + 1;; ++n) {
    auto path = folder / fmt::format("{:03d}-{}x.pdf", n, copies);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) throw errorf("writing {}: {}", path.string(), std::strerror(errno));
    return fill(fd, path.string(), pdf);
  }
}

// The job's PDF in a private temporary file with an unguessable name, removed when it goes.
class TempPDF {
 public:
  explicit TempPDF(std::string_view pdf) {
    std::error_code ec;
    auto dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    path_ = (dir / "sorvantile-XXXXXX.pdf").string();
    // mkstemps fills in the X's within path_ itself; 4 is the length of ".pdf", the ending it
    // leaves alone.
    int fd = ::mkstemps(path_.data(), 4);  // 0600
    if (fd < 0) throw errorf("making a temporary file: {}", std::strerror(errno));
    // If this throws, the destructor doesn't run, as the object was never completed; fill has
    // removed the file itself by then.
    fill(fd, path_, pdf);
  }
  ~TempPDF() { ::unlink(path_.c_str()); }
  TempPDF(const TempPDF&) = delete;
  TempPDF& operator=(const TempPDF&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

platform::Ran Spooler::run(const Ctx& ctx, std::string_view program, const std::vector<std::string>& args) const {
  return Run ? Run(ctx, program, args) : platform::run(ctx, program, args);
}

std::vector<Printer> Spooler::Printers(const Ctx& ctx) const {
  if (!Folder.empty()) return {Printer{std::string(TestPrinterName), true, true, "ready"}};
  std::vector<Printer> listed;
  auto system = os();
  if (system == "linux") listed = cupsPrinters(ctx);
  else if (system == "windows") listed = windowsPrinters(ctx);
  else throw Error(ErrNoPrinting);
  std::stable_partition(listed.begin(), listed.end(), [](const Printer& p) { return p.default_; });
  return listed;
}

std::vector<Printer> Spooler::windowsPrinters(const Ctx& ctx) const {
  auto ran = run(ctx, "powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", std::string(WindowsQuery)});
  if (ran.error) throw wrap(*ran.error, "reading Windows' printers");
  auto out = trimSpace(ran.output);
  if (out.empty()) return {};
  std::vector<cim> found;
  try {
    // ConvertTo-Json writes a single printer as a bare object and several as an array, so the
    // first character decides; a lone object is decoded into a new element of found.
    if (out.front() == '{') json::decode(out, found.emplace_back(), platform::MaxRunOutput);
    else json::decode(out, found, platform::MaxRunOutput);
  } catch (const std::exception& e) {
    throw wrap(e, "reading Windows' printers");
  }
  std::vector<Printer> list;
  for (const auto& c : found) {
    // WorkOffline outweighs the status: a printer set offline with status 3 is listed as not ready
    // and "offline".
    Printer p{c.Name, c.Default, !c.WorkOffline && c.PrinterStatus != 6 && c.PrinterStatus != 7, {}};
    p.status = c.WorkOffline ? std::string("offline") : std::string(windowsStatus(c.PrinterStatus));
    list.push_back(std::move(p));
  }
  return list;
}

std::vector<Printer> Spooler::cupsPrinters(const Ctx& ctx) const {
  auto ran = run(ctx, "lpstat", {"-p", "-d"});
  // lpstat fails when there is no default printer but still lists the printers: read them.
  if (ran.error && ran.output.empty()) {
    if (is(*ran.error, platform::ErrProgramNotFound)) throw Error(ErrNoPrinting);
    throw wrap(*ran.error, "reading the printers");
  }
  std::vector<Printer> list;
  std::string default_name;
  std::istringstream in(ran.output);
  constexpr std::string_view DefaultLine = "system default destination:";
  for (std::string raw; std::getline(in, raw);) {
    if (raw.size() > 64 * 1024) break;
    auto line = trimSpace(raw);
    if (line.starts_with("printer ")) {
      std::istringstream words{std::string(line)};
      std::vector<std::string> w;
      // A line such as "printer Front is idle." gives w[1] = "Front"; reading stops at three
      // words, and a shorter line is skipped.
      for (std::string word; words >> word && w.size() < 3;) w.push_back(word);
      if (w.size() < 3) continue;
      bool disabled = line.find("disabled") != std::string_view::npos;
      std::string status = line.find("now printing") != std::string_view::npos ? "printing"
                           : disabled                                           ? "stopped"
                                                                                : "ready";
      list.push_back(Printer{w[1], false, !disabled, status});
    } else if (line.starts_with(DefaultLine)) {
      default_name = std::string(trimSpace(line.substr(DefaultLine.size())));
    }
  }
  // Marked after the loop, so the default's line may come before or after the printers. With no
  // default named, no printer is marked.
  for (auto& p : list) p.default_ = !default_name.empty() && p.name == default_name;
  return list;
}

std::string Spooler::sumatra() const {
  if (!Sumatra.empty()) return Sumatra;
  auto beside = fs::path(platform::programPath()).parent_path() / "SumatraPDF.exe";
  std::error_code ec;
  if (!fs::is_regular_file(beside, ec)) throw Error(ErrNoPrinting);
  return beside.string();
}

void Spooler::Print(const Ctx& ctx, std::string_view printer, std::string_view pdf, int copies) const {
  if (trimSpace(printer).empty()) throw Error("no printer was chosen");
  if (copies <= 0) copies = 1;
  if (copies > MaxCopies) throw Error("twenty copies at most at a time");
  if (pdf.size() <= 4 || !pdf.starts_with("%PDF-")) throw Error("that is not a PDF");

  if (!Folder.empty()) {
    if (printer != TestPrinterName) throw Error("no printer called " + quote(printer));
    return writeTestJob(Folder, pdf, copies);
  }

  // Lives until Print returns or throws, so the command must be done with the file when run
  // returns; -exit-when-done below makes SumatraPDF end by itself.
  TempPDF file(pdf);
  std::optional<platform::Ran> ran;
  auto system = os();
  if (system == "linux") {
    ran = run(ctx, "lp", {"-d", std::string(printer), "-n", std::to_string(copies), "--", file.path()});
  } else if (system == "windows") {
    // For 2 copies the settings are "2x,noscale". sumatra() may throw ErrNoPrinting here; the
    // temporary file is removed on that way out too.
    ran = run(ctx, sumatra(),
              {"-print-to", std::string(printer), "-print-settings", fmt::format("{}x,noscale", copies), "-silent",
               "-exit-when-done", file.path()});
  } else {
    throw Error(ErrNoPrinting);
  }
  if (ran->error) throw *ran->error;
}

}  // namespace sv::printer
