#pragma once
// Within the PostgreSQL storage: how its connections are dialled, for the pool's connector,
// connections of their own and the notification channel.

#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

namespace sv {
class Ctx;
}

namespace sv::store::postgres::detail {

// The libpq settings of one connection string, with the storage's own (UTC, ISO dates, hex
// bytea, UTF-8) and, for a connection of its own that a holder keeps for long, TCP keepalives
// both ways. Throws "parsing the postgres connection string: %w".
class Dialer {
 public:
  Dialer(const std::string& connString, bool own);
  // A new connection, made without blocking past the context. Throws ErrUnavailable when it
  // cannot be made, the context's error when it ends first.
  PGconn* dial(const Ctx& ctx) const;

 private:
  std::vector<std::string> keys_, values_;
};

// libpq's message on one line.
std::string oneLine(std::string_view s);

}  // namespace sv::store::postgres::detail
