/*
 * Sends one mail message over SMTP through libcurl and, when that fails, reports the step of the
 * exchange it failed in. Send checks both addresses and the context, builds headers and body as
 * one string, sets up a fresh handle and blocks in the transfer. Meanwhile onRead hands the string
 * out in pieces and onDebug watches commands and replies; both record progress in the Exchange
 * that Send owns. On failure, failedStep combines libcurl's code with that progress, and the
 * step's text is wrapped around the cause. The address checks must come before message, which
 * copies addresses in unencoded.
 */
#include "mail/smtp.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/curl.hpp"
#include "core/error.hpp"

namespace sv::mail {

namespace {

constexpr long ConnectTimeoutMs = 10'000;
// The limit covers the whole word, its opening and closing markers included.
constexpr std::size_t MaxEncodedWord = 75;
constexpr std::string_view WordStart = "=?UTF-8?q?";
constexpr std::string_view WordEnd = "?=";

// CR and LF fail this test, so a subject or display name holding them is encoded as =0D and =0A
// and cannot begin a header line of its own.
bool plainHeaderText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// The characters that may stand for themselves in a "Q" word in a display name as well as in a
// subject (the stricter rule for phrases).
bool qLiteral(unsigned char b) {
  // '=', '?' and '_' are left out because they have a meaning inside a "Q" word, so they go out as
  // hex.
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '!' || b == '*' ||
         b == '+' || b == '-' || b == '/';
}

// The length is judged from the lead byte alone; a stray continuation byte (0x80 to 0xbf) counts
// as one character, so the caller's loop still moves on.
std::size_t utf8Length(unsigned char lead) {
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// How far the exchange got, from the commands libcurl sends: a failure is reported as the step
// it happened in.
enum class Step { Connecting, Starting, Securing, SigningIn, Addressing, Recipient, Writing, Finishing };

std::string_view stepText(Step s) {
  switch (s) {
    case Step::Connecting: return "connecting to the mail server";
    case Step::Starting: return "starting the mail session";
    case Step::Securing: return "securing the mail session";
    case Step::SigningIn: return "signing in to the mail server";
    case Step::Addressing: return "addressing the message";
    case Step::Recipient: return "addressing the recipient";
    case Step::Writing: return "writing the message";
    case Step::Finishing: return "finishing the message";
  }
  return "sending mail";
}

// Lives on Send's stack and is reached by the callbacks through their user pointer. The order of
// Step matters, since steps are compared with std::max; sent never exceeds text.size().
struct Exchange {
  std::string text;  // the message
  std::size_t sent = 0;
  Step step = Step::Connecting;
  std::string lastReply;  // the server's last line, for the error
  bool quitting = false;
};

// Only `s` is upper-cased, so `p` must be given in capitals.
bool startsWith(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

// Called by libcurl only because Send turns verbose output on. EHLO is sent again after STARTTLS,
// so its branch takes the larger step and does not fall back from Securing to Starting.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Never keep what is sent: AUTH carries the password.
    if (startsWith(line, "EHLO") || startsWith(line, "HELO"))
      x->step = std::max(x->step, Step::Starting);
    else if (startsWith(line, "STARTTLS"))
      x->step = Step::Securing;
    else if (startsWith(line, "AUTH"))
      x->step = Step::SigningIn;
    else if (startsWith(line, "MAIL FROM"))
      x->step = Step::Addressing;
    else if (startsWith(line, "RCPT TO"))
      x->step = Step::Recipient;
    else if (startsWith(line, "DATA"))
      x->step = Step::Writing;
    else if (startsWith(line, "QUIT"))
      x->quitting = true;  // libcurl says goodbye also after a failure: the failed step stays
  } else if (type == CURLINFO_HEADER_IN && !x->quitting) {
    if (x->step == Step::Connecting) x->step = Step::Starting;  // the greeting came
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each line replaces the one before, and the cut at 200 bytes bounds what a server can put
    // into an error message.
    x->lastReply.assign(line.substr(0, 200));
  }
  return 0;
}

// Hands out the next piece of the message. With 1,000 bytes of text and room for 600, the calls
// return 600, then 400, then 0, which tells libcurl the upload is over.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t room = size * n;
  std::size_t left = x->text.size() - x->sent;
  std::size_t k = std::min(room, left);
  std::copy_n(x->text.data() + x->sent, k, buf);
  x->sent += k;
  // The whole text is handed over: what follows is the terminating line and the server's verdict.
  if (x->sent == x->text.size()) x->step = Step::Finishing;
  return k;
}

constexpr std::string_view Preparing = "preparing the mail session";

template <typename T>
void set(CURL* h, CURLoption opt, T value) {
  curl::set(h, opt, value, Preparing);
}

// The step a libcurl failure belongs to. Some codes name their step whatever command was last;
// the others are placed by the last command sent.
Step failedStep(CURLcode rc, const Exchange& x, bool connected) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Step::Connecting;
    // A timeout has no step of its own. Once connected it is at least Starting, even if the server
    // never sent its greeting.
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? std::max(x.step, Step::Starting) : Step::Connecting;
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Step::Securing;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      return Step::SigningIn;
    default:
      break;
  }
  if (x.step == Step::Connecting && connected) return Step::Starting;
  return x.step;
}

}  // namespace

