#include "modules/setup/checkins.hpp"

#include <chrono>

#include "core/ctx.hpp"
#include "core/curl.hpp"
#include "core/json.hpp"
#include "core/none.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "modules/setup/versions.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

#ifdef _WIN32
constexpr std::string_view System = "windows";
#else
constexpr std::string_view System = "linux";
#endif
// The name of the product's site, as the analytics service knows it.
constexpr std::string_view SiteHost = "sorvantile.in";
constexpr auto Patience = std::chrono::seconds(10);
constexpr std::size_t NoticeCap = 64 * 1024;

// The event, its members declared in the order of their keys at every level.
struct EventData {
  std::string edition, install, os, version;
};
BOOST_DESCRIBE_STRUCT(EventData, (), (edition, install, os, version))
struct EventPayload {
  EventData data;
  std::string hostname, language, name, screen, title, url, website;
};
BOOST_DESCRIBE_STRUCT(EventPayload, (), (data, hostname, language, name, screen, title, url, website))
struct Event {
  EventPayload payload;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(Event, (), (payload, type))

// One exchange with a peer: whether it answered, its status and status line, and up to `cap`
// bytes of its body (`over` when it sent more).
struct Exchange {
  bool reached = false;
  long status = 0;
  std::string statusLine;
  std::string body;
  std::size_t cap = 0;
  bool over = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    x->statusLine = sp == std::string_view::npos ? "" : std::string(trimSpace(line.substr(sp + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (x->body.size() + len > x->cap) {
    x->over = true;
    return 0;  // nothing past the cap is read
  }
  x->body.append(data, len);
  return len;
}

// A GET, or a POST of `post` as JSON; never throws for the peer's sake: a peer that cannot be
// reached, or a reply that cannot be read whole, comes back not reached.
Exchange exchange(const Ctx& ctx, const std::string& url, const std::string* post, std::string_view userAgent,
                  std::size_t cap) {
  constexpr std::string_view Preparing = "preparing the check-in";
  Exchange x;
  x.cap = cap;
  curl::start();
  curl::Easy easy;
  if (!easy.h) throw Error("libcurl could not start a request");
  CURL* h = easy.h;
  const std::string agent = "User-Agent: " + std::string(userAgent);
  for (const char* line : {agent.c_str(), "Content-Type: application/json", "Expect:"}) {
    curl_slist* more = curl_slist_append(easy.list, line);
    if (!more) throw Error("out of memory");
    easy.list = more;
  }
  curl::set(h, CURLOPT_URL, url.c_str(), Preparing);
  curl::set(h, CURLOPT_PROTOCOLS_STR, "http,https", Preparing);
  curl::set(h, CURLOPT_NOSIGNAL, 1L, Preparing);
  curl::set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(Patience).count()), Preparing);
  curl::verifyPeer(h, Preparing);
  curl::set(h, CURLOPT_HTTPHEADER, easy.list, Preparing);
  if (post) {
    curl::set(h, CURLOPT_POSTFIELDS, post->c_str(), Preparing);
    curl::set(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post->size()), Preparing);
  }
  curl::set(h, CURLOPT_WRITEFUNCTION, onBody, Preparing);
  curl::set(h, CURLOPT_WRITEDATA, &x, Preparing);
  curl::set(h, CURLOPT_HEADERFUNCTION, onHeader, Preparing);
  curl::set(h, CURLOPT_HEADERDATA, &x, Preparing);
  curl::cancelWith(h, ctx, Preparing);
  // A reply cut at the cap was still answered, with its status.
  if (const auto rc = curl_easy_perform(h); rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.over)) return x;
  x.reached = true;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.status);
  return x;
}

bool sameDay(Time a, Time b) {
  const auto x = localParts(a), y = localParts(b);
  return x.year == y.year && x.month == y.month && x.day == y.day;
}

std::string setting(const Ctx& ctx, store::DB& db, std::string_view key) {
  try {
    return store::getSetting(ctx, db, key).value_or("");
  } catch (const std::exception& e) {
    throw wrapf(e, "reading {}", key);
  }
}

