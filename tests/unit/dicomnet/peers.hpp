#pragma once
// The peers of the upper layer's tests: an in-memory connection that hands out its input in
// chunks of a chosen size and keeps what is written, a connection over a socket, and a recording
// store provider on loopback that answers as it is told.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dicomenc/dicomenc.hpp"
#include "dicomnet/associate.hpp"
#include "dicomnet/conn.hpp"
#include "dicomnet/pdu.hpp"
#include "support/listener.hpp"

namespace sv::dicomnet::test {

// The text of the sv::Error that f throws; empty when it throws none.
template <typename F>
std::string thrown(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

inline constexpr std::string_view kCT = "1.2.840.10008.5.1.4.1.1.2";

// A small image object as a Part 10 file, its pixel data `pixels` bytes.
inline std::string object(std::string_view cls, std::string_view inst, std::string_view ts = "1.2.840.10008.1.2.1",
                   std::size_t pixels = 64) {
  bool explicitVR = ts != "1.2.840.10008.1.2";
  std::vector<dicomenc::Elem> ds = {
      dicomenc::Elem(0x00080016, "UI", std::string(cls)),       dicomenc::Elem(0x00080018, "UI", std::string(inst)),
      dicomenc::Elem(0x00080060, "CS", std::string("OT")),      dicomenc::Elem(0x00100010, "PN", std::string("Rao^Asha")),
      dicomenc::Elem(0x00100020, "LO", std::string("P-101")),   dicomenc::Elem(0x0020000D, "UI", std::string("1.2.826.0.1.3680043.9.1")),
      dicomenc::Elem(0x0020000E, "UI", std::string("1.2.826.0.1.3680043.9.2")),
      dicomenc::Elem(0x00280002, "US", std::uint16_t{1}),       dicomenc::Elem(0x00280004, "CS", std::string("MONOCHROME2")),
      dicomenc::Elem(0x00280010, "US", std::uint16_t{1}),       dicomenc::Elem(0x00280011, "US", static_cast<std::uint16_t>(pixels)),
      dicomenc::Elem(0x00280100, "US", std::uint16_t{8}),       dicomenc::Elem(0x00280101, "US", std::uint16_t{8}),
      dicomenc::Elem(0x00280102, "US", std::uint16_t{7}),       dicomenc::Elem(0x00280103, "US", std::uint16_t{0}),
      dicomenc::Elem(0x7FE00010, "OB", dicomenc::Bytes{std::string(pixels, '\x40')}),
  };
  return dicomenc::Part10(cls, inst, ts, dicomenc::Encode(ds, explicitVR));
}

class MemConn final : public Conn {
 public:
  explicit MemConn(std::string input = {}, std::size_t chunk = 1 << 30) : in_(std::move(input)), chunk_(chunk) {}
  std::size_t readSome(char* into, std::size_t n) override {
    largestAsk = std::max(largestAsk, n);
    if (at_ == in_.size()) throw Error(ErrClosed);
    std::size_t k = std::min({n, chunk_, in_.size() - at_});
    std::memcpy(into, in_.data() + at_, k);
    at_ += k;
    return k;
  }
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  void setDeadline(std::chrono::steady_clock::time_point) override {}

  std::vector<std::string> writes;
  std::size_t largestAsk = 0;  // the most bytes one read asked for

 private:
  std::string in_;
  std::size_t chunk_, at_ = 0;
};

class FdConn final : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }
  std::size_t readSome(char* into, std::size_t n) override {
    // Only a guard against a hung server: longer than a test's own waits (a Store that holds its
    // answer up to 30 s for the other peers), also on a loaded machine.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) throw Error(ErrDeadline);
    ssize_t k = ::recv(fd_, into, n, 0);
    if (k <= 0) throw Error(ErrClosed);
    return static_cast<std::size_t>(k);
  }
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t k = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (k <= 0) throw Error(ErrClosed);
      bytes.remove_prefix(static_cast<std::size_t>(k));
    }
  }
  void setDeadline(std::chrono::steady_clock::time_point) override {}

 private:
  int fd_;
};

// One C-STORE as the provider saw it.
struct Stored {
  std::uint8_t ctx = 0;
  std::uint16_t messageId = 0;
  std::string command, dataSet;
  std::vector<std::size_t> fragments;  // the data set's PDV fragment lengths
};

