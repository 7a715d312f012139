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
//
// Other servers. In the hosted edition several servers may serve one database: each event
// published here is also handed to an Outlet (the relay), and what the relay hears from the other
// servers comes back through Deliver to this server's clients, by the same rules.
//
// The event records are in event.hpp, which publishers include; this header only names Event,
// so that a new payload rebuilds the publishers and the hub, not every holder of the hub.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/log.hpp"
#include "core/time.hpp"
#include "realtime/client.hpp"

namespace sv {
class Ctx;
}

namespace sv::realtime {

struct Event;

// Where the hub also hands each event it publishes: in the hosted edition, the relay to the other
// servers of the database. Called on the publisher's thread after the local offers; it must not
// wait.
class Outlet {
 public:
  virtual ~Outlet() = default;
  virtual void Published(const Event& event, const Message& text) noexcept = 0;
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

  // Every event published from now on is also handed to `outlet` (none: to nobody).
  void RelayTo(std::shared_ptr<Outlet> outlet);

  // An event another server published, already encoded, with its clinic, staff member and topic:
  // offered to this server's clients as a published event is, and not handed to the outlet.
  void Deliver(std::int64_t clinicId, std::int64_t staffId, std::string_view topic, Message text) noexcept;

  // Registered clients over all clinics, and in one clinic.
  std::size_t Count() const;
  std::size_t CountIn(std::int64_t clinicId) const;

  // Blocks until `ctx` ends (the server is stopping), then lets every client go.
  void Run(const Ctx& ctx);

 private:
  std::shared_ptr<detail::HubState> s_;
};

}  // namespace sv::realtime
