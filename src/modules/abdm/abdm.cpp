/*
 * Keeps a clinic's ABDM settings and runs its exchange with the relay. Save checks what is entered
 * and seals the key; values reads it all back with the key opened, and both the settings page and
 * the relay client are built from that map. Collect drives one pass: it makes the client, reads
 * the inbox, records Up or Down, and acknowledges messages only after Receive has stored them.
 * Requests and passes share the connection states in conns_, so these are touched only under mu_,
 * which is not held during database or relay calls.
 */
#include "modules/abdm/abdm.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "abdm/address.hpp"
#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "modules/abdm/queries.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

constexpr std::string_view Prefix = "abdm.";
constexpr std::string_view KeyKey = "abdm.relay_key";

// The sealed key belongs to the clinic and its setting: copied anywhere else it does not open.
std::string keyOwner(const Ctx& ctx) { return fmt::format("clinic {} {}", ctx.clinicId().value_or(1), KeyKey); }

std::int64_t clinicOf(const Ctx& ctx) { return ctx.clinicId().value_or(0); }

// Only a stored "1" is on: a missing setting reads as off, so a clinic that has saved nothing has
// every switch off.
bool on(const std::map<std::string, std::string, std::less<>>& v, std::string_view key) {
  auto it = v.find(key);
  return it != v.end() && it->second == "1";
}

std::string valueOf(const std::map<std::string, std::string, std::less<>>& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() ? std::string() : it->second;
}

const char* flag(bool b) { return b ? "1" : "0"; }

}  // namespace

// Relies on SQLTime giving a ten-character date, one separator and the time: "2025-03-04 05:06:07"
// becomes "2025-03-04T05:06:07Z".
std::string utcStamp(Time t) {
  std::string s = SQLTime(t);
  s[10] = 'T';
  s.push_back('Z');
  return s;
}

// Both IDs are escaped so that neither can end its parameter. "IN1234567890" at "reception" gives
// the host followed by "/share-profile?hip-id=IN1234567890&counter-id=reception".
std::string ShareQR(const ABDMPlaces& places, std::string_view hfrId, std::string_view counterId, bool live) {
  return fmt::format("{}/share-profile?hip-id={}&counter-id={}", live ? places.shareLive : places.shareSandbox,
                     queryEscape(hfrId), queryEscape(counterId));
}

ABDM::ABDM(store::DB& db, Sealer sealer, Logger log, bool devMode, ABDMPlaces places, const Clock& clock)
    : db_(&db), sealer_(std::move(sealer)), log_(std::move(log)), devMode_(devMode), places_(std::move(places)),
      clock_(&clock) {}

std::map<std::string, std::string, std::less<>> ABDM::values(const Ctx& ctx) const {
  std::map<std::string, std::string, std::less<>> out;
  try {
    for (auto& [key, value] : store::settingsWithPrefix(ctx, *db_, Prefix)) out[key] = std::move(value);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the ABDM settings");
  }
  openKey(ctx, out);
  return out;
}

// A key that does not open is cleared, not left sealed: Relay and Settings test only for an empty
// value, and would otherwise take the sealed text for a usable key.
void ABDM::openKey(const Ctx& ctx, std::map<std::string, std::string, std::less<>>& v) const {
  if (auto it = v.find(KeyKey); it != v.end() && !it->second.empty()) {
    if (auto key = sealer_.open(it->second, keyOwner(ctx))) {
      it->second = std::move(*key);
    } else {
      log_.warn("the stored ABDM relay key does not open with this server's key; it reads as none");
      it->second.clear();
    }
  }
}

std::optional<abdm::RelayClient> ABDM::Relay(const Ctx& ctx) const {
  auto v = orNone(ctx, log_, "reading the ABDM settings", {AnyFault}, [&] { return values(ctx); });
  if (!v) return std::nullopt;
  return Relay(*v);
}

std::optional<abdm::RelayClient> ABDM::Relay(const std::map<std::string, std::string, std::less<>>& v) const {
  std::string hfr = valueOf(v, "abdm.hfr_id"), key = valueOf(v, KeyKey), url = valueOf(v, "abdm.relay_url");
  // The facility ID and the key are both required; a missing relay address is not a reason to
  // stop, as the built-in one takes its place below.
  if (hfr.empty() || key.empty()) return std::nullopt;
  abdm::RelayClient c;
  c.URL = url.empty() ? places_.defaultRelay : url;
  c.Key = std::move(key);
  c.PlainLoopback = devMode_;
  return c;
}

