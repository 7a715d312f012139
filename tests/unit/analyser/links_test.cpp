// The analyser links over real lines: loopback TCP both ways and pty pairs for serial ports.
#include "analyser/links.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>

#include <mutex>
#include <thread>

#include "analyser/message.hpp"
#include "core/error.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace sv::analyser {
namespace {

using namespace std::chrono_literals;

const LinkTimes quick{.readDeadline = 5s, .dial = 1s, .retry = 50ms};
const AdmitPeer anyPeer = [](std::string_view) { return true; };

// Waits (up to five seconds) until `ok` holds.
template <typename F>
bool eventually(F ok) {
  for (int i = 0; i < 500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

int threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

int portOf(std::string_view address) { return std::stoi(std::string(address.substr(address.rfind(':') + 1))); }

// A blocking client or accepted line with reads that give up after five seconds.
struct Peer {
  int fd = -1;
  explicit Peer(int f) : fd(f) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  static Peer to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port))};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return Peer(-1);
    }
    return Peer(fd);
  }
  Peer(Peer&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  void send(std::string_view s) const { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }
  // Exactly n bytes, or what came before the line closed or went quiet.
  std::string read(std::size_t n) const {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;  // a pty has no read time-out of its own
      const auto r = ::read(fd, out.data() + got, n - got);
      if (r <= 0) break;
      got += std::size_t(r);
    }
    out.resize(got);
    return out;
  }
  // The other side closed (a reset when it left bytes unread), rather than sent or went quiet.
  bool closedByOtherSide() const {
    char c;
    const auto r = ::read(fd, &c, 1);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
};

// A plain TCP listener on loopback, as an analyser that the server calls.
struct Analyser {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  explicit Analyser(int at = 0) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(at))};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Analyser() { close(fd); }
  Peer accept() const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return Peer(-1);
    return Peer(::accept(fd, nullptr, nullptr));
  }
};

struct Received {
  std::mutex mu;
  std::vector<std::string> messages;
  Handler handler(std::vector<std::string> replies = {}) {
    return [this, replies](std::string_view m, std::string_view) {
      std::lock_guard lock(mu);
      messages.emplace_back(m);
      return replies;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};

class AnalyserLinks : public ::testing::Test {
 protected:
  test::Lines lines;
  Logger logger = lines.logger();
  Received got;
};

TEST_F(AnalyserLinks, AListenLinkConverses) {
  Listeners links(logger, systemClock, anyPeer, quick);
  std::optional<Status> seenByHandler;
  links.Start(1, "127.0.0.1:0", "astm", [&](std::string_view m, std::string_view peer) {
    seenByHandler = links.status(1);  // no deadlock: the lock is not held around the handler
    return got.handler()(m, peer);
  });
  const auto status = links.status(1);
  ASSERT_TRUE(status && status->listening);
  EXPECT_TRUE(status->address.starts_with("127.0.0.1:"));
  EXPECT_EQ(status->lastAt, Time{});

  const Peer analyser = Peer::to(portOf(status->address));
  ASSERT_GE(analyser.fd, 0);
  analyser.send("\x05");
  EXPECT_EQ(analyser.read(1), "\x06");
  const auto f1 = FrameASTM(1, "H|\\^&")[0], f2 = FrameASTM(2, "L|1|N")[0];
  analyser.send(f1 + f2);
  EXPECT_EQ(analyser.read(2), "\x06\x06");
  analyser.send("\x04");
  ASSERT_TRUE(eventually([&] { return got.count() == 1; }));
  EXPECT_EQ(got.messages[0], f1 + f2);
  ASSERT_TRUE(seenByHandler);
  EXPECT_NE(seenByHandler->lastAt, Time{});
  EXPECT_TRUE(links.status(1)->peer.starts_with("127.0.0.1:"));

  // Replacing the link closes the old port and its connection.
  const int oldPort = portOf(status->address);
  links.Start(1, "127.0.0.1:0", "astm", got.handler());
  EXPECT_TRUE(analyser.closedByOtherSide());
  EXPECT_LT(Peer::to(oldPort).fd, 0);
  links.Stop(99);
  EXPECT_FALSE(links.status(99));
}

TEST_F(AnalyserLinks, APortInUse) {
  Listeners links(logger, systemClock, anyPeer, quick);
  links.Start(1, "127.0.0.1:0", "hl7", got.handler());
  const auto taken = links.status(1)->address;
  try {
    links.Start(2, taken, "hl7", got.handler());
    FAIL() << "listened twice on " << taken;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "listening for the analyser on " + taken + ": Address already in use");
  }
  const auto status = links.status(2);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->listening);
  EXPECT_EQ(status->address, taken);
  EXPECT_EQ(status->error, "Address already in use");
}

