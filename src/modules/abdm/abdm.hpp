#pragma once
// The clinic's link to ABDM through the maker's relay: its settings, the relay client made from
// them, the inbox kept once by request id, the connection state of each clinic (in memory only),
// the collection pass, and the doctors' Healthcare Professionals Registry IDs.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abdm/relay.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "modules/desk/sealing.hpp"

namespace sv {
class Ctx;
}
namespace sv::store {
class DB;
}

namespace sv::service {

inline const ErrorKind ErrRelayOverHTTPS{"the relay is reached over https"};
inline const ErrorKind ErrFacilityID{"a Health Facility Registry ID looks like \"IN1234567890\""};
inline const ErrorKind ErrHPRID{"a Healthcare Professionals Registry ID is 14 digits, like \"71-1234-5678-9012\""};
inline const ErrorKind ErrNoFacility{"The QR is made from the facility's ID: enter it first."};

// Where the relay and ABDM's share page are: set when the program is built.
struct ABDMPlaces {
  std::string defaultRelay;  // the maker's relay, used while a clinic stores no address
  std::string shareLive;     // ABDM's production host
  std::string shareSandbox;  // ABDM's sandbox host
};
ABDMPlaces builtPlaces();

// A time as ABDM's tables keep it: RFC 3339 in UTC.
std::string utcStamp(Time t);

// The address the reception's Scan and Share QR carries.
std::string ShareQR(const ABDMPlaces& places, std::string_view hfrId, std::string_view counterId, bool live);

struct ABDMConnection {
  std::string state;  // "off", "connecting", "up", "down"
  Omit<std::string> since;
  Omit<std::string> lastMessage;
  Omit<std::string> error;
};
BOOST_DESCRIBE_STRUCT(ABDMConnection, (), (state, since, lastMessage, error))

struct ABDMParts {
  bool abha = false;
  bool scanShare = false;
  bool share = false;
  bool fetch = false;
};
BOOST_DESCRIBE_STRUCT(ABDMParts, (), (abha, scanShare, share, fetch))

struct ABDMDoctor {
  std::int64_t id = 0;
  std::string name;
  std::string hprId;
};
BOOST_DESCRIBE_STRUCT(ABDMDoctor, (), (id, name, hprId))

struct ABDMSettings {
  std::string hfrId;
  std::string facilityName;
  std::string relayUrl;
  bool keySet = false;
  ABDMParts parts;
  bool live = false;
  Omit<std::string> shareQr;
  std::vector<ABDMDoctor> doctors;
  ABDMConnection connection;
  std::int64_t waiting = 0;
  std::int64_t today = 0;
};
BOOST_DESCRIBE_STRUCT(ABDMSettings, (),
                      (hfrId, facilityName, relayUrl, keySet, parts, live, shareQr, doctors, connection, waiting, today))

struct ABDMSave {
  std::string hfrId;
  std::string facilityName;
  std::string relayUrl;
  std::string relayKey;
  ABDMParts parts;
  bool live = false;
};
BOOST_DESCRIBE_STRUCT(ABDMSave, (), (hfrId, facilityName, relayUrl, relayKey, parts, live))

struct HPRBody {
  std::string hprId;
};
BOOST_DESCRIBE_STRUCT(HPRBody, (), (hprId))

class ABDM {
 public:
  // `devMode`: a relay on this machine over plain http (127.0.0.1) is allowed.
  ABDM(store::DB& db, Sealer sealer, Logger log, bool devMode, ABDMPlaces places, const Clock& clock = systemClock);

  // Every "abdm." setting of the clinic, the relay key opened (empty when it does not open).
  std::map<std::string, std::string, std::less<>> values(const Ctx& ctx) const;
  // The stored relay key of settings read elsewhere opened in place (empty when it does not open).
  void openKey(const Ctx& ctx, std::map<std::string, std::string, std::less<>>& values) const;
  // The clinic's relay client; none while the facility ID or the key is missing, or the settings
  // cannot be read.
  std::optional<abdm::RelayClient> Relay(const Ctx& ctx) const;
  // The same from settings already read by `values`.
  std::optional<abdm::RelayClient> Relay(const std::map<std::string, std::string, std::less<>>& values) const;
  // Keeps each message once by request id; how many were new.
  int Receive(const Ctx& ctx, const std::vector<abdm::Message>& messages);
  void Up(const Ctx& ctx);
  void Down(const Ctx& ctx, const std::exception& why);
  // One relay pass for the clinic bound to the context: whether the inbox was read and kept, so
  // that what waits in it may be answered.
  bool Collect(const Ctx& ctx);

  ABDMSettings Settings(const Ctx& ctx) const;
  void Save(const Ctx& ctx, ABDMSave in);
  void SetHPR(const Ctx& ctx, std::int64_t staffId, std::string_view hprId) const;
  const ABDMPlaces& places() const noexcept { return places_; }

 private:
  ABDMConnection connection(const Ctx& ctx) const;

  store::DB* db_;
  Sealer sealer_;
  Logger log_;
  bool devMode_;
  ABDMPlaces places_;
  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::int64_t, ABDMConnection> conns_;  // by clinic; 0 when nothing is bound
};

}  // namespace sv::service
