/*
 * Keeps one LISTEN session open and moves payloads both ways over it. Send puts a payload into a
 * mutex-guarded queue and writes to an eventfd; the thread inside Run dials, issues LISTEN and
 * then loops in State::serve, which empties the queue, passes received payloads to the callback
 * and polls the socket and the eventfd together. A lost connection leaves serve as an exception,
 * which Run answers by closing the session, pausing and dialling again. The queue lives in the
 * shared State, not in a session, so unsent payloads outlast a reconnect.
 */
#include "store/postgres/channel.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/none.hpp"
#include "core/wait.hpp"
#include "store/postgres/dialer.hpp"

namespace sv::store::postgres {

using namespace std::chrono_literals;

namespace {

constexpr auto kFirstPause = 100ms;
constexpr auto kLongestPause = 10s;
// How often a wait looks at its context besides being woken.
constexpr int kSliceMs = 1000;

struct Session {
  PGconn* pg;
  ~Session() { PQfinish(pg); }
};

Error lost(PGconn* pg) {
  std::string msg = detail::oneLine(PQerrorMessage(pg));
  return Error(ErrUnavailable, msg.empty() ? "the connection to the server was lost" : msg);
}

// Sends one statement and reads its results; notifications that come meanwhile stay queued in
// libpq for the caller.
void statement(const Ctx& ctx, PGconn* pg, const std::string& sql, std::initializer_list<const char*> params) {
  std::vector<const char*> values(params);
  if (!PQsendQueryParams(pg, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0))
    throw lost(pg);
  while (PQisBusy(pg)) {
    if (ctx.done()) ctx.check();
    pollfd fd{PQsocket(pg), POLLIN, 0};
    if (fd.fd < 0) throw lost(pg);
    int rc = ::poll(&fd, 1, kSliceMs);
    if (rc < 0 && errno != EINTR) throw lost(pg);
    if (rc > 0 && !PQconsumeInput(pg)) throw lost(pg);
  }
  std::optional<Error> failure;
  // libpq accepts no new statement until PQgetResult has returned null, so the results are read to
  // the end even after a failure; the first error is kept.
  while (PGresult* r = PQgetResult(pg)) {
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !failure)
      failure = Error(detail::oneLine(PQresultErrorMessage(r)));
    PQclear(r);
  }
  // Checked before the statement's own error, so that a dead connection is reported as
  // ErrUnavailable.
  if (PQstatus(pg) != CONNECTION_OK) throw lost(pg);
  if (failure) throw *failure;
}

}  // namespace

struct Channel::State {
  State(const std::string& connString, std::string name, std::function<void(std::string_view)> heard, Logger log)
      : dialer(connString, true), name(std::move(name)), heard(std::move(heard)), log(std::move(log)) {}
  ~State() {
    if (wake >= 0) ::close(wake);
  }

  detail::Dialer dialer;
  std::string name;
  std::function<void(std::string_view)> heard;
  Logger log;
  std::mutex mu;
  std::deque<std::string> out;
  int wake = -1;  // an eventfd: a payload was queued, or the run is to end

  // The eventfd adds up its writes, so several pokes before the next read cause a single wake-up.
  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // Hands over what other sessions sent.
  void hear(PGconn* pg, int own) {
    while (PGnotify* n = PQnotifies(pg)) {
      if (n->be_pid != own)
        alsoTry(log, "passing on a notification from another server", [&] { heard(n->extra ? n->extra : ""); });
      PQfreemem(n);
    }
  }

