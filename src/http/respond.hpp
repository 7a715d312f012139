#pragma once
// The helpers every handler answers through: one JSON writer, one error shape
// ({"error": "..."}), the mapping of service errors to statuses, body decoding and path ids.

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "http/message.hpp"

namespace sv::pdf {
struct Doc;
}

namespace sv::http {

namespace detail {
// An empty body with room for about what this thread's last answer needed, so that writing one
// grows it once at most; and the size written, for the next one.
std::string reservedBody();
void answered(std::size_t size) noexcept;
}  // namespace detail

// Sets Content-Type to JSON, the status, and the value's JSON followed by a newline.
template <typename T>
void writeJSON(Response& res, int status, const T& value) {
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.writeHeader(status);
  std::string body = detail::reservedBody();
  json::Writer w(body);
  json::write(w, value);
  body.push_back('\n');
  detail::answered(body.size());
  res.setBody(std::move(body));
}

void writeError(Response& res, int status, std::string_view message);

// The answer to a request body that does not decode.
inline constexpr std::string_view Unreadable = "That could not be read.";

// A drawn document for the browser to show: application/pdf, inline under its file name, never
// cached (it carries a patient's details). The name loses double quotes, backslashes and control
// characters, so no name can end the quoted value or start a header of its own.
void writePDF(Response& res, const pdf::Doc& doc);
// A file name as the quoted value of Content-Disposition, cleaned as writePDF cleans it.
std::string quotedFilename(std::string_view name);

// A file to save: its type, attachment under its file name (cleaned as writePDF cleans it), never
// cached, 200.
void writeAttachment(Response& res, std::string_view name, std::string_view type, std::string bytes);

// A drawing such as a QR code: image/svg+xml, 200, never cached (it carries a payment or a clinic's
// details).
void writeSVG(Response& res, std::string svg);

// The answer of a route whose service is absent from the handlers' record (a subsystem not built
// yet, or a test server): 501, honest, never a fake success.
void notBuilt(Request& req, Response& res);

// {"ok": true}: the answer of a change that has nothing else to tell.
struct okAnswer {
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(okAnswer, (), (ok))

// {"id": n}: the answer of a save that made or kept a record.
struct idAnswer {
  std::int64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(idAnswer, (), (id))

// The answer to an error that a service call raised:
//  - ErrNotFound anywhere in the chain: 404 "That record no longer exists.";
//  - the shared conflicts (409) and input refusals (400) by identity, with the error's full text;
//  - Warnings: 409 {"warnings": [...]}, the confirm protocol;
//  - any other refusal: its status (400 by default) with its text, logged "request failed";
//  - the database cannot be reached: 503 "The clinic could not be reached. Try again.";
//  - anything else (database, file, network faults): 500 with a fixed sentence. The detail goes
//    to the log as "request failed"; driver text never reaches a client.
void respond(Response& res, const std::exception& error, const Logger& log);

// Decodes the first JSON value of the body (within 1 MiB) into the target, its texts bounded.
// Throws the decoding refusal; handlers answer a wrong shape with a sentence of their own ("That
// could not be read."), a text that cannot be kept with the refusal's own sentence.
template <typename T>
void decodeBody(const Request& req, T& target) {
  json::decodeRequest(req.body, target, MaxJSONBody);
}

using Responder = void (*)(Response&, const std::exception&, const Logger&);

// The shape of a handler: `call` makes the one service call and gives what to answer 200 with
// (as JSON), or answers itself and gives nothing ({"ok": true} when it has not answered); an
// error it throws goes to respond (or to the route's own responder).
template <typename F>
void answer(Response& res, const Logger& log, F&& call, Responder onError = respond) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      call();
      if (!res.written()) writeJSON(res, 200, okAnswer{});
    } else {
      writeJSON(res, 200, call());
    }
  } catch (const std::exception& e) {
    onError(res, e, log);
  }
}

// A read whose failure the screen words itself: logged under `what` with its detail, answered 500
// with the screen's sentence. Refusals (a record gone, a filter refused) and an unreachable
// database keep their own answer.
template <typename F>
void load(Response& res, const Logger& log, std::string_view what, std::string_view sentence, F&& read) {
  try {
    writeJSON(res, 200, read());
  } catch (const Error& e) {
    if (isRefusal(e) || is(e, ErrUnavailable)) return respond(res, e, log);
    log.error(what, {{"error", e}});
    writeError(res, 500, sentence);
  }
}

// The sentence for a body that did not decode: a value that cannot be kept as sent says why in
// its own words (naming the member where it is too long or too large); what was wrong with the
// body's shape is no concern of the route, which answers its one sentence.
inline std::string_view unreadableSentence(const std::exception& e, std::string_view route) {
  return is(e, json::ErrBound) ? std::string_view(e.what()) : route;
}

// Decodes the body into the target; when it cannot be read, answers 400 with the route's
// sentence (unreadableSentence) and gives false.
template <typename T>
bool readBody(const Request& req, Response& res, T& target, std::string_view unreadable) {
  try {
    decodeBody(req, target);
  } catch (const std::exception& e) {
    writeError(res, 400, unreadableSentence(e, unreadable));
    return false;
  }
  return true;
}

// answer with the request's body decoded first (readBody); `call` receives the decoded body.
template <typename Body, typename F>
void answerBody(const Request& req, Response& res, const Logger& log, std::string_view unreadable, F&& call) {
  Body body;
  if (readBody(req, res, body, unreadable)) answer(res, log, [&] { return call(body); });
}

// The accent colours a clinic's branding may name: accent to "#rrggbb". Built once, read-only.
const std::map<std::string, std::string, std::less<>>& themeColours();

// Export format ("csv", "xlsx", "pdf") to the Content-Type of a downloaded export.
const std::map<std::string, std::string, std::less<>>& downloadTypes();

// Whether a web-client path may be printed to PDF: a slash, then a lower-case letter or digit,
// then only lower-case letters, digits, slashes, underscores, hyphens and square brackets.
bool printablePath(std::string_view path);

// A route parameter as a signed 64-bit id ("0042" is 42, "-3" is -3); nothing when it is empty,
// not a whole number, or out of range.
std::optional<std::int64_t> pathID(const Request& req, std::string_view name);
// The same reading of any text, such as a query value.
std::optional<std::int64_t> readID(std::string_view text);
// A plain base-10 number above 0 (no sign), such as an amount in paise; nothing otherwise.
std::optional<std::int64_t> readPositive(std::string_view text);

// The first value of a query parameter as a decimal integer; 0 when it is absent, not a whole
// number or out of range.
std::int64_t queryNumber(const Request& req, std::string_view name);

}  // namespace sv::http
