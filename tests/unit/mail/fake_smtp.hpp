/*
 * Plays the server's half of one SMTP conversation on a thread of its own, so that a mail client
 * can be tested against known replies. The constructor opens the listening socket and starts the
 * thread, which accepts one connection and answers it until QUIT, a closed connection or
 * destruction. What the client sent is kept under a mutex and can be read from the test's thread
 * at any time.
 */
#pragma once
// A scripted SMTP server on a loopback address, for one connection: it records the commands and
// the raw data phase, and refuses the step it is told to. No TLS: it never offers STARTTLS.

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/listener.hpp"

namespace sv::test {

class FakeSMTP {
 public:
  struct Options {
    // Compared with the name of each step; a text that matches none refuses nothing.
    std::string refuse;      // "MAIL", "RCPT", "DATA" or "END" (the verdict on the message)
    // Changes only the EHLO reply; an AUTH sent regardless is still accepted.
    bool offerAuth = true;
    bool silent = false;     // accepts and never greets
  };

  FakeSMTP() : FakeSMTP("127.0.0.1", Options()) {}
  explicit FakeSMTP(const char* ip) : FakeSMTP(ip, Options()) {}
  // The socket is listening before the thread starts, so port() is valid and a client may connect
  // as soon as this returns.
  FakeSMTP(const char* ip, Options o) : opts_(std::move(o)) {
    auto l = listenOn(ip);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  // The thread still uses the listening socket, so it is told to stop and joined before the socket
  // is closed.
  ~FakeSMTP() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> commands() {
    std::lock_guard l(mu_);
    return commands_;
  }
  std::string data() {
    std::lock_guard l(mu_);
    return data_;
  }
  bool connected() const { return connected_; }

 private:
  bool readable(int fd) { return test::readable(fd, stop_); }
  // The negation and cast drop the result of write without a compiler warning.
  void say(int c, const std::string& s) { (void)!::write(c, s.data(), s.size()); }
  void serve() {
    if (!readable(fd_)) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    connected_ = true;
    if (opts_.silent) {
      while (readable(c)) {
        char b[512];
        if (::read(c, b, sizeof b) <= 0) break;
      }
      ::close(c);
      return;
    }
    say(c, "220 fake ESMTP\r\n");
    // Keeps bytes between reads, since a command may arrive in pieces or several in one read.
    std::string buf;
    bool inData = false;
    bool awaitCredentials = false;
    while (readable(c)) {
      char b[4096];
      ssize_t n = ::read(c, b, sizeof b);
      if (n <= 0) break;
      buf.append(b, std::size_t(n));
      for (;;) {
        if (inData) {
          auto end = buf.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          {
            std::lock_guard l(mu_);
            // The closing dot line is kept: for "Hi\r\n.\r\n" the match is at 2 and all 7 bytes
            // are stored. Doubled leading dots stay as sent.
            data_ = buf.substr(0, end + 5);
          }
          buf.erase(0, end + 5);
          inData = false;
          say(c, opts_.refuse == "END" ? "554 5.7.1 message refused\r\n" : "250 2.0.0 queued\r\n");
          continue;
        }
        auto eol = buf.find("\r\n");
        if (eol == std::string::npos) break;
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        {
          std::lock_guard l(mu_);
          // A credentials line sent on its own is recorded here too.
          commands_.push_back(line);
        }
        // The verb ends at the first space or colon, so "mail FROM:<>" gives "MAIL" once in
        // capitals.
        std::string verb = awaitCredentials ? "" : line.substr(0, line.find_first_of(" :"));
        for (auto& ch : verb) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        if (awaitCredentials) {
          awaitCredentials = false;
          say(c, "235 2.7.0 accepted\r\n");
        } else if (verb == "EHLO")
          say(c, opts_.offerAuth ? "250-fake\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n" : "250-fake\r\n250 8BITMIME\r\n");
        else if (verb == "AUTH") {
          // Position 5 is just past "AUTH ". "AUTH PLAIN" has no further space, so the credentials
          // are asked for; with them on the same line there is one.
          if (line.find(' ', 5) == std::string::npos) {
            say(c, "334 \r\n");  // the credentials come on the next line
            awaitCredentials = true;
          } else
            say(c, "235 2.7.0 accepted\r\n");
        }
        else if (verb == "MAIL")
          say(c, opts_.refuse == "MAIL" ? "553 5.1.8 sender refused\r\n" : "250 2.1.0 ok\r\n");
        else if (verb == "RCPT")
          say(c, opts_.refuse == "RCPT" ? "550 5.1.1 no such user\r\n" : "250 2.1.5 ok\r\n");
        else if (verb == "DATA") {
          if (opts_.refuse == "DATA") {
            say(c, "554 5.3.0 no data today\r\n");
          } else {
            say(c, "354 go ahead\r\n");
            inData = true;
          }
        } else if (verb == "QUIT") {
          say(c, "221 bye\r\n");
          ::close(c);
          return;
        } else
          say(c, "502 5.5.1 not here\r\n");
      }
    }
    ::close(c);
  }

  Options opts_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  // Guards commands_ and data_, which the serving thread writes while a test may be reading.
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::string data_;
  std::thread thread_;
};

}  // namespace sv::test
