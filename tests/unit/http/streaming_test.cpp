// Bodies spooled to disk and answers streamed in pieces, through the real server over a socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "http/middleware.hpp"
#include "http/respond.hpp"
#include "http/server.hpp"
#include "http/spool.hpp"
#include "unit/store/support.hpp"

namespace sv::http {
namespace {

using namespace std::chrono_literals;

// Sends the request whole and reads until the server closes (every request says so).
std::string exchange(const std::string& address, std::string_view request) {
  auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  while (!request.empty()) {
    auto n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // refused early: the answer is read below
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

struct Answer {
  int status = 0;
  std::string head, body;
  bool whole = false;  // the body reached its declared end
};

Answer readAnswer(const std::string& raw) {
  Answer a;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = raw.substr(0, end);
  a.status = std::stoi(raw.substr(9, 3));
  std::string_view rest = std::string_view(raw).substr(end + 4);
  if (a.head.find("Transfer-Encoding: chunked") == std::string::npos) {
    a.body = rest;
    auto cl = a.head.find("Content-Length: ");
    a.whole = cl != std::string::npos && std::stoull(a.head.substr(cl + 16)) == a.body.size();
    return a;
  }
  for (;;) {
    auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return a;
    auto size = std::stoull(std::string(rest.substr(0, eol)), nullptr, 16);
    if (size == 0) {
      a.whole = rest.substr(eol) == "\r\n\r\n";
      return a;
    }
    if (rest.size() < eol + 2 + size + 2) return a;
    a.body.append(rest.substr(eol + 2, size));
    rest.remove_prefix(eol + 2 + size + 2);
  }
}

class Streaming : public ::testing::Test {
 protected:
  void serve(Handler h) {
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.maxBodyBytes = 1 << 20;  // a spooled body is no in-memory body
    o.maxHeldBodyBytes = 1 << 20;
    o.spoolDir = dir_.path();
    o.bodyLimits = [](std::string_view, std::string_view path) {
      if (path == "/checked") return BodyLimit{8 << 20, true, true, {}, true};
      return path == "/spooled" ? BodyLimit{8 << 20, true, true} : BodyLimit{};
    };
    o.headerCheck = [](Request& req, Response& res) {
      if (req.headers.get("X-Key") != std::optional<std::string_view>("good")) writeError(res, 401, "no key");
    };
    o.atOnce = [](std::string_view, std::string_view path) { return path.starts_with("/at-once"); };
    o.ioThreads = 2;
    o.workers = 2;
    server_ = std::make_unique<Server>(std::move(h), o, Logger([](std::string_view) {}));
    server_->listen();
    server_->start();
  }
  void TearDown() override {
    if (server_) server_->shutdown(5s);
  }
  std::string address() const { return server_->address(); }
  std::size_t filesLeft() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
  }

  store::testing::TempDir dir_;
  std::unique_ptr<Server> server_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

TEST_F(Streaming, ASpooledBodyReachesTheHandlerWholeInAFileAndNeverInMemory) {
  std::atomic<int> calls{0};
  std::string seen;
  bool inMemory = true;
  serve([&](Request& req, Response& res) {
    ++calls;
    inMemory = !req.body.empty();
    if (req.bodyFile) {
      seen.assign(req.bodyFile->size(), '\0');
      seen.resize(req.bodyFile->readAt(seen.data(), seen.size(), 0));
    }
    res.setBody("ok");
  });
  const auto body = pattern(5 << 20);  // past the 1 MiB in-memory maximum and budget
  auto a = readAnswer(exchange(address(), "POST /spooled HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(inMemory);
  EXPECT_TRUE(seen == body) << "the file holds " << seen.size() << " bytes";

  // Chunked, with no length declared: the same bytes.
  std::string chunked = "POST /spooled HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 700000) {
    auto piece = body.substr(at, 700000);
    chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  a = readAnswer(exchange(address(), chunked + "0\r\n\r\n"));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(seen == body);
  EXPECT_EQ(filesLeft(), 0u) << "a body file is unnamed: nothing is left behind";
}

TEST_F(Streaming, ASpooledBodyPastItsLimitIsRefusedBeforeTheHandler) {
  std::atomic<int> calls{0};
  serve([&](Request&, Response&) { ++calls; });
  const auto big = pattern((8 << 20) + 1);
  auto declared = readAnswer(exchange(address(), "POST /spooled HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                                     std::to_string(big.size()) + "\r\n\r\n"));
  EXPECT_EQ(declared.status, 413);
  std::string chunked = "POST /spooled HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n";
  EXPECT_EQ(readAnswer(exchange(address(), chunked)).status, 413);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(filesLeft(), 0u);
}

// A checked route's refusal comes before any of its body is read, held or spooled, and before a
// "100 Continue" would ask the client for it; a request that passes is read and handled as ever.
TEST_F(Streaming, ACheckedRouteRefusesOnItsHeaderAlone) {
  std::atomic<int> calls{0};
  serve([&](Request& req, Response& res) {
    ++calls;
    res.setBody(std::to_string(req.bodyFile ? req.bodyFile->size() : 0));
  });
  const std::string head = "POST /checked HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(8 << 20) + "\r\n";
  // Only the header is sent: an answer that waited for the body would never come.
  for (const auto* expect : {"", "Expect: 100-continue\r\n"}) {
    auto raw = exchange(address(), head + expect + "\r\n");
    auto a = readAnswer(raw);
    EXPECT_EQ(a.status, 401) << raw;
    EXPECT_EQ(a.body, "{\"error\":\"no key\"}\n");
  }
  EXPECT_EQ(calls, 0);
  const auto body = pattern(2 << 20);
  auto a = readAnswer(exchange(address(), "POST /checked HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Key: good\r\n"
                                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::to_string(body.size()));
  EXPECT_EQ(filesLeft(), 0u);
}

// An answer file is sent only once whole: from memory while small, past its limit from an unnamed
// file with its length, the same bytes either way and nothing left in the folder.
TEST_F(Streaming, AnAnswerFileArrivesWholeFromMemoryOrFromItsFile) {
  const auto body = pattern(3 << 20);
  serve([&](Request& req, Response& res) {
    AnswerFile file(dir_.path(), req.path == "/small" ? body.size() : 64 << 10);
    for (std::size_t at = 0; at < body.size(); at += 4000) file.out() << std::string_view(body).substr(at, 4000);
    file.send(res, 200);
    EXPECT_EQ(req.path == "/small", !res.streamed()) << req.path;
  });
  for (std::string path : {"/small", "/large"}) {
    auto a = readAnswer(exchange(address(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_TRUE(a.whole) << path;
    EXPECT_TRUE(a.body == body) << path << ": " << a.body.size() << " bytes";
  }
  EXPECT_EQ(filesLeft(), 0u);
}

TEST_F(Streaming, AnAnswerFileThatCannotBeKeptFailsItsWriterAndSendsNothing) {
  AnswerFile file(dir_.path() / "gone", 16);  // past 16 bytes it needs a folder that is not there
  file.out() << "sixteen bytes ok";
  EXPECT_TRUE(file.out());
  file.out() << "and more";
  EXPECT_FALSE(file.out());
  Response res;
  EXPECT_THROW(file.send(res, 200), Error);
  EXPECT_FALSE(res.written());
}

// The writer outlives the time-out layer's deadline: an answer that has begun is not cut.
TEST_F(Streaming, AStreamedAnswerArrivesWholeChunkedOrWithItsLengthPastTheTimeLimit) {
  const auto body = pattern(3 << 20);
  serve(timeout(50ms)([&](Request& req, Response& res) {
    std::optional<std::uint64_t> length;
    if (req.path == "/length") length = body.size();
    res.headers.set("Content-Type", "application/octet-stream");
    res.stream(200, {length, [&](const Response::Put& put) {
                       for (std::size_t at = 0; at < body.size(); at += 1000) {
                         if (at == 2000000) std::this_thread::sleep_for(100ms);
                         put(std::string_view(body).substr(at, 1000));
                       }
                     }});
  }));
  for (std::string path : {"/chunked", "/length"}) {
    auto a = readAnswer(exchange(address(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_TRUE(a.whole) << path;
    EXPECT_TRUE(a.body == body) << path << ": " << a.body.size() << " bytes";
  }
  // HTTP/1.0 has no chunks: the body ends with the connection.
  auto a = readAnswer(exchange(address(), "GET /chunked HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == body);
  EXPECT_NE(a.head.find("Connection: close"), std::string::npos);
}

// A failure never reads as a whole answer: before anything is sent it is a 500; after, the
// answer ends short (no last chunk, fewer bytes than its length) and the connection with it.
TEST_F(Streaming, AWriterThatFailsNeverGivesAWholeAnswer) {
  serve([&](Request& req, Response& res) {
    std::uint64_t declared = req.path.ends_with("long") ? 600000 : 500000;
    std::optional<std::uint64_t> length;
    if (req.path.starts_with("/length")) length = declared;
    const bool early = req.path == "/early";
    res.stream(200, {length, [early, declared](const Response::Put& put) {
                       if (early) throw Error("a file that cannot be read");
                       put(std::string(500000, 'x'));
                       if (declared == 500000) throw Error("a file that ends halfway");
                     }});
  });
  struct Case {
    std::string path;
    int status;
  } cases[] = {{"/early", 500}, {"/chunked", 200}, {"/length", 200}, {"/length-long", 200}};
  for (auto& c : cases) {
    auto a = readAnswer(exchange(address(), "GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_FALSE(a.whole && c.status == 200) << c.path;
  }
}

// A route answered at once runs on the connection's I/O thread; what it leaves to wait for runs
// on a worker and finishes the same answer; an answer in pieces is still written from a worker
// (each piece waits on the socket, which the I/O thread must serve); a fault is a 500 and the
// connection serves the next request. Other routes never run on an I/O thread.
TEST_F(Streaming, ARouteAnsweredAtOnceLeavesWhatWaitsToAWorker) {
  std::mutex mu;
  std::map<std::string, std::thread::id> where;
  serve([&](Request& req, Response& res) {
    {
      std::lock_guard lock(mu);
      where[req.path] = std::this_thread::get_id();
    }
    res.headers.set("X-Thread", req.ioThread ? "io" : "worker");
    if (req.path == "/at-once/fault") throw Error("a fault on the I/O thread");
    if (req.path == "/at-once/later") {
      res.onWorker = [&, path = req.path](Response& r) {
        std::lock_guard lock(mu);
        where[path + "+"] = std::this_thread::get_id();
        r.setBody("later");
      };
      return;
    }
    if (req.path == "/at-once/pieces") {
      res.stream(200, {std::nullopt, [](const Response::Put& put) {
                         for (int i = 0; i < 4; ++i) put(std::string(300 << 10, 'p'));
                       }});
      return;
    }
    res.setBody("now");
  });
  auto a = readAnswer(exchange(address(), "GET /at-once/now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(a.body, "now");
  EXPECT_NE(a.head.find("X-Thread: io"), std::string::npos) << a.head;

  a = readAnswer(exchange(address(), "GET /at-once/later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(a.body, "later");
  EXPECT_NE(a.head.find("X-Thread: io"), std::string::npos) << a.head;

  a = readAnswer(exchange(address(), "GET /at-once/pieces HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(a.whole);
  EXPECT_EQ(a.body.size(), std::size_t(4 * (300 << 10)));

  // The fault's 500, then the next request on the same connection.
  auto two = exchange(address(), "GET /at-once/fault HTTP/1.1\r\nHost: x\r\n\r\nGET /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.rfind("HTTP/1.1 500", 0), 0u) << two;
  auto second = two.find("HTTP/1.1 200");
  ASSERT_NE(second, std::string::npos) << two;
  EXPECT_NE(two.find("X-Thread: worker", second), std::string::npos) << two;

  std::lock_guard lock(mu);
  EXPECT_NE(where["/at-once/later+"], where["/at-once/later"]);
  EXPECT_NE(where["/elsewhere"], where["/at-once/now"]);
}

}  // namespace
}  // namespace sv::http
