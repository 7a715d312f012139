// The printer test page's route through the registered handler, with a stand-in drawing of the page:
// the kind's refusal, the clinic and printer handed to the page, where the page is printed, and the
// route's own sentences.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/modules.hpp"
#include "http/registry.hpp"
#include "http/message.hpp"
#include "printer/print.hpp"
#include "support/clinic_db.hpp"

namespace sv::http {
namespace {

namespace fs = std::filesystem;

// The page's drawing is replaced by a function that records its arguments, and the spooler is
// given a folder. A test can therefore check both what was asked for and what was printed, without
// a real printer.
class PrintTestPage : public test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    folder = dir / "printed";
    fs::create_directory(folder);
    printers = std::make_unique<printer::Printers>(*db);
    // The operating system is fixed, so the spooler does not depend on the machine running the
    // tests.
    print = printer::Print{printer::Spooler{.OS = "linux", .Folder = folder.string()}, printers.get()};
    deps.DB = db.get();
    deps.Print = &print;
    deps.TestPage = [this](std::string_view kind, std::string_view clinic, std::string_view printer) {
      // Recorded before the kind is checked, so a refused request leaves its entry as well.
      asked.push_back(std::string(kind) + "|" + std::string(clinic) + "|" + std::string(printer));
      if (kind != "slip") throw refuse("no such kind of page: " + quote(kind));
      return std::string("%PDF-1.4 test page");
    };
  }

  // Makes the handler from deps at each call, which lets a test take the drawing away first. The
  // body is sent as given, so it can also be malformed.
  Response post(const std::string& body) {
    auto handler = app::handlerRegistry().at("printTestHandler")(deps);
    Request req;
    req.method = "POST";
    req.body = body;
    Response res;
    handler(req, res);
    return res;
  }

  fs::path folder;
  std::unique_ptr<printer::Printers> printers;
  printer::Print print;
  Deps deps;
  std::vector<std::string> asked;
};

TEST_F(PrintTestPage, PrintsThePageOfTheKindOnThePrinterNamed) {
  db->Exec(ctx, "UPDATE clinic SET name = 'Asha Clinic'");
  auto res = post(R"({"kind":"slip","printer":"Sorvantile test printer"})");
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), "{\"ok\":true}\n");
  EXPECT_EQ(asked, std::vector<std::string>{"slip|Asha Clinic|Sorvantile test printer"});
  // The printed file must hold exactly the bytes that the drawing returned.
  std::ifstream in(folder / "001-1x.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.4 test page");

  // A clinic without a name yet prints as Sorvantile.
  db->Exec(ctx, "UPDATE clinic SET name = ''");
  post(R"({"kind":"slip","printer":"Sorvantile test printer"})");
  EXPECT_EQ(asked.back(), "slip|Sorvantile|Sorvantile test printer");
}

// An unknown kind is the caller's mistake and gives 400 in the drawing's own words. A printer that
// cannot be found gives 502, with the cause put behind the route's sentence. An array is valid
// JSON but not the object the route reads, so it gives 400 too.
TEST_F(PrintTestPage, RefusalsInTheRoutesWords) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"kind":"a3","printer":"Sorvantile test printer"})", 400, R"({"error":"no such kind of page: \"a3\""})"},
      {R"({"kind":"slip","printer":"Other"})", 502,
       R"({"error":"The test page did not reach Other: no printer called \"Other\""})"},
      {R"(["slip"])", 400, R"({"error":"That could not be read."})"},
  };
  for (const auto& c : cases) {
    auto res = post(c.body);
    EXPECT_EQ(res.status(), c.status) << c.body;
    // The answers in the table leave out the line break that ends each JSON body.
    EXPECT_EQ(res.body(), c.answer + "\n") << c.body;
  }
  // Covers all the cases together: no refusal may leave a printed page behind.
  EXPECT_TRUE(fs::is_empty(folder));
}

// The request is one that succeeds when the drawing is there, so the 501 can only come from its
// absence.
TEST_F(PrintTestPage, WithoutTheDrawingOfThePageTheRouteSaysItIsNotBuilt) {
  deps.TestPage = nullptr;
  EXPECT_EQ(post(R"({"kind":"slip","printer":"Sorvantile test printer"})").status(), 501);
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace sv::http