int ABDM::Receive(const Ctx& ctx, const std::vector<abdm::Message>& messages) {
  int added = 0;
  for (const auto& m : messages) {
    try {
      // Each message is stored by its own statement, with no transaction opened here. If the third
      // of five fails, the call throws and Collect acknowledges none, so all five come again;
      // counting affected rows leaves those already kept out of the total.
      added += int(db_->Exec(ctx, q::abdm_message_keep, m.requestId, m.hip, m.path, m.body.text).rowsAffected);
    } catch (const std::exception& e) {
      throw wrap(e, "keeping a message from ABDM");
    }
  }
  if (!messages.empty()) {
    std::lock_guard lock(mu_);
    conns_[clinicOf(ctx)].lastMessage = RFC3339(clock_->now());
  }
  return added;
}

void ABDM::Up(const Ctx& ctx) {
  std::lock_guard lock(mu_);
  auto& c = conns_[clinicOf(ctx)];
  // A connection that is already up keeps its first time, so "since" tells when it came up and not
  // when the last pass ran.
  if (c.state == "up") return;
  c.state = "up";
  c.since = RFC3339(clock_->now());
  c.error.clear();
}

void ABDM::Down(const Ctx& ctx, const std::exception& why) {
  std::lock_guard lock(mu_);
  auto& c = conns_[clinicOf(ctx)];
  // Must run before the state is set: only the change to down moves the time. Passes failing at
  // 10:00 and 10:05 leave "since" at 10:00, while the error text follows the latest failure.
  if (c.state != "down") c.since = RFC3339(clock_->now());
  c.state = "down";
  c.error = is(why, abdm::ErrRelayKey) ? "the relay does not know this clinic's key \u2014 check it with Halvorin"
                                       : "the relay could not be reached";
}

bool ABDM::Collect(const Ctx& ctx) {
  auto relay = Relay(ctx);
  if (!relay) return false;
  std::vector<abdm::Message> messages;
  try {
    // The clinic's connection is not held while the relay is waited on.
    db_->Away(ctx, [&] { messages = relay->Inbox(ctx, std::chrono::seconds(0)); });
  } catch (const std::exception& e) {  // clean-up: kept as the connection's state; a stop records nothing
    if (!ctx.done()) Down(ctx, e);
    return false;
  }
  // Set as soon as the inbox has been read: a fault in storing the messages is not the relay's and
  // leaves the connection up.
  Up(ctx);
  // Nothing is acknowledged unless kept: the relay delivers the same messages again.
  if (!orNone(ctx, log_, "could not keep what ABDM sent", {AnyFault}, [&] { Receive(ctx, messages); })) return false;
  if (messages.empty()) return true;
  std::vector<std::int64_t> ids;
  ids.reserve(messages.size());
  for (const auto& m : messages) ids.push_back(m.id);
  // A failed acknowledgement is only logged and the pass still succeeds, since the messages are
  // already stored and a second delivery is kept once.
  orNone(ctx, log_, "could not tell the relay what was received", {AnyFault},
         [&] { db_->Away(ctx, [&] { relay->Ack(ctx, ids); }); });
  return true;
}

ABDMConnection ABDM::connection(const Ctx& ctx) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(clinicOf(ctx));
  return it == conns_.end() ? ABDMConnection{} : it->second;
}

