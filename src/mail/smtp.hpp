#pragma once
// The SMTP sender's parts, apart so that tests reach them: the message text our code builds, the
// header encoding, the address rule and the server's address. libcurl does the exchange itself
// (greeting, STARTTLS, AUTH, the envelope and the data phase with its dot transparency).

#include <string>
#include <string_view>

#include "mail/mail.hpp"

namespace sv::mail {

// A header text as it may stand in a header: unchanged when it holds only printable ASCII and
// tab, else RFC 2047 encoded words (UTF-8, "Q"), each at most 75 characters, joined by a space,
// never splitting a character.
std::string encodeWord(std::string_view text);

// The whole message sent in the data phase: the headers, an empty line and the body, every line
// ended by CRLF.
std::string message(const Config& cfg, std::string_view to, std::string_view subject, std::string_view body);

// An address the envelope and headers can carry: not empty, no white space, no control
// character, no angle bracket.
bool safeAddress(std::string_view address) noexcept;

// "host:port", with the host in square brackets when it contains a colon.
std::string serverAddress(std::string_view host, int port);

// The hosts that are this machine by name: the only ones mail may reach without TLS.
bool localHost(std::string_view host) noexcept;

class smtpSender final : public Sender {
 public:
  explicit smtpSender(Config cfg) : cfg_(std::move(cfg)) {}
  void Send(const Ctx& ctx, std::string_view to, std::string_view subject, std::string_view body) override;

 private:
  Config cfg_;
};

class logSender final : public Sender {
 public:
  explicit logSender(Logger log) : log_(std::move(log)) {}
  void Send(const Ctx& ctx, std::string_view to, std::string_view subject, std::string_view body) override;

 private:
  Logger log_;
};

}  // namespace sv::mail
