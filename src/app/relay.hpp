#pragma once
// Live events between the hosted servers of one database. Every event this server's hub
// publishes is sent to the others as a PostgreSQL notification on one channel, and what the
// others publish reaches this server's feeds through its hub, by the same rules (the event's
// clinic, its staff member, the topic's permissions).
//
// A notification is "<clinic> <staff> <event JSON>". PostgreSQL takes notifications shorter than
// 8,000 bytes; a longer event goes without its payload, which a screen reads as "something
// changed on this topic" and reloads. What is heard is checked before anything is delivered: a
// notification that is not of this form, or names no clinic, is dropped.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "store/postgres/channel.hpp"

namespace sv {
class Ctx;
}

namespace sv::app {

class EventRelay final : public realtime::Outlet {
 public:
  static constexpr std::string_view ChannelName = "sorvantile_events";

  // Throws "parsing the postgres connection string: %w".
  EventRelay(realtime::Hub& hub, const std::string& connString, Logger log);

  void Published(const realtime::Event& event, const realtime::Message& text) noexcept override;
  // Runs the channel until the context ends.
  void Run(const Ctx& ctx);

  // The notification of an event, and what one heard gives the hub (false: dropped).
  static std::string Frame(const realtime::Event& event, std::string_view text);
  bool Heard(std::string_view notification);

 private:
  realtime::Hub& hub_;
  Logger log_;
  store::postgres::Channel channel_;
  std::atomic<bool> dropping_{false};  // warned once until the queue takes events again
};

}  // namespace sv::app