// The value of a 16-bit element of an implicit little-endian command set.
inline std::uint16_t commandUS(std::string_view cmd, std::uint32_t tag) {
  auto le16 = [&](std::size_t i) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(cmd[i]) | static_cast<std::uint8_t>(cmd[i + 1]) << 8);
  };
  for (std::size_t at = 0; at + 8 <= cmd.size();) {
    std::uint32_t t = static_cast<std::uint32_t>(le16(at)) << 16 | le16(at + 2);
    std::uint32_t len = le16(at + 4) | static_cast<std::uint32_t>(le16(at + 6)) << 16;
    if (t == tag && len == 2 && at + 10 <= cmd.size()) return le16(at + 8);
    at += 8 + len;
  }
  return 0xFFFF;
}

// A provider for one association. It answers the request as scripted, records every C-STORE and
// answers each with the next status of its list (0x0000 when the list runs out).
class Provider {
 public:
  enum class Answer { Accept, Reject, Abort };
  struct Script {
    Answer answer = Answer::Accept;
    std::string rejectBody;                      // the A-ASSOCIATE-RJ body
    std::map<std::uint8_t, std::uint8_t> refuse;  // context id -> result other than 0
    std::uint32_t offeredMax = 65536;
    std::vector<std::uint16_t> statuses;
  };

  explicit Provider(Script script) : script_(std::move(script)), listener_(sv::test::listenOn("127.0.0.1")) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Provider() {
    wait();
    ::close(listener_.fd);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port); }

  // What it saw, to be read once wait() has returned.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::string request;  // the A-ASSOCIATE-RQ body
  std::vector<Stored> stores;
  bool released = false;

 private:
  void serve() {
    pollfd p{listener_.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    FdConn conn(::accept(listener_.fd, nullptr, nullptr));
    try {
      Reader in(conn);
      request = readPDU(in).body;
      if (script_.answer == Answer::Reject) return writePDU(conn, AssociateRJ, script_.rejectBody);
      if (script_.answer == Answer::Abort) return writePDU(conn, Abort, abortBody(2, 0));
      Association a = parseAssociate(request);
      for (auto& [id, c] : a.contexts) {
        if (auto r = script_.refuse.find(id); r != script_.refuse.end()) c.result = r->second;
      }
      std::string ac = associateAC(a);
      // The maximum this provider offers, in place of the program's own.
      std::string ui = userInfo();
      std::string mine = ui;
      for (int i = 0; i < 4; ++i) mine[8 + i] = static_cast<char>(script_.offeredMax >> (24 - 8 * i));
      ac.replace(ac.size() - ui.size(), ui.size(), mine);
      writePDU(conn, AssociateAC, ac);
      std::size_t answered = 0;
      for (;;) {
        PDU pdu = readPDU(in);
        if (pdu.type == ReleaseRQ) {
          released = true;
          return writePDU(conn, ReleaseRP, releaseBody());
        }
        Stored s;
        bool command_done = false;
        for (;;) {
          if (pdu.type != PData || pdu.body.size() < 6) return;
          std::uint32_t len = be32(pdu.body.data());
          s.ctx = static_cast<std::uint8_t>(pdu.body[4]);
          std::uint8_t control = static_cast<std::uint8_t>(pdu.body[5]);
          std::string_view frag = std::string_view(pdu.body).substr(6, len - 2);
          if (control & 1) {
            s.command += frag;
            command_done = control & 2;
          } else {
            s.dataSet += frag;
            s.fragments.push_back(frag.size());
            if (control & 2) break;
          }
          pdu = readPDU(in);
        }
        if (!command_done) return;
        s.messageId = commandUS(s.command, 0x00000110);
        std::uint16_t status = answered < script_.statuses.size() ? script_.statuses[answered] : 0;
        ++answered;
        std::vector<dicomenc::Elem> rsp = {
            dicomenc::Elem(0x00000100, "US", std::uint16_t{0x8001}),
            dicomenc::Elem(0x00000120, "US", s.messageId),
            dicomenc::Elem(0x00000800, "US", std::uint16_t{0x0101}),
            dicomenc::Elem(0x00000900, "US", status),
        };
        sendPDV(conn, s.ctx, dicomenc::Encode(rsp, false), true, 16384);
        stores.push_back(std::move(s));
      }
    } catch (const std::exception&) {  // clean-up: the sender went away; what was recorded stands
    }
  }

  Script script_;
  sv::test::Listener listener_;
  std::thread thread_;
};

}  // namespace sv::dicomnet::test
