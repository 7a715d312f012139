// The spooler against recorded command outputs (CUPS' lpstat, Windows' printer query), the command
// lines it runs, its checks of a job, and the test printer's folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ctx.hpp"
#include "printer/spooler.hpp"

namespace sv::printer {
namespace {

namespace fs = std::filesystem;

// Fifteen bytes that Print accepts as a PDF. The bare four bytes "%PDF" are refused as a job
// further down, so the start alone is not enough.
const std::string PDF = "%PDF-1.4\n%test\n";

// A runner that records each command and answers with a fixed output and failure.
struct Recorder {
  // Returned together with error, so a command can both print and fail, as lpstat does without a
  // default printer.
  std::string output;
  std::optional<Error> error;
  // One entry per command, the program first and its arguments after it, so a whole command line
  // compares with one list.
  std::vector<std::vector<std::string>> commands;
  // Set to look at the job's file while the command runs.
  std::function<void(const std::string& file)> onFile;

  // The function returned holds a pointer to this Recorder, which must therefore outlive the
  // Spooler using it. In return, a change to output or error between two calls takes effect at the
  // next command.
  Runner runner() {
    return [this](const Ctx&, std::string_view program, const std::vector<std::string>& args) {
      std::vector<std::string> line{std::string(program)};
      line.insert(line.end(), args.begin(), args.end());
      commands.push_back(line);
      // The job's file is the last argument of a print command. This is the one moment a test can
      // look at it, since Print removes it before returning. args must not be empty when onFile is
      // set.
      if (onFile) onFile(args.back());
      return platform::Ran{output, error};
    };
  }
};

TEST(CupsPrinters, ReadsLpstatsLinesWithTheDefaultFirst) {
  Recorder r;
  r.output =
      "printer Office is idle.  enabled since Mon 01 Jan 2024 10:00:00 AM IST\n"
      "printer Slips now printing Slips-12.  enabled since Mon 01 Jan 2024\n"
      "printer Labels disabled since Mon 01 Jan 2024 -\n"
      "\tPaused\n"
      "printer short\n"
      "system default destination: Slips\n";
  Spooler s{.OS = "linux", .Run = r.runner()};
  auto list = s.Printers(Ctx());
  // Four lines start with "printer", but "printer short" has nothing after the name and is
  // dropped. The indented "Paused" belongs to Labels and makes no entry of its own.
  ASSERT_EQ(list.size(), 3u);
  // Slips is printed second and moves to the front because the last line names it the default.
  // Office and Labels keep their order behind it.
  EXPECT_EQ(list[0].name, "Slips");
  EXPECT_TRUE(list[0].default_);
  EXPECT_TRUE(list[0].ready);
  EXPECT_EQ(list[0].status, "printing");
  EXPECT_EQ(list[1].name, "Office");
  EXPECT_FALSE(list[1].default_);
  EXPECT_TRUE(list[1].ready);
  EXPECT_EQ(list[1].status, "ready");
  EXPECT_EQ(list[2].name, "Labels");
  EXPECT_FALSE(list[2].ready);
  EXPECT_EQ(list[2].status, "stopped");
  EXPECT_EQ(r.commands, (std::vector<std::vector<std::string>>{{"lpstat", "-p", "-d"}}));
}

// lpstat fails when there is no default printer, and still lists the printers.
TEST(CupsPrinters, AFailedListingThatPrintedIsReadAllTheSame) {
  Recorder r;
  r.output = "printer Office is idle.  enabled since today\nlpstat: No destinations added.\n";
  r.error = Error("lpstat: exit status 1: ...");
  auto list = Spooler{.OS = "linux", .Run = r.runner()}.Printers(Ctx());
  // The "lpstat:" line mixed into the output is passed over, and the error is not thrown because a
  // printer was read.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Office");
  EXPECT_FALSE(list[0].default_);
}

TEST(CupsPrinters, NoLpstatIsNoPrintingAndOtherSilentFailuresAreWrapped) {
  Recorder r;
  // The kind of the error, not its text, is what turns into ErrNoPrinting.
  r.error = Error(platform::ErrProgramNotFound, "lpstat: executable file not found: ");
  Spooler s{.OS = "linux", .Run = r.runner()};
  try {
    s.Printers(Ctx());
    FAIL() << "nothing thrown";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrNoPrinting)) << e.what();
  }
  // The same Spooler sees this new failure, as the runner reads r.error at each call.
  r.error = Error("lpstat: exit status 1: ");
  try {
    s.Printers(Ctx());
    FAIL() << "nothing thrown";
  } catch (const Error& e) {
    EXPECT_FALSE(is(e, ErrNoPrinting));
    // A failure of another kind keeps the runner's words behind a prefix, so a caller can tell a
    // machine without CUPS from a listing that went wrong.
    EXPECT_EQ(e.message(), "reading the printers: lpstat: exit status 1: ");
  }
}

