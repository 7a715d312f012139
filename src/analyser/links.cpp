/*
 * Turns an address or a set of serial settings into a running thread that feeds received bytes to
 * a Conversation and writes its replies back. Start, StartCalling and StartSerial build a Link,
 * wrap the handler so that it stamps the status, launch the thread and then register the link
 * through replace. The three loops differ in how they get a descriptor (accept, dial, open) but
 * share converse for the talk and waitFor for waiting. Ending a link means writing to its eventfd
 * and then joining its thread, and this has to happen outside the registry lock because the
 * threads take that lock to update their status.
 */
#include "analyser/links.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"

namespace sv::analyser {

namespace {

std::string cause(int err) { return std::strerror(err); }

// A descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Moving leaves -1 behind, so exactly one owner closes the descriptor; thread closures rely on
  // this when they take a socket or port over.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Tests for >= 0 because 0 is a valid descriptor.
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The IP address of a socket address, IPv4-mapped addresses as IPv4, with its port.
std::pair<std::string, int> ipAndPort(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return {host, ntohs(in.sin_port)};
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
  // A listener on the IPv6 wildcard sees IPv4 callers as mapped addresses, whose last four of
  // sixteen bytes (from offset 12) are the IPv4 address. Converting them lets the admission check
  // compare plain IPv4 text.
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
    inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host);
  else
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  return {host, ntohs(in6.sin6_port)};
}

// "host:port", an IPv6 address in brackets.
std::string addressText(const sockaddr_storage& a) {
  const auto [ip, port] = ipAndPort(a);
  return ip.find(':') == std::string::npos ? fmt::format("{}:{}", ip, port) : fmt::format("[{}]:{}", ip, port);
}

// Host and port of "host:port", "[v6]:port" or ":port" (host empty); none without a port.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view a) {
  // The last colon is the separator, so "[v6]:5100" splits after the bracket. An unbracketed IPv6
  // address would lose its last group to the port, which is why a colon left in the host is
  // refused.
  const auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = a.substr(0, colon);
  const auto port = a.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      // A tab becomes \x09, for example. Bytes from 0x80 up pass unchanged, so UTF-8 text stays
      // readable.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Waits until fd is ready for `events` (fd < 0: for nothing), the stop signal fires, or `limit`
// passes (none: no limit).
enum class Wait { Ready, Stopped, TimedOut, Failed };
// The deadline is fixed on entry, so interrupted or shortened polls do not extend it. The stop
// descriptor is polled even when there is no line, which makes a call with fd -1 a pause that Stop
// can cut short.
Wait waitFor(int fd, short events, int stopFd, std::optional<std::chrono::milliseconds> limit) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + limit.value_or(milliseconds(0));
  for (;;) {
    int timeout = -1;
    if (limit) {
      // The cast drops fractions of a millisecond; adding 1 keeps 0.4 ms from becoming a timeout
      // of 0, which would spin until the deadline. The cap of 1 << 30 below keeps a long limit
      // within int, and the loop then simply polls again.
      const auto left = duration_cast<milliseconds>(until - steady_clock::now()).count() + 1;
      if (until <= steady_clock::now()) return Wait::TimedOut;
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
    const int n = ::poll(p, fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return Wait::Failed;
    if (n <= 0) continue;
    // Stop is looked at before the line, so an analyser that keeps sending cannot hold off the end
    // of its link.
    if (p[0].revents) return Wait::Stopped;
    if (fd >= 0 && p[1].revents) return Wait::Ready;  // an error or a hang-up shows at the read
  }
}

// Writes all of `data`; false when the line failed, was stopped or stayed full past `limit`.
bool writeAll(int fd, std::string_view data, int stopFd, std::optional<std::chrono::milliseconds> limit, bool socket) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. A serial port is no socket and has to use write.
    const auto n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The limit applies to each wait for room, not to the whole of the data: a slow line that
      // keeps taking some bytes may need longer in total.
      if (waitFor(fd, POLLOUT, stopFd, limit) != Wait::Ready) return false;
    } else {
      return false;
    }
  }
  return true;
}

