#pragma once
// Turns at work that several servers of one database share: of the servers running the same
// background loop, one at a time does a given clinic's piece of it. A turn is a session advisory
// lock keyed by the kind of work and the clinic, held on a connection of this server's own with
// TCP keepalives, so a server that dies gives its turns back with its session.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "store/driver.hpp"

namespace sv {
class Ctx;
}

namespace sv::store::postgres {

class Turns {
 public:
  explicit Turns(std::string connString);
  ~Turns();
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Takes the turn at `work` for `clinic` unless another session holds it (false then, without
  // waiting). The connection is made on first use, and again after it failed. Throws
  // ErrUnavailable when the database cannot be reached.
  bool Take(const Ctx& ctx, std::int32_t work, std::int64_t clinic);
  // Gives back a turn taken; a connection that cannot do so is closed, which gives back every
  // turn it held.
  void GiveBack(std::int32_t work, std::int64_t clinic) noexcept;

 private:
  std::string connString_;
  std::mutex mu_;  // the connection serves one loop at a time
  std::unique_ptr<driver::Conn> conn_;
};

}  // namespace sv::store::postgres