TEST(WindowsPrinters, OnePrinterComesAsOneObject) {
  Recorder r;
  // ConvertTo-Json writes a single item as a bare object, not as a list of one, so the reader has
  // to take both shapes. The blanks around it must not matter either.
  r.output = R"(  {"Name":"HP LaserJet","Default":true,"WorkOffline":false,"PrinterStatus":3}  )";
  auto list = Spooler{.OS = "windows", .Run = r.runner()}.Printers(Ctx());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "HP LaserJet");
  EXPECT_TRUE(list[0].default_);
  EXPECT_TRUE(list[0].ready);
  EXPECT_EQ(list[0].status, "ready");
  EXPECT_EQ(r.commands, (std::vector<std::vector<std::string>>{
                            {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                             "Get-CimInstance Win32_Printer | Select-Object Name,Default,WorkOffline,PrinterStatus | "
                             "ConvertTo-Json -Compress"}}));
}

TEST(WindowsPrinters, AListReadsEachStatusAndOfflineWins) {
  struct Case {
    int status;
    bool offline;
    std::string word;
    bool ready;
  };
  // Status 3 is "ready" by itself, yet "offline" and not ready once the offline flag is set.
  // Status 2 has no word and still counts as ready.
  std::vector<Case> cases{{3, false, "ready", true},       {4, false, "printing", true}, {5, false, "warming up", true},
                          {6, false, "stopped", false},    {7, false, "offline", false}, {2, false, "", true},
                          {3, true, "offline", false}};
  std::string json = "[";
  // The keys are in small letters here and capitalised in the test above, so the reader must find
  // them in either case. Entry 4 is the default, which makes the expected order P4, P0, P1 and so
  // on.
  for (std::size_t i = 0; i < cases.size(); ++i)
    json += (i ? "," : "") + fmt::format(R"({{"name":"P{}","default":{},"workoffline":{},"printerstatus":{}}})", i,
                                         i == 4 ? "true" : "false", cases[i].offline ? "true" : "false",
                                         cases[i].status);
  json += "]";
  Recorder r;
  r.output = json;
  auto list = Spooler{.Run = r.runner()}.Printers(Ctx());  // an empty OS is Windows
  ASSERT_EQ(list.size(), cases.size());
  EXPECT_EQ(list[0].name, "P4");  // the default first, the rest in their order
  EXPECT_EQ(list[1].name, "P0");
  for (const auto& p : list) {
    // The digits of the name lead back to the case, P4 to cases[4], because the list comes back in
    // another order than it was written.
    auto& c = cases[std::stoi(p.name.substr(1))];
    EXPECT_EQ(p.status, c.word) << p.name;
    EXPECT_EQ(p.ready, c.ready) << p.name;
  }
}

TEST(WindowsPrinters, NoOutputIsNoPrintersAndNonsenseIsAnError) {
  Recorder r;
  // Blank output must be caught before it is parsed, as it is not valid JSON but means an empty
  // list.
  r.output = " \r\n";
  EXPECT_TRUE(Spooler{.Run = r.runner()}.Printers(Ctx()).empty());
  r.output = "Get-CimInstance : Access denied";
  try {
    Spooler{.Run = r.runner()}.Printers(Ctx());
    FAIL() << "nothing thrown";
  } catch (const Error& e) {
    // Just the prefix is compared, since the rest of the message comes from reading the JSON.
    EXPECT_TRUE(std::string(e.what()).starts_with("reading Windows' printers: ")) << e.what();
  }
}