// One conversation on an open line, until the line fails, goes silent past `deadline` or is
// stopped.
void converse(const Logger& logger, std::int64_t id, int fd, int stopFd, bool socket, const std::string& protocol,
              const std::string& peer, const Handler& handler, std::optional<std::chrono::milliseconds> deadline) {
  // The conversation lives as long as this one line, so a half-received message never carries over
  // to the next connection or redial.
  Conversation talk(protocol, peer, handler);
  char buf[4096];
  try {
    while (waitFor(fd, POLLIN, stopFd, deadline) == Wait::Ready) {
      const auto n = ::read(fd, buf, sizeof buf);
      // Poll may report a line ready that then has nothing to read; that is no failure, so wait
      // again.
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // Zero is the other side closing, a negative count a real error; both leave the loop and
      // reach end().
      if (n <= 0) break;
      const auto out = talk.receive(std::string_view(buf, static_cast<std::size_t>(n)));
      // This exit skips end(), unlike a hang-up, a silence past the deadline or a stop.
      if (talk.closed()) {
        logger.warn(MessageTooLong, {{"analyser", id}, {"peer", peer}});
        return;
      }
      // A failed write does not leave the loop by itself: the conversation is told, and the next
      // wait or read decides whether the line is over. After a stop that wait returns at once,
      // since the signal stays set.
      if (!out.empty() && !writeAll(fd, out, stopFd, deadline, socket)) talk.writeFailed();
    }
    talk.end();
  } catch (const std::exception& e) {
    // The handler failed: this line ends, the link goes on (and the analyser sends again).
    logger.warn("analyser message", {{"analyser", id}, {"peer", peer}, {"error", e}});
  }
}

// Tries `use` on a new socket for every address of host and port in turn: the first socket it
// takes, else none with the last cause in `error`.
template <typename F>
Fd firstAddress(const char* host, const std::string& port, bool passive, std::string& error, F use) {
  // `use` returns 0 to keep the socket or an errno value to go on to the next address; a rejected
  // socket is closed at the end of its turn. Sockets are non-blocking from the start, so
  // connecting and accepting leave the waiting to waitFor.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host, port.c_str(), &hints, &found); rc != 0) {
    // getaddrinfo has its own error codes, which strerror would translate wrongly.
    error = gai_strerror(rc);
    return Fd();
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, ::freeaddrinfo);
  for (auto* a = found; a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      error = cause(errno);
    } else if (const int err = use(fd.get(), *a); err != 0) {
      error = cause(err);
    } else {
      // Drops the cause left by an earlier address that failed, so an empty error goes with a
      // usable socket.
      error.clear();
      return fd;
    }
  }
  return Fd();
}

Fd listenOn(std::string_view address, std::string& error) {
  const auto hp = splitHostPort(address);
  if (!hp) {
    error = "not an address and a port";
    return Fd();
  }
  // Every interface: the IPv6 wildcard, which takes IPv4 too.
  return firstAddress(hp->first.empty() ? "::" : hp->first.c_str(), hp->second, true, error,
                      [](int fd, const addrinfo& a) {
                        // Address reuse lets a restarted link bind its port while old connections
                        // still linger in TIME_WAIT. Both options only help when set before bind.
                        const int on = 1, off = 0;
                        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                        if (a.ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
                        return ::bind(fd, a.ai_addr, a.ai_addrlen) == 0 && ::listen(fd, 64) == 0 ? 0 : errno;
                      });
}

Fd dial(const std::string& host, const std::string& port, std::chrono::milliseconds limit, int stopFd,
        std::string& error) {
  // The limit holds for each address: a name with two unresponsive addresses takes up to 20
  // seconds at the default of 10.
  return firstAddress(host.c_str(), port, false, error, [&](int fd, const addrinfo& a) {
    if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    if (waitFor(fd, POLLOUT, stopFd, limit) != Wait::Ready) return ETIMEDOUT;  // or stopped: no line
    int err = 0;
    socklen_t len = sizeof err;
    // A socket turns writable when connecting fails as well as when it succeeds; SO_ERROR tells
    // which.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
  });
}

speed_t speedOf(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    // 9600 has no case of its own and shares this branch with every speed not listed.
    default: return B9600;
  }
}

}  // namespace