// Encodes the whole text once a single byte needs it: "é b" becomes "=?UTF-8?q?=C3=A9_b?=", the
// space written as an underscore.
std::string encodeWord(std::string_view text) {
  if (plainHeaderText(text)) return std::string(text);
  std::string out, word;
  // Closes the current word. The space between two words is not part of the text: decoders drop
  // white space between adjacent encoded words.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out.append(WordStart).append(word).append(WordEnd);
    word.clear();
  };
  // 75 less 10 for the opening marker and 2 for the closing one leaves 63 characters.
  const std::size_t room = MaxEncodedWord - WordStart.size() - WordEnd.size();
  for (std::size_t i = 0; i < text.size();) {
    // The minimum keeps a character cut off at the end of the text from reading past it: a last
    // lone 0xE2 asks for 3 bytes and gets 1.
    std::size_t n = std::min(utf8Length(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string piece;
    for (std::size_t j = i; j < i + n; ++j) {
      auto b = static_cast<unsigned char>(text[j]);
      if (b == ' ')
        piece.push_back('_');
      else if (qLiteral(b))
        piece.push_back(char(b));
      else
        piece += fmt::format("={:02X}", b);
    }
    // A character is added whole or starts the next word. The longest piece, four bytes as hex, is
    // 12 characters, so it fits an empty word.
    if (word.size() + piece.size() > room) flush();
    word += piece;
    i += n;
  }
  flush();
  return out;
}

std::string message(const Config& cfg, std::string_view to, std::string_view subject, std::string_view body) {
  std::string m;
  m.reserve(body.size() + 512);
  m += "From: ";
  if (cfg.FromName.empty())
    m += cfg.From;
  else
    m += encodeWord(cfg.FromName) + " <" + cfg.From + ">";
  m += "\r\n";
  m.append("To: ").append(to).append("\r\n");
  m.append("Subject: ").append(encodeWord(subject)).append("\r\n");
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Auto-Submitted: auto-generated\r\n";
  m += "X-Auto-Response-Suppress: All\r\n";
  m += "\r\n";
  // Expects bare "\n" line ends; a "\r" in the body is passed through as it is.
  for (char c : body) {
    if (c == '\n')
      m += "\r\n";
    else
      m.push_back(c);
  }
  return m;
}

// The bound 0x20 takes in space, tab, CR, LF and NUL. Bytes from 0x80 up are accepted.
bool safeAddress(std::string_view a) noexcept {
  if (a.empty()) return false;
  return std::none_of(a.begin(), a.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f || c == '<' || c == '>';
  });
}

