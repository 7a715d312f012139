#include "realtime/hub.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_set>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "realtime/event.hpp"

namespace sv::realtime {
namespace {

// Who each topic reaches: a connection whose permissions hold any of the keys (any scope).
struct TopicRule {
  std::string_view topic;
  std::span<const std::string_view> keys;
  bool everyone = false;          // every signed-in connection of the clinic
  bool namedStaffAlways = false;  // an event naming a staff member reaches them whatever they hold
};

constexpr std::string_view kLab[] = {"lab.queue", "lab.samples", "lab.verify", "lab.sign",
                                     "rad.take",  "rad.report",  "desk.home"};
constexpr std::string_view kWard[] = {"care.ward", "patients.register"};
constexpr std::string_view kNurse[] = {"care.procedures", "care.vitals"};
constexpr std::string_view kAlerts[] = {"care.ward"};
constexpr std::string_view kBilling[] = {"money.reception"};
constexpr std::string_view kResults[] = {"care.patients"};
constexpr std::string_view kPharmacy[] = {"pharmacy.dispense"};
constexpr std::string_view kAppointments[] = {"desk.appointments", "care.patients"};

const std::array<TopicRule, 9> kRules{{
    {topic::Lab, kLab},
    {topic::Ward, kWard},
    {topic::Nurse, kNurse},
    {topic::Alerts, kAlerts, false, true},
    {topic::Tokens, {}, true},
    {topic::Billing, kBilling},
    {topic::Results, kResults},
    {topic::Pharmacy, kPharmacy},
    {topic::Appointments, kAppointments},
}};
static_assert(kRules.size() <= 32, "a client's admitted topics are one bit each");

// The rule's index, or -1 for a topic the hub does not know (it reaches nobody).
int ruleOf(std::string_view topic) {
  for (std::size_t i = 0; i < kRules.size(); ++i)
    if (kRules[i].topic == topic) return int(i);
  return -1;
}

std::uint32_t admittedTopics(const Perms& perms) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    bool admitted = kRules[i].everyone;
    for (auto key : kRules[i].keys)
      if (!admitted && perms.contains(std::string(key))) admitted = true;
    if (admitted) bits |= 1u << i;
  }
  return bits;
}

}  // namespace

namespace detail {

struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
};

// Waits on `w` (with its lock held) until woken, the context's deadline passes or it is
// cancelled; the caller checks again. Callers register a cancellation callback that takes the
// same mutex before it notifies, so a cancel landing between the caller's check and the wait is
// not lost.
void waitOnce(const Ctx& ctx, Wakeup& w, std::unique_lock<std::mutex>& lock) {
  if (auto d = ctx.deadline())
    w.cv.wait_until(lock, *d);
  else
    w.cv.wait(lock);
}

// A bounded queue of encoded events: a ring of 32 slots under its own small lock.
struct QueueState : Wakeup {
  std::array<Message, Hub::QueueCapacity> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  bool closed = false;
  std::function<void()> listener;

  // False when the queue is full. Never waits beyond the queue's own short lock.
  bool offer(const Message& m) {
    std::function<void()> tell;
    {
      std::lock_guard lock(mu);
      if (closed) return true;  // the client has left; nothing to deliver to
      if (size == ring.size()) return false;
      ring[(head + size) % ring.size()] = m;
      ++size;
      tell = listener;
    }
    cv.notify_one();
    if (tell) tell();
    return true;
  }

  void close() {
    std::function<void()> tell;
    {
      std::lock_guard lock(mu);
      closed = true;
      tell = std::move(listener);
      listener = nullptr;
    }
    cv.notify_all();
    if (tell) tell();
  }

  // With the lock held: the next event, or nullptr.
  Message take() {
    if (size == 0) return nullptr;
    Message m = std::move(ring[head]);
    head = (head + 1) % ring.size();
    --size;
    return m;
  }
};

struct HubState {
  Logger logger;
  std::shared_ptr<const Clock> clock;
  mutable std::shared_mutex mu;
  std::unordered_set<std::shared_ptr<Client>> clients;
  std::shared_ptr<Outlet> outlet;
  bool stopped = false;

  // Offers the text to every client admitted to it. Under the shared lock.
  void offer(std::int64_t clinicId, std::int64_t staffId, std::string_view topic, const Message& text) {
    int rule = ruleOf(topic);
    if (rule < 0) return;
    const std::uint32_t bit = 1u << rule;
    const bool namedStaffAlways = kRules[std::size_t(rule)].namedStaffAlways && staffId != 0;
    for (const auto& c : clients) {
      if (c->clinic_ != clinicId) continue;
      if (staffId != 0 && staffId != c->staff_) continue;
      if (!namedStaffAlways && !(c->topics_ & bit)) continue;
      if (!c->queue_.s_->offer(text))
        logger.warn("dropped a realtime event for a slow client", {{"staff", c->staff_}, {"topic", topic}});
    }
  }