void put(const Ctx& ctx, store::DB& db, std::string_view key, std::string_view value) {
  try {
    store::putSetting(ctx, db, key, value);
  } catch (const std::exception& e) {
    throw wrapf(e, "saving {}", key);
  }
}

}  // namespace

Checkins::Checkins(store::DB& db, std::string version, std::string edition, CheckinAddresses to, Logger log)
    : db_(&db), version_(std::move(version)), edition_(std::move(edition)), to_(std::move(to)), log_(std::move(log)) {}

CheckinSettings Checkins::Settings(const Ctx& ctx) const {
  CheckinSettings out;
  out.enabled = setting(ctx, *db_, "checkin.enabled") == "1";
  const auto last = setting(ctx, *db_, "checkin.last_at");
  if (auto t = ParseSQLTime(last)) out.lastAt = RFC3339(*t);
  out.sends = {"A random install number, made on this computer — not the clinic's name",
               "Sorvantile's version, and Windows or Linux", "Never a patient, a bill, a doctor or any record"};
  return out;
}

void Checkins::SetEnabled(const Ctx& ctx, bool enabled) const { put(ctx, *db_, "checkin.enabled", enabled ? "1" : "0"); }

std::string Checkins::installID(const Ctx& ctx) const {
  if (auto id = setting(ctx, *db_, "checkin.install_id"); !id.empty()) return id;
  // Made once: of two first calls at once the first one's number stays.
  try {
    store::putSettingOnce(ctx, *db_, "checkin.install_id", hex(randomBytes(12)));
  } catch (const std::exception& e) {
    throw wrap(e, "saving checkin.install_id");
  }
  return setting(ctx, *db_, "checkin.install_id");
}

bool Checkins::Due(const Ctx& ctx, Time now) const {
  if (to_.website.empty()) return false;
  if (!Settings(ctx).enabled) return false;
  if (auto last = ParseSQLTime(setting(ctx, *db_, "checkin.last_at")); last && sameDay(*last, now)) return false;
  const Event event{{{edition_, installID(ctx), std::string(System), version_},
                     std::string(SiteHost), "en-IN", "checkin", "1x1", "Sorvantile " + version_, "/checkin",
                     to_.website},
                    "event"};
  const auto body = json::encode(event);
  const auto agent = "Mozilla/5.0 (" + std::string(System) + ") Sorvantile/" + version_;
  const auto reply = exchange(ctx, to_.checkin, &body, agent, 0);
  if (!reply.reached) return false;  // no network, or no answer in time: the next call tries again
  if (reply.status >= 300) throw errorf("the check-in was refused: {}", reply.statusLine);
  readLatest(ctx);
  put(ctx, *db_, "checkin.last_at", SQLTime(now));
  return true;
}

void Checkins::readLatest(const Ctx& ctx) const {
  const auto agent = "Mozilla/5.0 (" + std::string(System) + ") Sorvantile/" + version_;
  const auto reply = exchange(ctx, to_.notice, nullptr, agent, NoticeCap);
  if (!reply.reached || reply.status != 200 || reply.over) return;
  Update notice;
  if (!orNone(ctx, log_, "reading the latest-version notice", {AnyFault},
              [&] { json::decode(reply.body, notice, NoticeCap); }))
    return;
  if (trimSpace(notice.version).empty()) return;
  // The page becomes a link on the clinic's screen: only a web address is kept.
  if (!notice.page.starts_with("https://")) notice.page.clear();
  alsoTry(log_, "keeping the latest-version notice", [&] { put(ctx, *db_, "update.latest", json::encode(notice)); });
}

std::optional<Update> Checkins::Available(const Ctx& ctx, std::string_view kept) const {
  if (kept.empty()) return std::nullopt;
  Update notice;
  if (!orNone(ctx, log_, "reading the kept release notice", {AnyFault}, [&] { json::decode(kept, notice); }))
    return std::nullopt;
  if (!version::newer(notice.version, version_)) return std::nullopt;
  return notice;
}

}  // namespace sv::service
