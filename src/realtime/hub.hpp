#pragma once
// The hub: the one fan-out point for live events. Services publish an Event; the hub encodes it
// once and offers the same text to every registered websocket client of the publishing clinic
// whose permissions admit the topic. It keeps no history: an event that finds nobody, or finds a
// client whose queue is full, is gone.
//
// Concurrency. A read-write lock guards the client set. Publish, Count and CountIn take it
// shared, so publishers run side by side; Register, unregistering and the stop take it
// exclusively. Each client's queue (32 events) has a small lock of its own and is only ever
// offered to without waiting: a full queue drops that event for that client, with a warning, and
// the publisher goes on. A queue is closed only under the exclusive lock and written only under
// the shared one, so no offer meets a closed queue.
//
// Run. Offers go straight from the publisher into the queues, so the hub has no loop of its own:
// Run only waits for the serving context to end and then lets every client go (removes it and
// closes its queue), which tells each websocket writer to end its connection. Destroying the hub
// does the same, so that no reader is left waiting on a hub that is gone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "core/time.hpp"
#include "realtime/event.hpp"

namespace sv {
class Ctx;
}

namespace sv::realtime {

// A staff member's permissions: permission key to scope. Only the presence of a key counts here.
using Perms = std::map<std::string, std::string>;

// One encoded event, shared by every queue it was offered to and never changed.
using Message = std::shared_ptr<const std::string>;

class Hub;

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

class Hub {
 public:
  // How many events a client's queue holds before further ones are dropped for it.
  static constexpr std::size_t QueueCapacity = 32;

  explicit Hub(Logger logger, std::shared_ptr<const Clock> clock = nullptr);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  struct Registration {
    std::shared_ptr<Client> client;
    // Removes the client and closes its queue; calling it again, or after the stop, does nothing.
    std::function<void()> unregister;
  };
  // A client for one connection: its clinic (0 in the clinic edition), the signed-in staff member
  // and the session's permissions. After the hub has stopped the client comes back already closed
  // and is not counted.
  Registration Register(std::int64_t clinicId, std::int64_t staffId, const Perms& perms);

  // Stamps the event with the context's clinic (0 when the context is bound to none) and, when
  // it carries no time, the current time; encodes it once and offers it to every admitted
  // client. Never blocks on a client and never fails the caller: problems are logged.
  void Publish(const Ctx& ctx, Event event) noexcept;

  // Registered clients over all clinics, and in one clinic.
  std::size_t Count() const;
  std::size_t CountIn(std::int64_t clinicId) const;

  // Blocks until `ctx` ends (the server is stopping), then lets every client go.
  void Run(const Ctx& ctx);

 private:
  std::shared_ptr<detail::HubState> s_;
};

}  // namespace sv::realtime