int openSerialPort(const Serial& s) {
  // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_NONBLOCK keeps
  // open from waiting for a carrier signal. The descriptor stays non-blocking afterwards; converse
  // waits in poll.
  Fd fd(::open(s.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw Error(cause(errno));
  termios t{};
  if (::tcgetattr(fd.get(), &t) != 0) throw Error(cause(errno));
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, speedOf(s.baud));
  ::cfsetospeed(&t, speedOf(s.baud));
  // The character size is a field of several bits, so it has to be cleared before CS7 or CS8 is
  // put in; the parity and stop bits start from zero likewise.
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem control lines, which many cables leave unwired, and CREAD turns the
  // receiver on.
  t.c_cflag |= (s.dataBits == 7 ? CS7 : CS8) | CLOCAL | CREAD;
  if (s.parity == "even") t.c_cflag |= PARENB;
  // PARODD only selects the kind of parity; without PARENB there would be none.
  if (s.parity == "odd") t.c_cflag |= PARENB | PARODD;
  if (s.stopBits == 2) t.c_cflag |= CSTOPB;
  // With software flow control on, the XON and XOFF bytes would be taken out of the data.
  t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
  // One byte is enough to count as input, with no timer between bytes.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd.get(), TCSANOW, &t) != 0) throw Error(cause(errno));
  // Ownership passes to the caller only here; each throw above closes the port through Fd.
  return fd.release();
}

// One running link. Its status is guarded by the registry lock; the rest belongs to its threads.
struct Listeners::Link {
  Status status;
  // Written by stopLink and never read, so it stays readable and wakes every thread of the link,
  // including those that start waiting later.
  Fd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::thread task;
};

// The logger and the clock are kept as references and used from the link threads, so both must
// outlive this object.
Listeners::Listeners(const Logger& logger, const Clock& clock, AdmitPeer admit, LinkTimes times, OpenSerial open)
    : logger_(logger), clock_(clock), admit_(std::move(admit)), times_(times), open_(std::move(open)) {}

// The threads use `this`, so they have to end before the members go.
Listeners::~Listeners() { StopAll(); }

void Listeners::replace(std::int64_t id, std::shared_ptr<Link> link) {
  std::shared_ptr<Link> old;
  {
    std::lock_guard lock(mu_);
    auto& slot = links_[id];
    old = std::exchange(slot, std::move(link));
  }
  // Joining under mu_ would deadlock with a thread waiting for that lock to update its status. An
  // old link is found here only if another call registered one since the caller's own Stop.
  if (old) stopLink(std::move(old));
}

void Listeners::stopLink(std::shared_ptr<Link> link) {
  const std::uint64_t one = 1;
  // The result can be ignored: a non-blocking eventfd refuses a write only when its counter is
  // full, and then the signal is already set.
  [[maybe_unused]] const auto n = ::write(link->stop.get(), &one, sizeof one);
  // A link that failed to listen was registered without a thread.
  if (!link->task.joinable()) return;
  if (link->task.get_id() == std::this_thread::get_id())
    link->task.detach();  // a handler stopping its own link: the task ends as it returns
  else
    link->task.join();
}

void Listeners::Stop(std::int64_t id) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    const auto it = links_.find(id);
    if (it == links_.end()) return;
    // Taking the link out under the lock means only one caller gets to join its thread. From here
    // on status() finds nothing, even while the threads are still ending.
    link = std::move(it->second);
    links_.erase(it);
  }
  stopLink(std::move(link));
}

void Listeners::StopAll() {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(mu_);
    // The ids are copied first because Stop takes the same non-recursive lock and erases from the
    // map being walked.
    for (const auto& [id, _] : links_) ids.push_back(id);
  }
  for (const auto id : ids) Stop(id);
}

