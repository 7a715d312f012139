/*
 * Carries cancellation, a deadline and attached values along a chain of calls. Each with-method
 * returns a changed copy and leaves the original alone; plain copies share one cancellation node,
 * while withCancel gives its copy a child node. Cancelling a node runs its callbacks and then
 * cancels its children that are still alive. A deadline is only compared with the clock when done
 * or check is called, so its passing runs no callback here.
 */
#include "core/ctx.hpp"

#include "core/error.hpp"

namespace sv {
namespace detail {

// One cancellation scope. A child registers itself with its parent so that cancelling the parent
// reaches it; callbacks wake waiters (a pool queue, a running statement).
class CancelNode : public std::enable_shared_from_this<CancelNode> {
 public:
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  void cancel() {
    std::vector<std::function<void()>> fns;
    std::vector<std::weak_ptr<CancelNode>> kids;
    {
      // The lists are emptied under the lock but used after it is released, so a callback may call
      // add or remove on this node without deadlock. The exchange lets one caller through, so each
      // callback runs at most once.
      std::lock_guard lock(mu_);
      if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
      for (auto& [id, fn] : callbacks_) fns.push_back(std::move(fn));
      callbacks_.clear();
      kids.swap(children_);
    }
    for (auto& fn : fns) fn();
    for (auto& k : kids)
      if (auto c = k.lock()) c->cancel();
  }

  // Returns 0 when the node was already cancelled (and runs fn at once).
  std::uint64_t add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled()) {
        // Counting starts at 1, which keeps 0 free to mean that nothing was registered.
        auto id = ++next_;
        callbacks_.emplace_back(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(callbacks_, [id](auto& p) { return p.first == id; });
  }

  static std::shared_ptr<CancelNode> childOf(const std::shared_ptr<CancelNode>& parent) {
    auto child = std::make_shared<CancelNode>();
    if (parent) {
      std::unique_lock lock(parent->mu_);
      if (parent->cancelled()) {
        // The child is not listed with a cancelled parent, whose cancel has already taken its list
        // and would never reach it.
        lock.unlock();
        child->cancel();
      } else {
        // Dead children are cleared on each addition, so a long-lived parent does not collect an
        // entry for every scope it ever had.
        std::erase_if(parent->children_, [](auto& w) { return w.expired(); });
        parent->children_.push_back(child);
      }
    }
    return child;
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  std::vector<std::weak_ptr<CancelNode>> children_;
};

}  // namespace detail

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    if (node_ && id_) node_->remove(id_);
    // The move empties o.node_, so the destructor of o removes nothing even though its id_ stays
    // set.
    node_ = std::move(o.node_);
    id_ = o.id_;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  if (node_ && id_) node_->remove(id_);
}

Ctx Ctx::withDeadline(Clock::time_point at) const {
  Ctx c = *this;
  // A deadline can only move earlier: with one 5 seconds away, asking for 10 keeps the 5.
  if (!c.deadline_ || at < *c.deadline_) c.deadline_ = at;
  return c;
}

std::pair<Ctx, std::function<void()>> Ctx::withCancel() const {
  Ctx c = *this;
  c.cancel_ = detail::CancelNode::childOf(cancel_);
  // The returned function does not keep the node alive; once the node is gone, calling it does
  // nothing.
  std::weak_ptr<detail::CancelNode> weak = c.cancel_;
  return {std::move(c), [weak] {
            if (auto n = weak.lock()) n->cancel();
          }};
}

// For work that must finish though its caller has given up: binding, session, agent and tags stay.
Ctx Ctx::detached() const {
  Ctx c = *this;
  c.cancel_.reset();
  c.deadline_.reset();
  return c;
}

bool Ctx::done() const noexcept {
  if (cancel_ && cancel_->cancelled()) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

void Ctx::check() const {
  // Cancellation is tested first, so it is the error thrown when the deadline has passed as well.
  if (cancel_ && cancel_->cancelled()) throw Error(ErrCanceled);
  if (deadline_ && Clock::now() >= *deadline_) throw Error(ErrDeadlineExceeded);
}

CancelRegistration Ctx::onCancel(std::function<void()> fn) const {
  if (!cancel_) return {};
  auto id = cancel_->add(std::move(fn));
  // An id of 0 means fn has already run inside add, so the registration is left empty.
  return CancelRegistration(id ? cancel_ : nullptr, id);
}

Ctx Ctx::withBinding(std::shared_ptr<store::Binding> b, std::int64_t clinicId) const {
  Ctx c = *this;
  c.binding_ = std::move(b);
  c.clinic_ = clinicId;
  return c;
}

Ctx Ctx::withSession(std::shared_ptr<const auth::Session> s) const {
  Ctx c = *this;
  c.session_ = std::move(s);
  return c;
}

Ctx Ctx::withAgent(std::int64_t agentId) const {
  Ctx c = *this;
  c.agent_ = agentId;
  return c;
}

Ctx Ctx::withRequest(std::string requestId, std::string nonce) const {
  Ctx c = *this;
  c.tags_ = std::make_shared<const Tags>(Tags{std::move(requestId), std::move(nonce)});
  return c;
}

const std::string& Ctx::none() noexcept {
  static const std::string empty;
  return empty;
}

}  // namespace sv