TEST(Spooler, AnOperatingSystemItDoesNotKnowHasNoPrinting) {
  Recorder r;
  Spooler s{.OS = "plan9", .Run = r.runner()};
  // The inner catch checks the kind of failure and throws it on, so that EXPECT_THROW still sees
  // it and also fails when nothing is thrown at all.
  EXPECT_THROW(
      try { s.Printers(Ctx()); } catch (const Error& e) {
        EXPECT_TRUE(is(e, ErrNoPrinting));
        throw;
      },
      Error);
  // Printer, PDF and copies are all acceptable here, which leaves the operating system as the
  // reason for the refusal.
  EXPECT_THROW(
      try { s.Print(Ctx(), "P", PDF, 1); } catch (const Error& e) {
        EXPECT_TRUE(is(e, ErrNoPrinting));
        throw;
      },
      Error);
}

TEST(Print, ChecksTheJobBeforeRunningAnything) {
  struct Case {
    // Each case breaks a single rule and is otherwise a good job, so the message shows which check
    // spoke. 21 is the first count above the limit of twenty.
    std::string printer, pdf;
    int copies;
    std::string error;
  } cases[] = {
      {"  ", PDF, 1, "no printer was chosen"},
      {"P", PDF, 21, "twenty copies at most at a time"},
      {"P", "%PDF", 1, "that is not a PDF"},
      {"P", "hello, world", 1, "that is not a PDF"},
  };
  for (const auto& c : cases) {
    Recorder r;
    try {
      Spooler{.OS = "linux", .Run = r.runner()}.Print(Ctx(), c.printer, c.pdf, c.copies);
      ADD_FAILURE() << "nothing thrown for " << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
    // An empty record proves that the check came before the command, not after it.
    EXPECT_TRUE(r.commands.empty()) << c.error;
  }
}

// The job goes through a private temporary file that is gone once the command ends, failed or not.
TEST(Print, LinuxRunsLpOnAPrivateTemporaryFileThatIsRemoved) {
  for (bool fails : {false, true}) {
    Recorder r;
    if (fails) r.error = Error("lp: exit status 1: lp: The printer or class does not exist.");
    std::string seen;
    // Runs inside the pretended lp command. A failed ASSERT in here leaves just this function, and
    // the checks after Print still run.
    r.onFile = [&](const std::string& file) {
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // The mask drops the file type bits and keeps the permissions: read and write for the owner,
      // nothing for others.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      std::ifstream in(file, std::ios::binary);
      seen.assign(std::istreambuf_iterator<char>(in), {});
    };
    Spooler s{.OS = "linux", .Run = r.runner()};
    if (fails) {
      try {
        // Copies of -2 here and 0 in the other round both end up as "-n 1" in the command.
        s.Print(Ctx(), "Office", PDF, -2);
        ADD_FAILURE() << "nothing thrown";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "lp: exit status 1: lp: The printer or class does not exist.");
      }
    } else {
      s.Print(Ctx(), "Office", PDF, 0);
    }
    ASSERT_EQ(r.commands.size(), 1u);
    auto& cmd = r.commands[0];
    ASSERT_EQ(cmd.size(), 7u);
    // The file's name differs from run to run, so the six fixed arguments are compared without it.
    // The "--" ends the options, so whatever follows is taken as a file.
    EXPECT_EQ(std::vector<std::string>(cmd.begin(), cmd.end() - 1),
              (std::vector<std::string>{"lp", "-d", "Office", "-n", "1", "--"}));
    auto file = fs::path(cmd.back());
    EXPECT_TRUE(file.filename().string().starts_with("sorvantile-")) << file;
    EXPECT_EQ(file.extension(), ".pdf");
    EXPECT_EQ(seen, PDF);
    EXPECT_FALSE(fs::exists(file)) << "the job's file was left behind";
  }
}

