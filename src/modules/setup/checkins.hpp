#pragma once
// The clinic edition's daily usage check-in, for a clinic that agreed to it: once a local day
// one event tells the maker that this copy is in use (a random install number, the version,
// the system and the edition; never a patient, a record or the clinic's name). After each
// accepted check-in the maker's latest-version notice is fetched and kept, so that whoever holds
// the clinic's settings learns of a newer release.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

// A release as the maker's notice gives it and as it is kept.
struct Update {
  std::string version;
  std::string released;
  std::vector<std::string> notes;
  std::string page;  // the release's page; kept only when it is an https address
};
BOOST_DESCRIBE_STRUCT(Update, (), (version, released, notes, page))

struct CheckinSettings {
  bool enabled = false;
  Omit<std::string> lastAt;
  std::vector<std::string> sends;  // what a check-in sends, for the settings page
};
BOOST_DESCRIBE_STRUCT(CheckinSettings, (), (enabled, lastAt, sends))

// The maker's endpoints, for settings that name none.
inline constexpr std::string_view MakersCheckinURL = "https://stats.sorvantile.in/api/send";
inline constexpr std::string_view MakersWebsite = "5b0e7c2a-93d4-4f61-a8e2-7c41d9f03b6e";
inline constexpr std::string_view MakersNoticeURL = "https://downloads.sorvantile.in/downloads/sorvantile/latest.json";

struct CheckinAddresses {
  std::string checkin;  // the analytics endpoint the event is posted to
  std::string website;  // the analytics site identifier; none: no check-in
  std::string notice;   // the latest-version notice
};

class Checkins {
 public:
  Checkins(store::DB& db, std::string version, std::string edition, CheckinAddresses to, Logger log);

  // Sends today's check-in when the clinic agreed and none was accepted this local day; whether
  // one was sent. An endpoint that cannot be reached is no error (the next call tries again); a
  // refusal is "the check-in was refused: " and the status line, with nothing stored.
  bool Due(const Ctx& ctx, Time now) const;
  CheckinSettings Settings(const Ctx& ctx) const;
  void SetEnabled(const Ctx& ctx, bool enabled) const;
  // The kept notice (the setting "update.latest" as q::checkin_kept_notice reads it, empty when
  // there is none) when it names a release newer than this one.
  std::optional<Update> Available(const Ctx& ctx, std::string_view kept) const;

 private:
  std::string installID(const Ctx& ctx) const;
  void readLatest(const Ctx& ctx) const;

  store::DB* db_;
  std::string version_, edition_;
  CheckinAddresses to_;
  Logger log_;
};

}  // namespace sv::service
