#pragma once
// The clinic edition's links to its analysers, one per analyser id: a TCP port listened on, an
// analyser's own address called and redialled, or a serial port held and reopened. Each runs the
// line conversation (conversation.hpp) and keeps a status for the set-up screens.
//
// Every link is a thread of its own (and one per accepted connection) that waits in poll on its
// line and on the link's stop signal together, so `Stop` ends it promptly wherever it waits; `Stop`
// returns once its threads have ended. One registry lock guards the links and their statuses; it is
// never held while a handler runs or a line is read or written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analyser/conversation.hpp"
#include "analyser/serial.hpp"
#include "core/time.hpp"

namespace sv {
class Logger;
}

namespace sv::analyser {

// What the set-up screens show of a link.
struct Status {
  bool listening = false;  // the port is listened on, the call is connected, the serial port is open
  std::string address;     // the listening address, the called one, or the serial settings' String
  std::string peer;        // the last accepted connection's address, or the called one; empty for serial
  Time lastAt{};           // the last complete message; zero until then
  std::string error;       // the last failure; empty when there is none
};

// Opens a serial port: an open descriptor, or an Error with the cause.
using OpenSerial = std::function<int(const Serial&)>;
// The system's serial port: raw, blocking reads, the settings' speed, bits, parity and stop bits,
// no flow control.
int openSerialPort(const Serial& s);

struct LinkTimes {
  std::chrono::milliseconds readDeadline = std::chrono::minutes(10);  // listen links, reset by every byte
  std::chrono::milliseconds dial = std::chrono::seconds(10);
  std::chrono::milliseconds retry = std::chrono::seconds(30);  // before a redial or a reopen
};

// Whether a listen link may talk to a peer at this IP address (IPv4-mapped addresses as IPv4): the
// clinic network and what the clinic adds. A peer refused is closed before a byte is read.
using AdmitPeer = std::function<bool(std::string_view ip)>;
// The setting that the warning about a refused peer names.
inline constexpr std::string_view DeviceNetworks = "SORVANTILE_DEVICE_NETWORKS";

// A listen link holds no more connections than this; one more is closed at once.
inline constexpr int MaxConnections = 16;

class Listeners {
 public:
  Listeners(const Logger& logger, const Clock& clock, AdmitPeer admit, LinkTimes times = {},
            OpenSerial open = openSerialPort);
  ~Listeners();  // StopAll
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Listens on the address (":5100" for every interface), replacing the id's link. When listening
  // fails the link is still registered, not listening, with the cause, and an Error is thrown.
  void Start(std::int64_t id, std::string_view address, std::string_view protocol, Handler handler);
  // Calls host:port and redials every `retry` once the call ends or fails; an address without a
  // port is refused (Error) before anything changes.
  void StartCalling(std::int64_t id, std::string_view address, std::string_view protocol, Handler handler);
  // Holds the serial port, reopening it every `retry`. Bad settings are refused (Error) with no
  // link; a port that does not open now is registered and retried, and an Error tells why.
  void StartSerial(std::int64_t id, Serial settings, std::string_view protocol, Handler handler);
  // Ends the id's link and its connections, and returns once they have ended; nothing for an id
  // without a link.
  void Stop(std::int64_t id);
  void StopAll();
  // A copy of the id's status; none when it has no link.
  std::optional<Status> status(std::int64_t id) const;

  struct Link;

 private:
  void replace(std::int64_t id, std::shared_ptr<Link> link);
  void stopLink(std::shared_ptr<Link> link);

  const Logger& logger_;
  const Clock& clock_;
  const AdmitPeer admit_;
  const LinkTimes times_;
  const OpenSerial open_;
  mutable std::mutex mu_;  // guards links_ and every link's status
  std::map<std::int64_t, std::shared_ptr<Link>> links_;
};

}  // namespace sv::analyser