TEST(Print, WindowsRunsSumatraWithItsExactArguments) {
  Recorder r;
  Spooler s{.OS = "windows", .Run = r.runner(), .Sumatra = R"(C:\Sorvantile\SumatraPDF.exe)"};
  s.Print(Ctx(), "HP LaserJet", PDF, 3);
  ASSERT_EQ(r.commands.size(), 1u);
  auto cmd = r.commands[0];
  auto file = cmd.back();
  // Taken off before comparing because the temporary name cannot be known beforehand. The three
  // copies appear as "3x" in the print settings.
  cmd.pop_back();
  EXPECT_EQ(cmd, (std::vector<std::string>{R"(C:\Sorvantile\SumatraPDF.exe)", "-print-to", "HP LaserJet",
                                           "-print-settings", "3x,noscale", "-silent", "-exit-when-done"}));
  EXPECT_FALSE(fs::exists(file));
}

TEST(Print, NoSumatraBesideTheProgramIsNoPrinting) {
  Recorder r;
  try {
    // Sumatra is left empty, which on Windows refuses the job before a file is handed to any
    // command.
    Spooler{.OS = "windows", .Run = r.runner()}.Print(Ctx(), "HP", PDF, 1);
    FAIL() << "nothing thrown";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrNoPrinting)) << e.what();
  }
  EXPECT_TRUE(r.commands.empty());
}

// Gives each test a new empty directory to pass as the Spooler's Folder. With a Folder set, jobs
// are written there as numbered files and no command is run.
class TestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sv-print-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so tmpl is copied to dir after the
    // call.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  // A set, because a directory is listed in no particular order.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path dir;
};

TEST_F(TestFolder, ListsOnePrinterAndNumbersEachJob) {
  Recorder r;
  Spooler s{.OS = "linux", .Run = r.runner(), .Folder = dir.string()};
  auto list = s.Printers(Ctx());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Sorvantile test printer");
  EXPECT_TRUE(list[0].default_ && list[0].ready);
  EXPECT_EQ(list[0].status, "ready");
  s.Print(Ctx(), "Sorvantile test printer", PDF, 0);
  s.Print(Ctx(), "Sorvantile test printer", PDF, 3);
  // The number counts jobs and the second part is the copies, with 0 taken as 1: the first job
  // becomes 001-1x.pdf and the second 002-3x.pdf.
  EXPECT_EQ(files(), (std::set<std::string>{"001-1x.pdf", "002-3x.pdf"}));
  EXPECT_EQ(fs::status(dir / "002-3x.pdf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  try {
    s.Print(Ctx(), "Other", PDF, 1);
    FAIL() << "nothing thrown";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "no printer called \"Other\"");
  }
  // Folder wins over OS and Run, which are both set here and stay unused.
  EXPECT_TRUE(r.commands.empty());
}

// A name already taken (another job counted the same files) moves on; nothing is overwritten.
TEST_F(TestFolder, ATakenNumberMovesToTheNext) {
  // With one file in the folder the next number is 2, which this file already holds, so the job
  // has to go on to 003.
  std::ofstream(dir / "002-1x.pdf") << "earlier";
  Spooler s{.Folder = dir.string()};
  s.Print(Ctx(), "Sorvantile test printer", PDF, 1);
  EXPECT_EQ(files(), (std::set<std::string>{"002-1x.pdf", "003-1x.pdf"}));
  std::ifstream earlier(dir / "002-1x.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier");
}

TEST_F(TestFolder, JobsAtOnceEachKeepTheirFile) {
  // The eight threads share one Spooler and may count the same files at the same moment. Eight
  // files at the end mean that no job took over another's name.
  Spooler s{.Folder = dir.string()};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 8; ++i) jobs.emplace_back([&] { s.Print(Ctx(), "Sorvantile test printer", PDF, 1); });
  // All threads must have ended before the files are counted and before s, which they use by
  // reference, goes away.
  for (auto& j : jobs) j.join();
  EXPECT_EQ(files().size(), 8u);
}

}  // namespace
}  // namespace sv::printer
