#pragma once
// The client of the maker's ABDM relay: the web service that keeps each clinic's inbox of ABDM
// callbacks and forwards the clinic's own calls to the national gateway. Three requests, each
// with a deadline of its own and ended early with the caller's context.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace sv {
class Ctx;
}

namespace sv::json {
class Writer;
}
namespace boost::json {
class value;
}

namespace sv::abdm {

// The relay answered 401: it does not know the clinic's key. Compared by identity.
inline const ErrorKind ErrRelayKey{"that relay key is not known"};

// A JSON value carried as it stands (ABDM's bodies are passed on, not read here).
struct RawJSON {
  std::string text;
  bool empty() const noexcept { return text.empty(); }
};
void writeJson(json::Writer& w, const RawJSON& v);
void readJson(const boost::json::value& j, RawJSON& v);

// Bytes carried as standard base64 text; a text that is not such base64 is refused.
struct Bytes {
  std::string bytes;
  bool empty() const noexcept { return bytes.empty(); }
};
void writeJson(json::Writer& w, const Bytes& v);
void readJson(const boost::json::value& j, Bytes& v);

// One call to ABDM through the relay.
struct Call {
  Omit<std::string> service;  // "abha" for the ABHA calls
  std::string method;
  std::string path;
  std::string hip;
  Omit<RawJSON> body;
  Omit<std::string> userToken;
};
BOOST_DESCRIBE_STRUCT(Call, (), (service, method, path, hip, body, userToken))

// ABDM's reply to a call: its status (300 or more is ABDM's refusal) and body or data.
struct Answer {
  int status = 0;
  Omit<RawJSON> body;
  Omit<Bytes> data;
  Omit<std::string> type;
};
BOOST_DESCRIBE_STRUCT(Answer, (), (status, body, data, type))

// A callback ABDM sent to the clinic's facility, as the relay keeps it.
struct Message {
  std::int64_t id = 0;  // the relay's number, for the acknowledgement
  std::string requestId;
  std::string hip;
  std::string path;
  Omit<std::map<std::string, std::string>> header;
  Omit<RawJSON> body;
  std::string received;
};
BOOST_DESCRIBE_STRUCT(Message, (), (id, requestId, hip, path, header, body, received))

// What every ABHA call leaves through.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual Answer Gateway(const Ctx& ctx, const Call& call) const = 0;
};

class RelayClient final : public Caller {
 public:
  std::string URL;  // the base address
  std::string Key;  // the clinic's bearer key
  // Plain http to 127.0.0.1 (developer mode); otherwise only https, never to a loopback, private,
  // link-local or unique-local address.
  bool PlainLoopback = false;

  // The messages the relay holds; it may hold the request open for `wait`.
  std::vector<Message> Inbox(const Ctx& ctx, std::chrono::seconds wait) const;
  // Tells the relay which messages were taken; an empty list sends nothing.
  void Ack(const Ctx& ctx, const std::vector<std::int64_t>& ids) const;
  // A transport or relay failure is thrown; ABDM's own refusal is an Answer of status 300 or more.
  Answer Gateway(const Ctx& ctx, const Call& call) const override;

 private:
  std::string send(const Ctx& ctx, const char* method, std::string_view path, const std::string* body,
                   std::chrono::seconds deadline) const;
};

}  // namespace sv::abdm