std::optional<Status> Listeners::status(std::int64_t id) const {
  std::lock_guard lock(mu_);
  const auto it = links_.find(id);
  if (it == links_.end()) return std::nullopt;
  return it->second->status;
}

namespace {

// The caller's handler, with the link's LastAt set first under the registry lock.
Handler stamped(std::mutex& mu, Status& status, const Clock& clock, Handler handler) {
  // The status is captured by reference and lives in the Link, so the thread that holds this
  // handler must hold the Link too; the closures below capture `link` for that. The lock is
  // released before the handler runs, so the handler may ask for status().
  return [&mu, &status, &clock, handler = std::move(handler)](std::string_view message, std::string_view peer) {
    {
      std::lock_guard lock(mu);
      status.lastAt = clock.now();
    }
    return handler(message, peer);
  };
}

}  // namespace

void Listeners::Start(std::int64_t id, std::string_view address, std::string_view protocol, Handler handler) {
  // The old link has to close its socket first, or binding the same port again would fail.
  Stop(id);
  auto link = std::make_shared<Link>();
  std::string error;
  Fd ln = listenOn(address, error);
  if (!ln) {
    // Registered before the throw, so the set-up screens can show the cause.
    link->status = {.address = std::string(address), .error = error};
    replace(id, std::move(link));
    throw Error(fmt::format("listening for the analyser on {}: {}", address, error));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&local), &len);
  // Reads the address back from the socket, so port 0 shows the port the system picked.
  link->status = {.listening = true, .address = addressText(local)};
  auto talk = stamped(mu_, link->status, clock_, std::move(handler));
  link->task = std::thread([this, id, link, ln = std::move(ln), protocol = std::string(protocol),
                            talk = std::move(talk)] {
    struct Connection {
      std::thread thread;
      // Shared with the connection's thread, which sets it as its last step; reap then joins only
      // threads that are about to end and never stalls the accept loop.
      std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    std::list<Connection> connections;
    const auto reap = [&connections] {
      for (auto it = connections.begin(); it != connections.end();) {
        if (!it->done->load()) {
          ++it;
          continue;
        }
        it->thread.join();
        it = connections.erase(it);
      }
    };
    const int stop = link->stop.get();
    for (;;) {
      reap();
      if (waitFor(ln.get(), POLLIN, stop, std::nullopt) != Wait::Ready) break;
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      Fd conn(::accept4(ln.get(), reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!conn) {
        const int err = errno;
        // These pass by themselves, such as a caller that gave up before being accepted, so the
        // loop goes straight back to waiting.
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
        // Not listening until the socket takes connections again.
        {
          std::lock_guard lock(mu_);
          link->status.listening = false;
          link->status.error = cause(err);
        }
        logger_.warn("analyser connection", {{"error", cause(err)}});
        // After an error such as running out of descriptors the caller is still queued and poll
        // would report it at once; the pause keeps the loop from spinning and flooding the log.
        if (waitFor(-1, 0, stop, times_.retry) == Wait::Stopped) break;
        std::lock_guard lock(mu_);
        link->status.listening = true;
        link->status.error.clear();
        continue;
      }
      if (connections.size() >= MaxConnections) continue;  // closed at once
      const auto peer = addressText(from);
      if (!admit_(ipAndPort(from).first)) {
        logger_.warn("an analyser connection from outside the clinic network",
                     {{"analyser", id}, {"peer", peer}, {"setting", DeviceNetworks}});
        continue;  // closed unread
      }
      {
        std::lock_guard lock(mu_);
        link->status.peer = peer;
      }
      auto& c = connections.emplace_back();
      // `protocol` and `talk` are references into the accepting thread's closure, which is why
      // that thread joins every connection before it returns. All connections of the link share
      // the one handler, so it may be called from several threads at once.
      c.thread = std::thread([this, id, conn = std::move(conn), stop, peer, &protocol, &talk, done = c.done] {
        converse(logger_, id, conn.get(), stop, true, protocol, peer, talk, times_.readDeadline);
        done->store(true);
      });
    }
    for (auto& c : connections) c.thread.join();
  });
  replace(id, std::move(link));
}

void Listeners::StartCalling(std::int64_t id, std::string_view address, std::string_view protocol, Handler handler) {
  // Checked before Stop, so a bad address leaves the running link untouched.
  const auto hp = splitHostPort(address);
  if (!hp || hp->first.empty())
    throw Error(fmt::format("calling the analyser: {} is not an address and a port", quoted(address)));
  Stop(id);
  auto link = std::make_shared<Link>();
  link->status = {.address = std::string(address), .peer = std::string(address)};
  auto talk = stamped(mu_, link->status, clock_, std::move(handler));
  link->task = std::thread([this, id, link, hp = *hp, address = std::string(address),
                            protocol = std::string(protocol), talk = std::move(talk)] {
    const int stop = link->stop.get();
    for (;;) {
      std::string error;
      // The first call is made on the link's thread, so StartCalling returns without waiting for
      // it and a failure shows only in the status.
      Fd conn = dial(hp.first, hp.second, times_.dial, stop, error);
      {
        std::lock_guard lock(mu_);
        link->status.listening = bool(conn);
        link->status.error = error;
      }
      if (conn) {
        // No deadline: an analyser that stays silent for hours keeps its connection.
        converse(logger_, id, conn.get(), stop, true, protocol, address, talk, std::nullopt);
        // Closes the call before the pause; otherwise the analyser would see it open for the whole
        // retry time.
        conn.reset();
        std::lock_guard lock(mu_);
        link->status.listening = false;
      }
      if (waitFor(-1, 0, stop, times_.retry) == Wait::Stopped) break;
    }
  });
  replace(id, std::move(link));
}

void Listeners::StartSerial(std::int64_t id, Serial settings, std::string_view protocol, Handler handler) {
  Stop(id);
  // Works on the by-value copy, so opening, the status and later reopenings all use the settings
  // as Normalise left them.
  if (!Normalise(settings) || settings.port.empty()) throw Error(ErrSerialSettings);
  // Turns the opener's exception into text, since one escaping from the link's thread would end
  // the process.
  const auto tryOpen = [this](const Serial& s, std::string& error) {
    try {
      return Fd(open_(s));
    } catch (const std::exception& e) {
      error = e.what();
      return Fd();
    }
  };
  auto link = std::make_shared<Link>();
  std::string error;
  // The first attempt runs on the caller's thread so that its failure can be thrown below; the
  // open port then moves into the link's thread.
  Fd port = tryOpen(settings, error);
  link->status = {.listening = bool(port), .address = String(settings), .error = error};
  auto talk = stamped(mu_, link->status, clock_, std::move(handler));
  link->task = std::thread([this, id, link, settings, port = std::move(port), protocol = std::string(protocol),
                            talk = std::move(talk), tryOpen]() mutable {
    const int stop = link->stop.get();
    for (;;) {
      if (port) {
        converse(logger_, id, port.get(), stop, false, protocol, settings.port, talk, std::nullopt);
        port.reset();
        std::lock_guard lock(mu_);
        link->status.listening = false;
        link->status.error = "the serial line closed";
      }
      // Reached at once when the first open failed, so the next attempt comes one retry interval
      // later.
      if (waitFor(-1, 0, stop, times_.retry) == Wait::Stopped) break;
      std::string error;
      // Opened before the lock is taken, so a slow device does not block status() for other links.
      port = tryOpen(settings, error);
      std::lock_guard lock(mu_);
      link->status.listening = bool(port);
      link->status.error = error;
    }
  });
  replace(id, std::move(link));
  // Thrown only after the link is registered: the caller learns the cause while the thread goes on
  // retrying.
  if (!error.empty()) throw Error(fmt::format("opening the analyser's serial port {}: {}", settings.port, error));
}

}  // namespace sv::analyser