  // Sends what is queued and hears what comes, until the context ends; throws when the
  // connection fails. A payload whose send failed is gone with the connection.
  void serve(const Ctx& ctx, PGconn* pg) {
    // Belongs to this connection, so it is read again for each session.
    const int own = PQbackendPID(pg);
    const std::string notify = "SELECT pg_notify($1, $2)";
    for (;;) {
      for (;;) {
        std::string payload;
        {
          // The lock covers only taking the payload out, so Send is not held up while the
          // statement is on the network.
          std::lock_guard lk(mu);
          if (out.empty()) break;
          payload = std::move(out.front());
          out.pop_front();
        }
        try {
          statement(ctx, pg, notify, {name.c_str(), payload.c_str()});
        } catch (const Error& e) {
          // With the connection still good, only this payload is dropped and the loop goes on to
          // the next.
          if (ctx.done() || PQstatus(pg) != CONNECTION_OK) throw;
          log.warn("a payload could not be sent to the other servers", {{"channel", name}, {"error", e}});
        }
      }
      // Must come before the poll: statement may already have read notifications off the socket
      // into libpq, and poll would not report those.
      hear(pg, own);
      pollfd fds[2] = {{PQsocket(pg), POLLIN, 0}, {wake, POLLIN, 0}};
      if (fds[0].fd < 0) throw lost(pg);
      int rc = ::poll(fds, 2, kSliceMs);
      if (rc < 0 && errno != EINTR) throw lost(pg);
      if (ctx.done()) return;
      if (rc > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t n;
        // Resets the counter to zero; left unread, it would make every later poll return at once.
        // A payload queued after the loop above found the queue empty has set it, so the poll does
        // not sleep past it.
        [[maybe_unused]] auto got = ::read(wake, &n, sizeof n);
      }
      if (rc > 0 && fds[0].revents && !PQconsumeInput(pg)) throw lost(pg);
      if (PQstatus(pg) != CONNECTION_OK) throw lost(pg);
    }
  }
};

// Upper case is refused because LISTEN folds an unquoted name to lower case while pg_notify takes
// it literally: "Jobs" would listen on "jobs" but send to "Jobs".
Channel::Channel(const std::string& connString, std::string name, std::function<void(std::string_view)> heard,
                 Logger log)
    : s_(std::make_shared<State>(connString, std::move(name), std::move(heard), std::move(log))) {
  // Stands unquoted in LISTEN.
  if (s_->name.empty() || (s_->name[0] >= '0' && s_->name[0] <= '9') ||
      s_->name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
    throw errorf("{} is not a usable channel name", quote(s_->name));
  s_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s_->wake < 0) throw errorf("making the channel's wake-up: {}", std::strerror(errno));
}

Channel::~Channel() = default;

bool Channel::Send(std::string payload) {
  if (payload.size() > PayloadLimit) return false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->out.size() >= QueueLimit) return false;
    s_->out.push_back(std::move(payload));
  }
  s_->poke();
  return true;
}

void Channel::Run(const Ctx& ctx) {
  // This copy and the one in the callback keep the State alive even if the Channel is destroyed
  // first.
  auto s = s_;
  auto reg = ctx.onCancel([s] { s->poke(); });
  auto pause = std::chrono::steady_clock::duration(kFirstPause);
  bool down = false;
  while (!ctx.done()) {
    try {
      // Scoped to the try block, so the old connection is closed before the pause.
      Session session{s->dialer.dial(ctx)};
      statement(ctx, session.pg, "LISTEN " + s->name, {});
      if (down) s->log.info("the channel to the other servers is back", {{"channel", s->name}});
      down = false;
      // Reset only once LISTEN has succeeded; a server that accepts connections but fails there
      // still meets growing pauses.
      pause = kFirstPause;
      s->serve(ctx, session.pg);
      // clean-up: a lost channel is made again after a pause, and its outage is logged once
    } catch (const std::exception& e) {
      if (ctx.done()) break;
      if (!down)
        s->log.warn("the channel to the other servers was lost; connecting again", {{"channel", s->name}, {"error", e}});
      down = true;
    }
    if (!sleepFor(ctx, pause)) break;
    // Failures in a row wait 100, 200, 400 ms and so on to 6.4 s; the next doubling, 12.8 s, is
    // cut to 10 s.
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestPause);
  }
}

}  // namespace sv::store::postgres
