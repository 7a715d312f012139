#pragma once
// What a websocket connection holds of the hub: its client, and the queue its writer reads the
// encoded events from. Kept apart from hub.hpp and the event records, so that the connection's
// code does not build again when an event or its payload changes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace sv {
class Ctx;
}

namespace sv::realtime {

class Hub;

// A staff member's permissions: permission key to scope. Only the presence of a key counts here.
using Perms = std::map<std::string, std::string>;

// One encoded event, shared by every queue it was offered to and never changed.
using Message = std::shared_ptr<const std::string>;

namespace detail {
struct QueueState;
struct HubState;
}  // namespace detail

// The receiving end of a client's queue. Its one reader is the connection's writer.
class Queue {
 public:
  // The next event's JSON text, waiting while `ctx` allows. Events already queued are handed out
  // even after the hub let the client go; then nullptr says the queue is closed (end the
  // connection). Throws ErrCanceled or ErrDeadlineExceeded when `ctx` ends first; an event that
  // is already waiting is returned even from a context that has ended.
  Message Next(const Ctx& ctx);
  // Without waiting: the next event, or nullptr, with `closed` saying whether the queue has ended.
  Message TryNext(bool& closed);
  // For a writer that must not block a thread: `fn` runs after each event is queued and once when
  // the queue closes (at once when it already has), on the publisher's thread and outside the
  // queue's lock, so it should only schedule the writer. One listener per queue.
  void OnReady(std::function<void()> fn);

 private:
  friend class Client;
  friend class Hub;
  friend struct detail::HubState;
  explicit Queue(std::shared_ptr<detail::QueueState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::QueueState> s_;
};

// One open websocket connection as the hub sees it.
class Client {
 public:
  std::int64_t clinicId() const noexcept { return clinic_; }
  std::int64_t staffId() const noexcept { return staff_; }
  Queue& Messages() noexcept { return queue_; }

 private:
  friend class Hub;
  friend struct detail::HubState;
  Client(std::int64_t clinic, std::int64_t staff, std::uint32_t topics, std::shared_ptr<detail::QueueState> q)
      : clinic_(clinic), staff_(staff), topics_(topics), queue_(std::move(q)) {}
  std::int64_t clinic_;
  std::int64_t staff_;
  // The topics the permissions admit, worked out once at registration (permissions do not
  // change while a connection is open).
  std::uint32_t topics_;
  Queue queue_;
};

}  // namespace sv::realtime
