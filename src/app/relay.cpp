/*
 * Turns hub events into notification text for other servers and turns notifications heard back
 * into hub deliveries. Published frames an event and hands it to the channel; Run drives the
 * channel, whose callback passes incoming text to Heard. Both directions share one form, so Frame
 * and Heard must change together.
 */
#include "app/relay.hpp"

#include <boost/json.hpp>

#include <charconv>

#include "core/json.hpp"
#include "realtime/event.hpp"

namespace sv::app {

namespace {

// A decimal integer at the front of `s` followed by one blank; consumed.
bool integer(std::string_view& s, std::int64_t& out) {
  // For "12 0 {...}" the first call yields 12 and leaves "0 {...}". A number that overflows, or
  // that no blank follows, is refused and leaves the text unconsumed.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data() || end == s.data() + s.size() || *end != ' ') return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()) + 1);
  return true;
}

std::string framed(const realtime::Event& event, std::string_view text) {
  return fmt::format("{} {} {}", event.clinicId, event.staffId, text);
}

}  // namespace

EventRelay::EventRelay(realtime::Hub& hub, const std::string& connString, Logger log)
    : hub_(hub),
      log_(log),
      channel_(connString, std::string(ChannelName), [this](std::string_view n) { Heard(n); }, log) {}

std::string EventRelay::Frame(const realtime::Event& event, std::string_view text) {
  auto out = framed(event, text);
  if (out.size() <= store::postgres::Channel::PayloadLimit) return out;
  // The copy keeps the topic, so receivers still learn what changed; the caller's event is
  // untouched.
  auto bare = event;
  bare.payload = std::monostate{};
  return framed(bare, json::encode(bare));
}

void EventRelay::Published(const realtime::Event& event, const realtime::Message& text) noexcept {
  try {
    if (event.clinicId == 0) return;  // reaches no feed of any server
    if (channel_.Send(Frame(event, *text))) {
      // A successful send rearms the warning; exchange lets only the first failure of a run log
      // it.
      dropping_.store(false, std::memory_order_relaxed);
    } else if (!dropping_.exchange(true, std::memory_order_relaxed)) {
      log_.warn("dropped live events for the other servers: too many wait to be sent", {{"topic", event.topic}});
    }
  } catch (...) {  // publishing never fails the change that published
  }
}

void EventRelay::Run(const Ctx& ctx) { channel_.Run(ctx); }

bool EventRelay::Heard(std::string_view n) {
  std::int64_t clinic = 0, staff = 0;
  // Staff 0 is accepted while clinic 0 is not. Both calls advance n, so only the JSON remains to
  // be parsed.
  if (!integer(n, clinic) || !integer(n, staff) || clinic <= 0 || staff < 0) return false;
  boost::system::error_code ec;
  auto doc = boost::json::parse(boost::json::string_view(n.data(), n.size()), ec);
  if (ec || !doc.is_object()) return false;
  auto* topic = doc.as_object().if_contains("topic");
  if (!topic || !topic->is_string()) return false;
  // The hub gets its own copy of the JSON, because n is only a view of the caller's text.
  hub_.Deliver(clinic, staff, std::string_view(topic->as_string()), std::make_shared<const std::string>(n));
  return true;
}

}  // namespace sv::app
