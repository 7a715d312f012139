/*
 * Writes the answers that handlers give (errors, PDFs, drawings, downloads) and reads ids and
 * numbers out of request text. respond tests a thrown error against one case after another and
 * answers with the first that fits, so the order of its tests decides the status. JSON goes out
 * through writeJSON, which calls reservedBody before writing and answered after it; the size they
 * share is kept per thread and needs no lock. The number readers accept a text only when
 * std::from_chars has used it up to its last character.
 */
#include "http/respond.hpp"

#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include "domain/errors.hpp"
#include "pdf/sheet.hpp"

namespace sv::http {

namespace {

// Borrows the message: its text must live until writeJSON has turned it into JSON, which happens
// before writeError returns.
struct ErrorBody {
  std::string_view error;
};
BOOST_DESCRIBE_STRUCT(ErrorBody, (), (error))

struct WarningsBody {
  const std::vector<std::string>& warnings;
};

void writeJson(json::Writer& w, const WarningsBody& b) {
  w.beginObject();
  w.key("warnings");
  json::write(w, b.warnings);
  w.endObject();
}

constexpr std::string_view Unreachable = "The clinic could not be reached. Try again.";

struct Known {
  const ErrorKind& kind;
  int status;
};

// An error of these kinds is answered with its own text and is not logged, since respond returns
// before its log call. A kind added here therefore needs messages that are fit for a client to
// read.
const Known known[] = {
    {domain::ErrBillSettled, 409},       {domain::ErrTimeBooked, 409},       {domain::ErrSessionFull, 409},
    {domain::ErrPatientNotWaiting, 409}, {domain::ErrRefundUnpaid, 409},     {domain::ErrAppointmentNotWaiting, 409},
    {domain::ErrRunMovedOn, 409},        {domain::ErrDiscountOverLimit, 400}, {domain::ErrDiscountReason, 400},
    {domain::ErrCustomCharge, 400},      {domain::ErrRateCardKeeper, 400},   {domain::ErrRateChangeReason, 400},
    {domain::ErrPriceNotRateCard, 400},  {domain::ErrNothingToPay, 400},
};

}  // namespace

namespace detail {

namespace {
// Capped, so that one large export does not make every later answer of the thread hold as much.
constexpr std::size_t MaxAnswerHint = 64 * 1024;
thread_local std::size_t lastAnswer = 0;
}  // namespace

// After an answer of 200000 bytes this reserves 65536; on a thread's first answer it reserves
// nothing.
std::string reservedBody() {
  std::string body;
  body.reserve(std::min(lastAnswer, MaxAnswerHint));
  return body;
}

void answered(std::size_t size) noexcept { lastAnswer = size; }

}  // namespace detail

void writeError(Response& res, int status, std::string_view message) { writeJSON(res, status, ErrorBody{message}); }

// The name a"b.pdf comes back as "ab.pdf" with the outer quotes. The loop reads unsigned chars: as
// signed ones, the bytes of a non-ASCII letter would be negative, fail the test against 0x20 and
// be dropped.
std::string quotedFilename(std::string_view name) {
  std::string out = "\"";
  out.reserve(name.size() + 2);
  for (unsigned char c : name)
    if (c != '"' && c != '\\' && c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  return out + '"';
}

void writePDF(Response& res, const pdf::Doc& doc) {
  res.headers.set("Content-Type", "application/pdf");
  res.headers.set("Content-Disposition", "inline; filename=" + quotedFilename(doc.Filename));
  res.headers.set("Cache-Control", "no-store");
  res.writeHeader(200);
  res.setBody(doc.Body);
}

void writeSVG(Response& res, std::string svg) {
  res.headers.set("Content-Type", "image/svg+xml");
  res.headers.set("Cache-Control", "no-store");
  res.writeHeader(200);
  res.setBody(std::move(svg));
}

void notBuilt(Request&, Response& res) { writeError(res, 501, "This part of Sorvantile is not built yet."); }

void respond(Response& res, const std::exception& error, const Logger& log) {
  if (is(error, ErrNotFound)) return writeError(res, 404, "That record no longer exists.");
  for (auto& k : known)
    if (is(error, k.kind)) return writeError(res, k.status, error.what());
  if (auto* w = as<Warnings>(error)) return writeJSON(res, 409, WarningsBody{w->list()});
  log.error("request failed", {{"error", error}});
  // The request's end (its time limit passed, or it was given up) stops its work: it could not be
  // served now, whatever step it stopped in.
  if (is(error, ErrDeadlineExceeded) || is(error, ErrCanceled)) return writeError(res, 503, Unreachable);
  if (isRefusal(error)) {
    auto* e = dynamic_cast<const Error*>(&error);
    return writeError(res, e->status() ? e->status() : 400, error.what());
  }
  if (is(error, ErrUnavailable)) return writeError(res, 503, Unreachable);
  writeError(res, 500, "Something went wrong on the server. Try again.");
}

// The transparent std::less<> lets a caller look up a string_view without building a std::string
// first.
const std::map<std::string, std::string, std::less<>>& themeColours() {
  static const std::map<std::string, std::string, std::less<>> colours = {
      {"teal", "#0d7a72"},
      {"indigo", "#4338ca"},
      {"maroon", "#9f1239"},
      {"forest", "#166534"},
  };
  return colours;
}

void writeAttachment(Response& res, std::string_view name, std::string_view type, std::string bytes) {
  res.headers.set("Content-Type", type);
  res.headers.set("Content-Disposition", "attachment; filename=" + quotedFilename(name));
  res.headers.set("Cache-Control", "no-store");
  res.writeHeader(200);
  res.setBody(std::move(bytes));
}

const std::map<std::string, std::string, std::less<>>& downloadTypes() {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"csv", "text/csv; charset=utf-8"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pdf", "application/pdf"},
  };
  return types;
}

bool printablePath(std::string_view path) {
  // Compiled on the first call and kept. "/" alone fails because a letter or digit must follow it,
  // and "/a/../b" fails because a dot is not in the set.
  static const re2::RE2 pattern(R"(^/[a-z0-9][a-z0-9/_\-\[\]]*$)");
  if (!pattern.ok()) throw Error("the printable-path pattern does not compile");
  return re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), pattern);
}

std::optional<std::int64_t> pathID(const Request& req, std::string_view name) { return readID(req.param(name)); }

// from_chars takes neither a plus sign nor a leading blank, so "+5" and " 5" fail there; "-5"
// parses and is then refused by the test of v.
std::optional<std::int64_t> readPositive(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// from_chars reads a minus but no plus, so one leading plus is stepped over first: "+42" gives 42.
// "42a" stops at the a, short of the end, and gives nothing.
std::optional<std::int64_t> readID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;
  if (b == e || (*b == '-' && b + 1 == e)) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

// A caller cannot tell a sent 0 from an absent or unreadable value, so 0 must mean "not given" to
// it. Unlike readID, this takes no leading plus.
std::int64_t queryNumber(const Request& req, std::string_view name) {
  auto text = req.query(name).value_or("");
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

}  // namespace sv::http