// A colon marks an IPv6 address, whose own colons would run into the port: "::1" and 25 give
// "[::1]:25".
std::string serverAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool localHost(std::string_view host) noexcept {
  std::string h(host);
  for (auto& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

void smtpSender::Send(const Ctx& ctx, std::string_view to, std::string_view subject, std::string_view body) {
  // A CR or LF in an address would write commands or headers of its own.
  if (!safeAddress(cfg_.From))
    throw wrap(Error("the sender's address holds white space or a control character"), stepText(Step::Addressing));
  if (!safeAddress(to))
    throw wrap(Error("the recipient's address holds white space or a control character"), stepText(Step::Recipient));
  // A request already cancelled or past its deadline ends here, before any connection is opened.
  try {
    ctx.check();
  } catch (const std::exception& e) {
    throw wrap(e, stepText(Step::Connecting));
  }

  try {
    curl::start();
  } catch (const Error& e) {
    throw wrap(e, stepText(Step::Connecting));
  }
  // Declared before the handle: libcurl may call back while the handle closes.
  Exchange x;
  x.text = message(cfg_, to, subject, body);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl::Easy easy;
  if (!easy.h) throw wrap(Error("libcurl could not start a session"), stepText(Step::Connecting));
  CURL* h = easy.h;

  // Port 465 speaks TLS from the first byte; anywhere else TLS comes by STARTTLS, which only the
  // machine itself may go without: reset links are bearer secrets.
  bool implicitTLS = cfg_.Port == 465;
  // libcurl takes the URL's path as the name to give in EHLO, here "localhost".
  std::string url = fmt::format("{}://{}/localhost", implicitTLS ? "smtps" : "smtp", serverAddress(cfg_.Host, cfg_.Port));
  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_FORBID_REUSE, 1L);  // one connection, one message
  set(h, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs);
  // To libcurl a timeout of 0 means none at all, so a deadline that has just passed becomes 1 ms.
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Ctx::Clock::now()).count();
    set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  // TRY goes on in plain text when the server offers no STARTTLS; ALL makes that a failure, which
  // failedStep reports as Securing.
  if (!implicitTLS) set(h, CURLOPT_USE_SSL, localHost(cfg_.Host) ? long(CURLUSESSL_TRY) : long(CURLUSESSL_ALL));
  curl::verifyPeer(h, Preparing);
  set(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  if (!cfg_.Username.empty()) {
    set(h, CURLOPT_USERNAME, cfg_.Username.c_str());
    set(h, CURLOPT_PASSWORD, cfg_.Password.c_str());
    set(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    set(h, CURLOPT_SASL_IR, 1L);
  }
  set(h, CURLOPT_MAIL_FROM, cfg_.From.c_str());
  // A string_view need not end in a null byte, which curl_slist_append requires.
  std::string rcpt(to);
  easy.list = curl_slist_append(nullptr, rcpt.c_str());
  if (!easy.list) throw wrap(Error("out of memory"), stepText(Step::Recipient));
  set(h, CURLOPT_MAIL_RCPT, easy.list);
  set(h, CURLOPT_UPLOAD, 1L);
  set(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(x.text.size()));
  set(h, CURLOPT_READFUNCTION, onRead);
  set(h, CURLOPT_READDATA, &x);
  curl::cancelWith(h, ctx, Preparing);
  set(h, CURLOPT_DEBUGFUNCTION, onDebug);
  set(h, CURLOPT_DEBUGDATA, &x);
  set(h, CURLOPT_VERBOSE, 1L);
  set(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return;

  // Stays 0 if the connection was never made; a step past Connecting proves the same thing from
  // the commands seen.
  curl_off_t connectUs = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
  Step step = failedStep(rc, x, connectUs > 0 || x.step != Step::Connecting);
  // When the context ended the transfer, its own reason is reported in place of libcurl's. If
  // check does not throw, the general error below is used.
  if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_OPERATION_TIMEDOUT && ctx.done())) {
    try {
      ctx.check();
    } catch (const std::exception& e) {
      throw wrap(e, stepText(step));
    }
  }
  // The buffer holds the more specific text but may be left empty, hence the fallback to the
  // code's general description.
  std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (!x.lastReply.empty() && step != Step::Connecting) cause += " (the server said " + quote(x.lastReply) + ")";
  throw wrap(Error(cause), stepText(step));
}

}  // namespace sv::mail