ABDMSettings ABDM::Settings(const Ctx& ctx) const {
  auto v = values(ctx);
  ABDMSettings s;
  s.hfrId = valueOf(v, "abdm.hfr_id");
  s.facilityName = valueOf(v, "abdm.facility_name");
  s.relayUrl = valueOf(v, "abdm.relay_url");
  // Judged on the opened key, so a stored key that no longer opens shows as not set. The page
  // learns only whether there is a key, not its text.
  s.keySet = !valueOf(v, KeyKey).empty();
  s.parts = {on(v, "abdm.abha"), on(v, "abdm.scan_share"), on(v, "abdm.share"), on(v, "abdm.fetch")};
  s.live = on(v, "abdm.live");
  if (!s.hfrId.empty()) s.shareQr = ShareQR(places_, s.hfrId, "reception", s.live);
  if (s.relayUrl.empty()) s.relayUrl = places_.defaultRelay;
  try {
    s.doctors = db_->All(ctx, q::abdm_doctors);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the doctors");
  }
  // The two counts are extras: a fault in either is logged and shown as 0, while a fault in the
  // settings or the doctors fails the whole page.
  s.waiting = orNone(ctx, log_, "counting the waiting ABDM messages", {AnyFault}, [&] {
                return db_->Value<std::int64_t>(ctx, q::abdm_waiting);
              }).value_or(0);
  s.today = orNone(ctx, log_, "counting today's ABDM messages", {AnyFault}, [&] {
              return db_->Value<std::int64_t>(ctx, q::abdm_since, SQLTime(startOfToday(*clock_)));
            }).value_or(0);
  s.connection = connection(ctx);
  // Missing settings outrank whatever the last pass recorded, and the old times and error go with
  // it. With both present but no pass recorded yet, the page says "connecting".
  if (s.hfrId.empty() || !s.keySet)
    s.connection = {"off"};
  else if (s.connection.state.empty())
    s.connection = {"connecting"};
  return s;
}

// All checks come before the first write, so a refused form changes nothing. An empty facility ID
// is accepted and switches the relay off; " in1234567890 " is stored as "IN1234567890".
void ABDM::Save(const Ctx& ctx, ABDMSave in) {
  std::string hfr = asciiUpper(trimSpace(in.hfrId));
  static const re2::RE2 hfrPattern(R"(^IN\d{10}$)");
  if (!hfr.empty() && !re2::RE2::FullMatch(hfr, hfrPattern)) throw refuse(ErrFacilityID, 400);
  std::string url(trimSpace(in.relayUrl));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.empty()) {
    auto checked = abdm::relayAddress(url, devMode_);
    if (!checked) throw refuse(ErrRelayOverHTTPS, 400);
    url = std::move(*checked);
  }
  std::string key(trimSpace(in.relayKey));
  std::vector<store::Setting> writes = {
      {"abdm.hfr_id", hfr},
      {"abdm.facility_name", std::string(trimSpace(in.facilityName))},
      {"abdm.relay_url", url},
  };
  // An empty key field keeps the stored key, as the page cannot show it to be sent back. A new key
  // is sealed under the same owner text that openKey uses; the two must stay alike or it will not
  // open.
  if (!key.empty()) writes.emplace_back(std::string(KeyKey), sealer_.seal(key, keyOwner(ctx)));
  writes.insert(writes.end(), {{"abdm.abha", flag(in.parts.abha)},
                               {"abdm.scan_share", flag(in.parts.scanShare)},
                               {"abdm.share", flag(in.parts.share)},
                               {"abdm.fetch", flag(in.parts.fetch)},
                               {"abdm.live", flag(in.live)}});
  // One transaction for all the settings, so that a fault part-way cannot leave a new facility ID
  // beside an old key.
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    for (const auto& [k, value] : writes) {
      try {
        store::putSetting(ctx, tx, k, value);
      } catch (const std::exception& e) {
        throw wrapf(e, "saving {}", k);
      }
    }
  });
  // Reached only after the settings are written. The state learned with the old settings is
  // dropped whole, and the next pass sets it anew.
  std::lock_guard lock(mu_);
  conns_[clinicOf(ctx)] = {"connecting"};
}

void ABDM::SetHPR(const Ctx& ctx, std::int64_t staffId, std::string_view text) const {
  std::string id(trimSpace(text));
  // Fourteen characters without a hyphen are grouped 2-4-4-4: "71123456789012" becomes
  // "71-1234-5678-9012". The pattern below still refuses letters, and an empty text passes it to
  // clear the ID.
  if (id.size() == 14 && id.find('-') == std::string::npos)
    id = fmt::format("{}-{}-{}-{}", id.substr(0, 2), id.substr(2, 4), id.substr(6, 4), id.substr(10, 4));
  static const re2::RE2 hprPattern(R"(^\d{2}-\d{4}-\d{4}-\d{4}$)");
  if (!id.empty() && !re2::RE2::FullMatch(id, hprPattern)) throw refuse(ErrHPRID, 400);
  std::int64_t changed = 0;
  try {
    changed = db_->Exec(ctx, q::staff_hpr_set, id, staffId).rowsAffected;
  } catch (const std::exception& e) {
    throw wrap(e, "saving the HPR ID");
  }
  if (changed == 0) throw Error(ErrNotFound);
}

}  // namespace sv::service