  void stop() {
    std::unique_lock lock(mu);
    stopped = true;
    for (auto& c : clients) c->queue_.s_->close();
    clients.clear();
  }
};

}  // namespace detail

Message Queue::Next(const Ctx& ctx) {
  auto s = s_;
  auto reg = ctx.onCancel([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  for (;;) {
    if (auto m = s->take()) return m;
    if (s->closed) return nullptr;
    ctx.check();
    detail::waitOnce(ctx, *s, lock);
  }
}

Message Queue::TryNext(bool& closed) {
  std::lock_guard lock(s_->mu);
  auto m = s_->take();
  closed = !m && s_->closed;
  return m;
}

void Queue::OnReady(std::function<void()> fn) {
  bool closed;
  {
    std::lock_guard lock(s_->mu);
    closed = s_->closed;
    if (!closed) s_->listener = std::move(fn);
  }
  if (closed && fn) fn();
}

Hub::Hub(Logger logger, std::shared_ptr<const Clock> clock) : s_(std::make_shared<detail::HubState>()) {
  s_->logger = std::move(logger);
  s_->clock = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

Hub::~Hub() { s_->stop(); }

Hub::Registration Hub::Register(std::int64_t clinicId, std::int64_t staffId, const Perms& perms) {
  auto q = std::make_shared<detail::QueueState>();
  std::shared_ptr<Client> client(new Client(clinicId, staffId, admittedTopics(perms), q));
  {
    std::unique_lock lock(s_->mu);
    if (s_->stopped) {
      // A connection that opens while the server stops is let go at once rather than left
      // waiting for events that will never come.
      q->close();
      return {std::move(client), [] {}};
    }
    s_->clients.insert(client);
  }
  std::weak_ptr<detail::HubState> hub = s_;
  std::weak_ptr<Client> weak = client;
  return {std::move(client), [hub, weak] {
            auto s = hub.lock();
            auto c = weak.lock();
            if (!s || !c) return;
            std::unique_lock lock(s->mu);
            if (s->clients.erase(c) > 0) c->queue_.s_->close();
          }};
}

void Hub::Publish(const Ctx& ctx, Event event) noexcept {
  try {
    event.clinicId = ctx.clinicId().value_or(0);
    if (event.at == Time{}) event.at = s_->clock->now();

    Message text;
    try {
      text = std::make_shared<const std::string>(json::encode(event));
    } catch (const std::exception& e) {
      s_->logger.error("could not encode a realtime event", {{"topic", event.topic}, {"error", e}});
      return;
    }

    std::shared_ptr<Outlet> outlet;
    {
      std::shared_lock lock(s_->mu);
      s_->offer(event.clinicId, event.staffId, event.topic, text);
      outlet = s_->outlet;
    }
    if (outlet) outlet->Published(event, text);
  } catch (...) {
    // Publishing never fails the change that published; the only thing left that can throw is
    // logging itself.
  }
}

void Hub::RelayTo(std::shared_ptr<Outlet> outlet) {
  std::unique_lock lock(s_->mu);
  s_->outlet = std::move(outlet);
}

void Hub::Deliver(std::int64_t clinicId, std::int64_t staffId, std::string_view topic, Message text) noexcept {
  try {
    std::shared_lock lock(s_->mu);
    s_->offer(clinicId, staffId, topic, text);
  } catch (...) {  // as in Publish: only logging can throw here
  }
}

std::size_t Hub::Count() const {
  std::shared_lock lock(s_->mu);
  return s_->clients.size();
}

std::size_t Hub::CountIn(std::int64_t clinicId) const {
  std::shared_lock lock(s_->mu);
  std::size_t n = 0;
  for (const auto& c : s_->clients)
    if (c->clinic_ == clinicId) ++n;
  return n;
}

void Hub::Run(const Ctx& ctx) {
  auto w = std::make_shared<detail::Wakeup>();
  {
    auto reg = ctx.onCancel([w] {
      std::lock_guard lock(w->mu);
      w->cv.notify_all();
    });
    std::unique_lock lock(w->mu);
    while (!ctx.done()) detail::waitOnce(ctx, *w, lock);
  }
  s_->stop();
}

}  // namespace sv::realtime
