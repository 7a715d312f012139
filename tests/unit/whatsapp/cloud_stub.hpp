#pragma once
// A stand-in for the WhatsApp Cloud API on a loopback port: it records every request (method,
// target, headers, body) and answers each as it is told, or hangs, or resets the connection.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/listener.hpp"

namespace sv::test {

class CloudStub {
 public:
  enum class Mode { Answer, Hang, Reset };
  struct Reply {
    Mode mode = Mode::Answer;
    int status = 200;
    std::string body;
    std::string headers;  // more header lines, each ended by CRLF
  };
  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit CloudStub(Reply r) : reply_(std::move(r)) {
    auto l = listenOn("127.0.0.1");
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~CloudStub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How the requests from now on are answered.
  void answerWith(Reply r) {
    std::lock_guard l(mu_);
    reply_ = std::move(r);
  }
  std::vector<Request> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // Whether a request has come in full.
  bool received() {
    std::lock_guard l(mu_);
    return !requests_.empty();
  }

 private:
  bool readable(int fd) { return test::readable(fd, stop_); }
  void serve() {
    while (readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  static std::string lower(std::string s) {
    for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  void answer(int c) {
    std::string in;
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!readable(c)) return;
      char b[4096];
      auto n = ::read(c, b, sizeof b);
      if (n <= 0) return;
      in.append(b, std::size_t(n));
    }
    Request r;
    std::size_t pos = in.find("\r\n");
    std::string line = in.substr(0, pos);
    r.method = line.substr(0, line.find(' '));
    r.target = line.substr(r.method.size() + 1, line.rfind(' ') - r.method.size() - 1);
    while (pos < end) {
      std::size_t next = in.find("\r\n", pos + 2);
      std::string h = in.substr(pos + 2, next - pos - 2);
      if (auto colon = h.find(':'); colon != std::string::npos) {
        auto value = h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers[lower(h.substr(0, colon))] = value;
      }
      pos = next;
    }
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = in.substr(end + 4);
    while (r.body.size() < length) {
      if (!readable(c)) return;
      char b[4096];
      auto n = ::read(c, b, sizeof b);
      if (n <= 0) return;
      r.body.append(b, std::size_t(n));
    }
    Reply reply;
    {
      std::lock_guard l(mu_);
      requests_.push_back(r);
      reply = reply_;
    }
    if (reply.mode == Mode::Hang) {
      while (readable(c)) {
        char b[512];
        if (::read(c, b, sizeof b) <= 0) break;
      }
      return;
    }
    if (reply.mode == Mode::Reset) {
      linger l{1, 0};  // closing now sends a reset
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
    // A reason of its own in the status line: the client must name the status by its standard phrase.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub Says So\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" +
                      reply.headers + "\r\n" + reply.body;
    for (std::size_t sent = 0; sent < out.size();) {
      auto n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client stopped reading and closed
      sent += std::size_t(n);
    }
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace sv::test
