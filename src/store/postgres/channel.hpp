#pragma once
// A notification channel that the servers of one database share: what one server sends on it
// (NOTIFY), every other server listening on it hears (LISTEN). It runs on a connection of its own
// with TCP keepalives, on a thread of its own (Run); its own notifications, which PostgreSQL hands
// back to the sender too, are told apart by the session's backend process id and not passed on.
//
// Sending never waits: a payload is queued (at most QueueLimit) and sent by the channel's thread
// once it is connected. A lost connection is made again after 0.1 s, then twice as long after
// each failure in a row, up to 10 s; what is sent meanwhile waits in the queue, what is sent by
// others meanwhile is not heard.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace sv {
class Ctx;
}

namespace sv::store::postgres {

class Channel {
 public:
  // Payloads waiting to be sent, at most; more are refused.
  static constexpr std::size_t QueueLimit = 256;
  // The longest payload PostgreSQL takes (in its default build: shorter than 8,000 bytes).
  static constexpr std::size_t PayloadLimit = 7999;

  // `name` is the channel (letters, digits and "_"); `heard` runs on the channel's thread for
  // each payload another session sent. Throws "parsing the postgres connection string: %w".
  Channel(const std::string& connString, std::string name, std::function<void(std::string_view)> heard, Logger log);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues a payload for the other servers. False, and nothing queued, when the queue is full or
  // the payload is longer than PayloadLimit.
  bool Send(std::string payload);

  // Connects, listens, sends and hears until the context ends.
  void Run(const Ctx& ctx);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace sv::store::postgres