TEST_F(AnalyserLinks, ACallOutLinkDialsAndRedials) {
  Listeners links(logger, systemClock, anyPeer, quick);
  try {
    links.StartCalling(3, "192.168.1.41", "astm", got.handler());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "calling the analyser: \"192.168.1.41\" is not an address and a port");
  }
  EXPECT_FALSE(links.status(3));

  int port = 0;
  {
    const Analyser gone;
    port = gone.port;
  }
  const auto address = "127.0.0.1:" + std::to_string(port);
  links.StartCalling(3, address, "hl7", got.handler());
  ASSERT_TRUE(eventually([&] { return links.status(3)->error == "Connection refused"; }));
  EXPECT_FALSE(links.status(3)->listening);
  EXPECT_EQ(links.status(3)->peer, address);

  const Analyser analyser(port);  // it comes up: the next dial reaches it
  {
    const Peer line = analyser.accept();
    ASSERT_GE(line.fd, 0);
    ASSERT_TRUE(eventually([&] { return links.status(3)->listening && links.status(3)->error.empty(); }));
    const std::string oru = "MSH|^~\\&|A|B|||||ORU^R01|C7|P|2.3.1\rOBX|1|NM|GLU||5\r";
    line.send("\x0b" + oru + "\x1c\r");
    const auto ack = Ack(oru);
    EXPECT_EQ(line.read(ack.size()), ack);
  }
  EXPECT_GE(analyser.accept().fd, 0);  // dropped, it dials again
}

TEST_F(AnalyserLinks, ASerialLine) {
  // A retry long enough to see the closed line before the port is opened again.
  Listeners links(logger, systemClock, anyPeer, {.readDeadline = 5s, .dial = 1s, .retry = 2s});
  int master = -1, slave = -1;
  char name[64] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const Peer keep(slave);  // the pair stays up while the link opens its side
  Peer analyser(master);
  links.StartSerial(4, Serial{.port = name}, "astm", got.handler({"H|\\^&", "L|1|N"}));
  const auto status = links.status(4);
  ASSERT_TRUE(status && status->listening);
  EXPECT_EQ(status->address, std::string(name) + " \u00b7 9600 8N1");
  analyser.send("\x05" "H|\\^&\r\n\x04");
  EXPECT_EQ(analyser.read(3), "\x06\x06\x05");  // and the replies begin
  analyser.send("\x06");
  EXPECT_EQ(analyser.read(FrameASTM(1, "H|\\^&")[0].size()), FrameASTM(1, "H|\\^&")[0]);
  close(std::exchange(analyser.fd, -1));
  ASSERT_TRUE(eventually([&] { return links.status(4)->error == "the serial line closed"; }));
  EXPECT_FALSE(links.status(4)->listening);

  try {
    links.StartSerial(5, Serial{.port = "/dev/ttyX9"}, "astm", got.handler());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "opening the analyser's serial port /dev/ttyX9: No such file or directory");
  }
  EXPECT_EQ(links.status(5)->error, "No such file or directory");
  try {
    links.StartSerial(6, Serial{.port = "/dev/ttyX9", .baud = 14400}, "astm", got.handler());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), &ErrSerialSettings);
  }
  EXPECT_FALSE(links.status(6));
}

