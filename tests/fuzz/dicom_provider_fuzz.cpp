// libFuzzer: a hostile peer's bytes fed to one association of the provider. Half the inputs follow
// a valid association request, so that the P-DATA loop is reached; the rest stand alone.
#include <algorithm>
#include <cstring>
#include <string>

#include "dicomnet/associate.hpp"
#include "dicomnet/pdu.hpp"
#include "dicomnet/server.hpp"

namespace {

using namespace sv::dicomnet;

// A connection held in memory: reads hand out the input in order, then throw ErrClosed as if the
// peer had hung up. Writes and deadlines are dropped, so replies have no effect on what is read
// next.
class FuzzConn final : public Conn {
 public:
  explicit FuzzConn(std::string in) : in_(std::move(in)) {}
  std::size_t readSome(char* into, std::size_t n) override {
    if (at_ == in_.size()) throw sv::Error(ErrClosed);
    // With ten bytes left, reads of six return six, then four, and the next one throws.
    std::size_t k = std::min(n, in_.size() - at_);
    std::memcpy(into, in_.data() + at_, k);
    at_ += k;
    return k;
  }
  void write(std::string_view) override {}
  void setDeadline(std::chrono::steady_clock::time_point) override {}

 private:
  std::string in_;
  std::size_t at_ = 0;
};

// Built on the first call and shared by later inputs; its callbacks keep no state between them.
// Worklist echoes up to 64 bytes of the identifier as its one result.
const Server& server() {
  static const Server s = [] {
    Server s;
    s.AETitle = "SORVANTILE";
    s.Store = [](Received&) -> std::optional<sv::Error> { return std::nullopt; };
    s.Worklist = [](const std::string&, std::string_view id, const std::string&) {
      return std::vector<std::string>{std::string(id.substr(0, 64))};
    };
    return s;
  }();
  return s;
}

std::string request() {
  const std::pair<std::string, std::string> contexts[] = {
      {std::string(VerificationClass), std::string(ImplicitLittle)},
      {"1.2.840.10008.5.1.4.1.1.2", std::string(ExplicitLittle)},
      {std::string(WorklistClass), std::string(ExplicitLittle)}};
  std::string body = associateRQ("SORVANTILE", "FUZZ", contexts);
  // The header is the type byte, a zero byte and the body's length as four big-endian bytes, so
  // the body has to be built first.
  std::string pdu = {static_cast<char>(AssociateRQ), 0};
  putBE32(pdu, static_cast<std::uint32_t>(body.size()));
  return pdu + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first input byte only steers: odd puts the request in front, even sends the remaining
  // bytes alone.
  if (data[0] & 1) in = request() + in;
  FuzzConn conn(std::move(in));
  server().handle(conn, "127.0.0.1:104");
  return 0;
}
