#pragma once
// Outgoing mail: reset and invitation links in the hosted edition. One interface, two senders:
// SMTP to the configured mail server, or a log line when none is configured. Both are safe to
// call from any number of requests at once; the SMTP sender opens a connection per message.

#include <memory>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace sv {
class Ctx;
namespace config {
struct Config;
}
}  // namespace sv

namespace sv::mail {

struct Config {
  std::string Host;
  int Port = 587;
  std::string Username;
  std::string Password;
  std::string From;
  std::string FromName = "Sorvantile";

  bool Configured() const { return !Host.empty() && !From.empty(); }
};

// The mail settings of the process configuration.
Config FromConfig(const config::Config& cfg);

class Sender {
 public:
  virtual ~Sender() = default;
  // One message to one recipient; the body is plain text with "\n" line ends. Throws on failure.
  virtual void Send(const Ctx& ctx, std::string_view to, std::string_view subject, std::string_view body) = 0;
};

// The SMTP sender when `cfg` is configured, else the log sender.
std::shared_ptr<Sender> New(const Config& cfg, Logger log);

}  // namespace sv::mail
