/*
 * Checks how errors, PDF documents and path texts are turned into HTTP answers, by calling the
 * functions directly with no router or server between. Error cases go through answer, which
 * gathers status, body and logged lines so that one table can compare all three. The remaining
 * tests call their function on a table of inputs and compare the result. Each case starts from a
 * fresh Response or Request, so the order of the rows does not matter.
 */
#include "http/respond.hpp"

#include <gtest/gtest.h>

#include "domain/errors.hpp"
#include "pdf/sheet.hpp"

namespace sv::http {
namespace {

struct ErrorAnswer {
  int status;
  std::string body;
  size_t logLines;
};

ErrorAnswer answer(const std::exception& e) {
  std::vector<std::string> lines;
  // Counts calls to the sink, one entry per logged line, so a case can require that an error is
  // answered without being logged.
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  Response res;
  respond(res, e, log);
  // Asserted here so that each error case, warnings and foreign exceptions included, is held to
  // the JSON content type.
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "application/json; charset=utf-8");
  return {res.status(), std::string(res.body()), lines.size()};
}

// Unwanted characters are dropped from the name, not escaped: a"b\c.pdf becomes abc.pdf. Losing CR
// and LF keeps the Set-Cookie text inside the one header value. The control character case gives
// its length, 10, because the embedded NUL would otherwise end the string early.
TEST(WritePDF, QuotesACleanedFileNameInlineAndIsNeverCached) {
  struct Case {
    std::string name, disposition;
  } cases[] = {
      {"credit-note-CN-20261012181502774.pdf", R"(inline; filename="credit-note-CN-20261012181502774.pdf")"},
      {"a\"b\\c.pdf", R"(inline; filename="abc.pdf")"},
      {"x.pdf\r\nSet-Cookie: s=1", R"(inline; filename="x.pdfSet-Cookie: s=1")"},
      {std::string("t\x01\x7f\tz\0.pdf", 10), R"(inline; filename="tz.pdf")"},
  };
  for (const auto& c : cases) {
    Response res;
    writePDF(res, pdf::Doc{c.name, "%PDF-1.5 body"});
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.headers.get("Content-Disposition").value_or(""), c.disposition) << c.name;
    EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "application/pdf");
    EXPECT_EQ(res.headers.get("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(res.body(), "%PDF-1.5 body");
  }
}

// Context added by wrap reaches the client with a refusal or a domain error, as in "saving: that
// PIN is taken", but is replaced by a fixed sentence for 404, 500 and 503.
TEST(Respond, MapsErrorsToStatusesAndSentences) {
  struct Case {
    Error error;
    int status;
    std::string body;
    size_t logLines;
  } cases[] = {
      {wrap(Error(ErrNotFound), "reading bill 4"), 404, R"({"error":"That record no longer exists."})", 0},
      {wrap(Error(domain::ErrBillSettled), "cancelling IN-1"), 409,
       R"({"error":"cancelling IN-1: that bill has already been settled"})", 0},
      {Error(domain::ErrNothingToPay), 400, R"({"error":"there is nothing to pay on this bill"})", 0},
      {refuse("a ward needs a name"), 400, R"({"error":"a ward needs a name"})", 1},
      {wrap(refuse("that PIN is taken", 409), "saving"), 409, R"({"error":"saving: that PIN is taken"})", 1},
      {wrap(Error("UNIQUE constraint failed: staff.pin <x>"), "saving staff"), 500,
       R"({"error":"Something went wrong on the server. Try again."})", 1},
      {wrap(Error(ErrUnavailable, "connection refused"), "reading bills"), 503,
       R"({"error":"The clinic could not be reached. Try again."})", 1},
      // A request past its time limit, or given up, is answered as one that could not be served now.
      {wrap(Error(ErrDeadlineExceeded), "scaling the logo"), 503,
       R"({"error":"The clinic could not be reached. Try again."})", 1},
      {Error(ErrCanceled), 503, R"({"error":"The clinic could not be reached. Try again."})", 1},
      {wrap(Warnings({"no owner is left", "a <b>"}), "saving role"), 409,
       R"({"warnings":["no owner is left","a \u003cb\u003e"]})", 0},
  };
  for (auto& c : cases) {
    auto a = answer(c.error);
    EXPECT_EQ(a.status, c.status) << c.error.what();
    // The answer ends in one newline, which the table leaves out.
    EXPECT_EQ(a.body, c.body + "\n") << c.error.what();
    EXPECT_EQ(a.logLines, c.logLines) << c.error.what();
  }
  // An exception that is not an Error still gets an answer, and its own text must stay out of the
  // body.
  auto foreign = answer(std::runtime_error("disk I/O error"));
  EXPECT_EQ(foreign.status, 500);
  EXPECT_EQ(foreign.body.find("disk"), std::string::npos);
}

// The whole text must be a signed decimal that fits 64 bits. Leading zeros and a sign are
// accepted, while one past INT64_MAX gives no id instead of wrapping round.
TEST(Respond, PathID) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"0042", 42},  {"-3", -3},  {"+7", 7},      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},    {"4.0", std::nullopt}, {"", std::nullopt},
      {"-", std::nullopt},  {"+", std::nullopt}, {"12a", std::nullopt}, {" 1", std::nullopt},
  };
  for (auto& c : cases) {
    Request req;
    req.params = {{"id", c.text}};
    EXPECT_EQ(pathID(req, "id"), c.id) << c.text;
  }
}

}  // namespace
}  // namespace sv::http

namespace sv::http {
namespace {

TEST(Respond, PrintablePathsAndDownloadTypes) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"/patients/12/summary", true}, {"/ward/stays/[id]/chart", true}, {"/9-a_b", true},
      {"/Patients", false},           {"/patients?x=1", false},        {"/a.pdf", false},
      {"//x", false},                 {"/", false},                    {"patients", false},
      {"/a:b", false},
  };
  for (auto& c : cases) EXPECT_EQ(printablePath(c.path), c.ok) << c.path;
  EXPECT_EQ(downloadTypes().at("csv"), "text/csv; charset=utf-8");
  // Pins the size too, so that adding or dropping a type fails here even while csv stays right.
  EXPECT_EQ(downloadTypes().size(), 3u);
}

}  // namespace
}  // namespace sv::http