TEST_F(AnalyserLinks, SilencePastTheReadDeadlineHandsOverWhatCameAndCloses) {
  Listeners links(logger, systemClock, anyPeer, {.readDeadline = 200ms, .dial = 1s, .retry = 50ms});
  links.Start(2, "127.0.0.1:0", "astm", got.handler());
  const Peer analyser = Peer::to(portOf(links.status(2)->address));
  const auto header = FrameASTM(1, "H|\\^&")[0];
  analyser.send("\x05" + header);
  EXPECT_EQ(analyser.read(2), "\x06\x06");
  EXPECT_TRUE(analyser.closedByOtherSide());  // within the peer's own five-second wait
  ASSERT_TRUE(eventually([&] { return got.count() == 1; }));
  EXPECT_EQ(got.messages[0], header);
}

// socat makes the pty an analyser's cable would, and carries it to a TCP line this test holds.
struct Socat {
  pid_t pid = -1;
  explicit Socat(std::vector<std::string> args) {
    args.insert(args.begin(), "socat");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Socat() { end(); }
  void end() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

TEST_F(AnalyserLinks, ASerialLineOnSocatsPty) {
  Listeners links(logger, systemClock, anyPeer, {.readDeadline = 5s, .dial = 1s, .retry = 2s});
  const test::TempDir dir("sv-analyser");
  const auto port = dir.file("com1");
  const Analyser far;
  // wait-slave: socat dials only once the link has opened the port.
  Socat socat({"PTY,link=" + port + ",rawer,wait-slave", "TCP:127.0.0.1:" + std::to_string(far.port)});
  ASSERT_GT(socat.pid, 0) << "socat could not be started (scripts/deps installs it)";
  ASSERT_TRUE(eventually([&] { return access(port.c_str(), F_OK) == 0; }));

  links.StartSerial(8, Serial{.port = port, .baud = 19200, .dataBits = 7, .parity = "even", .stopBits = 2}, "astm",
                    got.handler({"H|\\^&", "L|1|N"}));
  const Peer analyser = far.accept();
  ASSERT_GE(analyser.fd, 0);
  const auto f1 = FrameASTM(1, "H|\\^&")[0], f2 = FrameASTM(2, "R|1|^^^GLU|5.2")[0], f3 = FrameASTM(3, "L|1|N")[0];
  analyser.send("\x05" + f1 + f2 + f3 + "\x04");
  EXPECT_EQ(analyser.read(5), "\x06\x06\x06\x06\x05");  // ENQ, three frames, then the replies begin
  ASSERT_TRUE(eventually([&] { return got.count() == 1; }));
  EXPECT_EQ(got.messages[0], f1 + f2 + f3);
  for (const auto& reply : {FrameASTM(1, "H|\\^&")[0], FrameASTM(2, "L|1|N")[0], std::string("\x04")}) {
    analyser.send("\x06");
    EXPECT_EQ(analyser.read(reply.size()), reply);
  }
  EXPECT_NE(links.status(8)->lastAt, Time{});

  socat.end();  // the cable pulled
  ASSERT_TRUE(eventually([&] { return links.status(8)->error == "the serial line closed"; }));
  EXPECT_FALSE(links.status(8)->listening);
}

TEST_F(AnalyserLinks, AListenLinkHoldsSixteenConnections) {
  Listeners links(logger, systemClock, anyPeer, quick);
  links.Start(1, "127.0.0.1:0", "astm", got.handler());
  const int port = portOf(links.status(1)->address);
  std::vector<Peer> open;
  for (int i = 0; i < MaxConnections; ++i) {
    open.push_back(Peer::to(port));
    open.back().send("\x05");
    ASSERT_EQ(open.back().read(1), "\x06") << i;
  }
  const Peer extra = Peer::to(port);
  EXPECT_TRUE(extra.closedByOtherSide());
}

TEST_F(AnalyserLinks, APeerRefusedIsClosedUnread) {
  std::mutex mu;
  std::vector<std::string> asked;
  Listeners links(logger, systemClock, [&](std::string_view ip) {
    std::lock_guard lock(mu);
    asked.emplace_back(ip);
    return false;
  }, quick);
  links.Start(7, "127.0.0.1:0", "astm", got.handler());
  const Peer outsider = Peer::to(portOf(links.status(7)->address));
  outsider.send("\x05");
  EXPECT_TRUE(outsider.closedByOtherSide());  // no ACK: nothing was read
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
  }
  const auto warned = lines.matching("an analyser connection from outside the clinic network");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("SORVANTILE_DEVICE_NETWORKS"), std::string::npos);
  EXPECT_NE(warned[0].find("127.0.0.1:"), std::string::npos);
}

