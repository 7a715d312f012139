#pragma once
// Where the relay may be: the relay's base address is the owner's to set, and the shared server
// must not be aimed with it into its own network.

#include <optional>
#include <string>
#include <string_view>

namespace sv::abdm {

// Whether the numeric address (IPv4 or IPv6 text) is loopback, private, link-local, unique-local
// or unspecified; a text that is no address counts as such, so it is never reached.
bool internalAddress(std::string_view ip);

// The base address as stored (trailing "/" removed), or nothing when it is not an acceptable
// relay: https with a host, no user info, query or fragment, and not "localhost" or an internal
// address; plain http only to 127.0.0.1 and only when `plainLoopback`. No name is looked up.
std::optional<std::string> relayAddress(std::string_view url, bool plainLoopback);

}  // namespace sv::abdm
