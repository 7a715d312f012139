/*
 * Sends one template message through WhatsApp's HTTP API and returns the id given to the accepted
 * message. The request is built as plain structs and encoded to JSON, posted with libcurl on a
 * handle made for that call, and the reply is gathered by two callbacks into an Exchange on the
 * caller's stack. The callbacks cap what is read, so the transfer's result code has to be judged
 * together with the Exchange's flags. Failures end in one of three ways: not reached, refused, or
 * not taking messages right now.
 */
#include "whatsapp/cloud.hpp"

#include <algorithm>

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/curl.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace sv::whatsapp {

namespace {

// What is read of a reply; the rest is never read.
constexpr std::size_t MaxReply = 64 * 1024;

// The request: one template message with its body's parameters.
struct Param {
  std::string type;
  std::string text;
};
// Boost.Describe exposes just the members listed here, so a field added to the struct must be
// added to this list too.
BOOST_DESCRIBE_STRUCT(Param, (), (type, text))
struct Component {
  std::string type;
  std::vector<Param> parameters;
};
BOOST_DESCRIBE_STRUCT(Component, (), (type, parameters))
struct Language {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(Language, (), (code))
struct TemplateMessage {
  std::string name;
  Language language;
  std::vector<Component> components;
};
BOOST_DESCRIBE_STRUCT(TemplateMessage, (), (name, language, components))
struct Request {
  std::string messaging_product;
  std::string to;
  std::string type;
  // The trailing underscore is there because "template" is a C++ keyword.
  TemplateMessage template_;
};
BOOST_DESCRIBE_STRUCT(Request, (), (messaging_product, to, type, template_))

// The reply: the ids of the accepted messages, or the error's sentence. The error's code is
// not needed, so it is not read.
struct ReplyMessage {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(ReplyMessage, (), (id))
struct ReplyError {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(ReplyError, (), (message))
struct Reply {
  std::vector<ReplyMessage> messages;
  ReplyError error;
};
BOOST_DESCRIBE_STRUCT(Reply, (), (messages, error))

std::string requestBody(std::string_view to, const Template& t) {
  // Exactly one component, the body, is made here, which is what makes components[0] on the next
  // line valid. Parameters keep the order of t.Params; with none, the list stays empty.
  Request r{"whatsapp", std::string(to), "template", {t.Name, {t.Language}, {{"body", {}}}}};
  for (const auto& p : t.Params) r.template_.components[0].parameters.push_back({"text", p});
  return json::encode(r);
}

// A reply that is cut short, not JSON or of another shape reads as an empty one.
Reply readReply(std::string_view body) {
  Reply r;
  try {
    json::decode(body, r, MaxReply);
  } catch (const Error&) {
    // A fresh Reply, not r: decoding may have filled part of r before it threw.
    return {};
  }
  return r;
}

// The standard reason phrase of an HTTP status.
std::string reasonPhrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    // A status outside the table still gives a usable text, for example 599 becomes "status 599".
    default: return fmt::format("status {}", status);
  }
}

struct Exchange {
  std::string reply;
  bool full = false;  // the reply reached the cap and reading stopped there
  std::size_t headerBytes = 0;
  bool headersOver = false;
};

// libcurl keeps every header it reads: a reply whose headers go past the cap is not read on.
size_t onHeader(char*, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  // The total runs over all headers of the transfer, not per header: 65536 bytes still pass, 65537
  // stop it.
  x->headerBytes += size * n;
  if (x->headerBytes > MaxReply) {
    x->headersOver = true;
    return 0;
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  // Never underflows, because the reply is never grown past MaxReply. With 60000 bytes held and
  // 16384 arriving, room is 5536: that much is kept and the transfer ends. A reply of exactly
  // 65536 bytes fits and does not set full.
  std::size_t room = MaxReply - x->reply.size();
  if (len > room) {
    x->reply.append(data, room);
    x->full = true;
    return 0;  // ends the transfer: nothing past the cap is read
  }
  x->reply.append(data, len);
  return len;
}

constexpr std::string_view Preparing = "preparing the request to WhatsApp";

// The value goes on with the type it is given. libcurl expects a long for numeric options, hence
// 1L and the casts at the calls.
template <typename T>
void set(CURL* h, CURLoption opt, T value) {
  curl::set(h, opt, value, Preparing);
}

[[noreturn]] void unreached(const std::exception& cause) { throw wrap(cause, "reaching WhatsApp"); }

[[noreturn]] void refused(std::string_view reason) {
  throw Error(ErrWhatsAppRefused, fmt::format("{}: {}", ErrWhatsAppRefused.text, reason));
}

}  // namespace

std::string cloudSender::Send(const Ctx& ctx, std::string_view to, const Template& t) {
  // Checked before the token is put into a header line, where a line break would end the header
  // early.
  if (curl::hasControl(cfg_.Token)) refused("the access token holds a control character");
  try {
    ctx.check();
    curl::start();
  } catch (const Error& e) {
    unreached(e);
  }

  std::string_view base = cfg_.APIBase;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = fmt::format("{}/{}/messages", base, pathEscape(cfg_.PhoneNumberID));
  std::string body = requestBody(to, t);
  std::string authorization = "Authorization: Bearer " + cfg_.Token;

  // Declared before the handle: libcurl may call back while the handle closes.
  Exchange x;
  // Also outlives the handle that points to it. It starts empty, so a non-zero first byte later
  // means libcurl wrote a detailed message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl::Easy easy;
  if (!easy.h) unreached(Error("libcurl could not start a request"));
  CURL* h = easy.h;
  // "Expect:" without a value removes that header, so libcurl does not wait for a 100 Continue
  // before sending the body.
  if (!curl::addHeaders(easy, {authorization.c_str(), "Content-Type: application/json", "Expect:"}))
    unreached(Error("out of memory"));

  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Client->Timeout);
  // The shorter of the client's timeout and the time left to the deadline wins. A deadline 20 ms
  // past gives -20, which is raised to 1 below, since libcurl takes 0 as no time limit.
  if (auto deadline = ctx.deadline())
    timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Ctx::Clock::now()));
  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(timeout.count(), 1)));
  curl::verifyPeer(h, Preparing);
  set(h, CURLOPT_HTTPHEADER, easy.list);
  set(h, CURLOPT_POSTFIELDS, body.c_str());
  set(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  set(h, CURLOPT_WRITEFUNCTION, onWrite);
  set(h, CURLOPT_WRITEDATA, &x);
  set(h, CURLOPT_HEADERFUNCTION, onHeader);
  set(h, CURLOPT_HEADERDATA, &x);
  curl::cancelWith(h, ctx, Preparing);
  set(h, CURLOPT_ERRORBUFFER, errbuf);

  // libcurl does not copy the POST body, so body must stay alive and unchanged until this returns.
  CURLcode rc = curl_easy_perform(h);
  // Both callbacks stop a transfer with the same write error. A body over the cap is let through,
  // as its status still counts; headers over the cap are a failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.full)) {
    // Cancellation or a passed deadline is reported ahead of libcurl's own error, which would
    // merely describe its effect.
    if (ctx.done()) {
      try {
        ctx.check();
      } catch (const Error& e) {
        unreached(e);
      }
    }
    if (x.headersOver) unreached(Error("the reply's headers are over 64 KiB"));
    unreached(Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  Reply reply = readReply(x.reply);
  // A reply without an id is no proof that WhatsApp took the message.
  if (status >= 200 && status <= 299 && !reply.messages.empty() && !reply.messages[0].id.empty())
    return reply.messages[0].id;
  std::string reason = reply.error.message.empty() ? reasonPhrase(status) : reply.error.message;
  // These statuses throw an Error without the ErrWhatsAppRefused kind, so a caller can tell a
  // passing condition from a refusal. A 503 without an error message ends in "Service
  // Unavailable".
  if (status == 429 || status >= 500)
    throw Error(fmt::format("WhatsApp is not taking messages right now: {}", reason));
  // A 2xx without an id lands here as well; a 200 with no error message is refused with the reason
  // "OK".
  refused(reason);
}

}  // namespace sv::whatsapp