// The highest descriptor open in this process (the listing's own left out).
int highestFd() {
  int high = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) high = std::max(high, std::atoi(e->d_name));
    closedir(d);
  }
  return high;
}

TEST_F(AnalyserLinks, AFailedAcceptIsRetried) {
  Listeners links(logger, systemClock, anyPeer, {.readDeadline = 5s, .dial = 1s, .retry = 300ms});
  links.Start(1, "127.0.0.1:0", "astm", got.handler());
  const int port = portOf(links.status(1)->address);
  const int running = threads();
  {
    // The link's task is running before the descriptors run out: the sanitizers' runtime needs one
    // the first time it checks the task's type, and would report a fault that is not there.
    const Peer first = Peer::to(port);
    first.send("\x05");
    ASSERT_EQ(first.read(1), "\x06");
  }
  ASSERT_TRUE(eventually([&] { return threads() == running; }));  // its connection closed, its descriptor free
  Peer analyser(socket(AF_INET, SOCK_STREAM, 0));
  // No descriptor left for the link's accept: the process's own limit, as a clinic PC meets it.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(highestFd() + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> holes;  // and the free numbers below it taken
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) holes.push_back(fd);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(analyser.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const bool failed = eventually([&] { return !links.status(1)->listening; });
  for (const int fd : holes) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(failed);
  EXPECT_EQ(links.status(1)->error, "Too many open files");
  EXPECT_EQ(lines.count("analyser connection"), 1u);
  ASSERT_TRUE(eventually([&] { return links.status(1)->listening; }));
  EXPECT_EQ(links.status(1)->error, "");
  analyser.send("\x05");
  EXPECT_EQ(analyser.read(1), "\x06");  // the waiting connection is taken once it can be
}

TEST_F(AnalyserLinks, StopEndsEveryTaskWhereverItWaits) {
  const int before = threads();
  {
    Listeners links(logger, systemClock, anyPeer, {.readDeadline = 10min, .dial = 10s, .retry = 10min});
    links.Start(1, "127.0.0.1:0", "astm", got.handler());
    const Peer connected = Peer::to(portOf(links.status(1)->address));
    connected.send("\x05");
    ASSERT_EQ(connected.read(1), "\x06");  // its connection waits in read

    const Analyser analyser;
    links.StartCalling(2, "127.0.0.1:" + std::to_string(analyser.port), "astm", got.handler());
    const Peer called = analyser.accept();  // the call waits in read
    ASSERT_GE(called.fd, 0);

    int master = -1, slave = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    const Peer line(master);
    links.StartSerial(3, Serial{.port = name}, "astm", got.handler());  // the serial line waits in read
    close(slave);

    links.StartCalling(4, "127.0.0.1:1", "astm", got.handler());  // waiting out its retry
    EXPECT_GT(threads(), before);
    links.StopAll();
    EXPECT_EQ(threads(), before);  // every task ended before StopAll returned
    EXPECT_TRUE(connected.closedByOtherSide());
    EXPECT_FALSE(links.status(1));
  }
  EXPECT_EQ(threads(), before);
}

}  // namespace
}  // namespace sv::analyser
