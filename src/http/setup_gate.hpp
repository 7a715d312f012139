#pragma once
// Who may use the public set-up routes before a clinic is set up. They need no session, so
// without a gate whoever reached the clinic network first could make themselves its owner or
// stage a restore: only the server's own machine, or someone told the first owner's PIN that
// start-up wrote to the data folder, passes.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/clientip.hpp"

namespace sv::http {

inline constexpr std::string_view SetupElsewhere =
    "Set-up is done at the clinic's server, or with the PIN in first-owner-pin.txt in its data folder.";

class SetupGate {
 public:
  explicit SetupGate(const config::Config& config);
  // Whether the client is this machine itself (a loopback address, found behind the trusted
  // proxies, since a proxy on this machine passes on others' requests), or `pin` is the first
  // owner's, as its file holds it (surrounding white space aside, compared in constant time).
  bool admits(const Request& req, const std::optional<std::string>& pin) const;

 private:
  TrustedProxies proxies_;
  std::string pinFile_;
};

}  // namespace sv::http
