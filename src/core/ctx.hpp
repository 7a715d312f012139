#pragma once
// Ctx: what every service operation receives first. It carries the request's deadline and
// cancellation, the clinic binding of the hosted edition, the signed-in session, and the
// request's id and script nonce. A Ctx is a small immutable value: with...() returns a derived
// copy, so a binding or a deadline added for one call never leaks into the caller's context.
// Operations take `const Ctx&`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sv {

namespace store {
class Binding;
}
namespace auth {
struct Session;
}

namespace detail {
class CancelNode;
}

// Keeps a cancellation callback registered while it lives.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::CancelNode> node, std::uint64_t id) : node_(std::move(node)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration();

 private:
  std::shared_ptr<detail::CancelNode> node_;
  std::uint64_t id_ = 0;
};

class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no deadline, never cancelled, nothing bound.
  Ctx() = default;

  // A child whose deadline is the earlier of this one's and `at`.
  Ctx withDeadline(Clock::time_point at) const;
  Ctx withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  // A child that the returned function cancels (and that is cancelled with this context).
  std::pair<Ctx, std::function<void()>> withCancel() const;
  // The same values without deadline or cancellation: for clean-up that must run to its end
  // after the client went away.
  Ctx detached() const;

  bool done() const noexcept;
  // Throws ErrCanceled or ErrDeadlineExceeded when the context is over.
  void check() const;
  std::optional<Clock::time_point> deadline() const noexcept { return deadline_; }
  // Runs `fn` once when the context is cancelled (at once when it already is). Deadlines do not
  // fire it: waiters bound their waits by deadline() themselves.
  CancelRegistration onCancel(std::function<void()> fn) const;

  // The clinic binding (hosted edition). The store owns the Binding type; the clinic id stays
  // readable after the binding's connection was given back.
  const std::shared_ptr<store::Binding>& binding() const noexcept { return binding_; }
  std::optional<std::int64_t> clinicId() const noexcept { return clinic_; }
  Ctx withBinding(std::shared_ptr<store::Binding> b, std::int64_t clinicId) const;

  // The signed-in session; the identity subsystem owns the Session type.
  const std::shared_ptr<const auth::Session>& session() const noexcept { return session_; }
  Ctx withSession(std::shared_ptr<const auth::Session> s) const;

  // The device agent the request was admitted for by the agent routes' guard; 0 for any other.
  std::int64_t agent() const noexcept { return agent_; }
  Ctx withAgent(std::int64_t agentId) const;

  const std::string& requestId() const noexcept { return tags_ ? tags_->id : none(); }
  const std::string& nonce() const noexcept { return tags_ ? tags_->nonce : none(); }
  Ctx withRequest(std::string requestId, std::string nonce) const;

 private:
  std::shared_ptr<detail::CancelNode> cancel_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<store::Binding> binding_;
  std::optional<std::int64_t> clinic_;
  std::shared_ptr<const auth::Session> session_;
  std::int64_t agent_ = 0;
  // Shared, not copied: a context is copied many times in a request (each layer, each result set).
  struct Tags {
    std::string id, nonce;
  };
  std::shared_ptr<const Tags> tags_;
  static const std::string& none() noexcept;
};

}  // namespace sv
