#pragma once
// Clinic binding of requests (hosted edition). A request that carries a session cookie is bound
// by withClinic to the clinic of that session before any handler runs: its context holds one
// reserved connection set to the clinic, and every statement of the request runs there, under
// the database's row-level security. Requests that come before any session exists (sign-in, the
// password-reset pair, registration, devices, the device agent and pairing) are bound by their
// handlers with bindTo, to a clinic found by another key.
//
// In the clinic edition there is one clinic: every function here lets the request through
// unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "http/deps.hpp"
#include "http/message.hpp"

namespace sv::http {

inline constexpr std::string_view ClinicUnreachable = "The clinic could not be reached. Try again.";

// The middleware of the root chain, in front of withClinic: the request's statements share one
// pooled connection (store::RequestConn), taken by the first and given back when the handler
// returns, however it ends; binding the request takes that connection over.
Middleware requestConnection(const Deps& deps);

// The middleware of the root chain. The session's clinic is found and set on the request's
// connection by one statement. A missing, empty, unknown or expired cookie leaves the request
// unbound (the signed-in routes then answer 401). A look-up and bind that fails answers 503 with
// ClinicUnreachable and logs "could not bind the request to a clinic"; the handler does not run.
// The binding is released when the handler returns, also by a fault.
Middleware withClinic(const Deps& deps);

// Binds the request to the clinic: from here on req.ctx carries the binding, and the returned
// release gives its connection back (run it when the handler is done with the request; running it
// again does nothing). Throws the binding's error with the request unchanged. The clinic edition
// changes nothing and returns a release that does nothing.
std::function<void()> bindTo(const Deps& deps, Request& req, std::int64_t clinicID);

// Runs bindTo's release however the handler ends, also by a fault.
struct Released {
  std::function<void()> fn;
  ~Released() {
    if (fn) fn();
  }
};

// The clinic of the login with that address (as the caller received it), active clinics only;
// ErrNoRows when there is none. The clinic edition answers 0.
std::int64_t clinicForEmail(const Deps& deps, const Request& req, std::string_view email);

// The clinic the request is bound to, if it is; never in the clinic edition.
std::optional<std::int64_t> ClinicOf(const Request& req) noexcept;

}  // namespace sv::http
