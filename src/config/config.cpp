/*
 * Builds the process settings from environment variables and refuses the combinations that must
 * not start. Load reads the variables through a Reader, where blank text and unusable numbers or
 * flags fall back to a default, then settles the edition, because later defaults and checks depend
 * on it. Only when the edition and address checks have passed does it resolve the data folder and
 * create it, so a configuration they refuse leaves nothing on disk. The path methods of Config
 * build on that absolute folder.
 */
#include "config/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <filesystem>
#include <system_error>

#include "core/curl.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace sv::config {
namespace fs = std::filesystem;

std::string_view name(Edition e) { return e == Edition::SaaS ? "saas" : "offline"; }

namespace {

// Reports no bad value: the caller gets the default instead. It keeps only a reference, so the
// Environment must outlive it.
class Reader {
 public:
  explicit Reader(const Environment& env) : env_(env) {}

  // Unset and empty both come back as an empty string. Nothing is trimmed, so the SMTP password
  // and the secret key, read through here, keep any blanks at their ends.
  std::string raw(std::string_view name) const { return env_.get(name).value_or(""); }

  // A value of blanks alone counts as unset, so a non-empty default cannot be removed by setting
  // the variable to nothing.
  std::string text(std::string_view name, std::string_view def) const {
    auto value = raw(name);
    auto v = trimSpace(value);
    return std::string(v.empty() ? def : v);
  }

  // Takes one optional sign and decimal digits, and only a result above zero: "+30" gives 30,
  // while "0", "-5", "25x" and a number too large for long long give the default.
  std::int64_t integer(std::string_view name, std::int64_t def) const {
    auto v = std::string(trimSpace(raw(name)));
    if (v.empty()) return def;
    size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
    if (i == v.size() || v.find_first_not_of("0123456789", i) != std::string::npos) return def;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // make a good number look too large.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (errno == ERANGE || n <= 0) return def;
    return n;
  }

  bool boolean(std::string_view name, bool def) const {
    auto value = raw(name);
    auto v = trimSpace(value);
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
      if (v == t) return true;
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
      if (v == f) return false;
    // Any other word, such as "yes" or "off", leaves the default standing.
    return def;
  }

 private:
  const Environment& env_;
};

// The non-blank items of a comma-separated setting, trimmed.
std::vector<std::string> commaList(std::string_view text) {
  std::vector<std::string> out;
  // "a, ,b," gives a and b: the blank item is skipped, and the comma at the end leaves an empty
  // rest, which ends the loop.
  for (std::string_view rest = text; !rest.empty();) {
    auto comma = rest.find(',');
    if (auto item = trimSpace(rest.substr(0, comma)); !item.empty()) out.emplace_back(item);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return out;
}

std::string defaultDataDir(const Environment& env) {
  std::error_code ec;
  // With an error_code this does not throw: a folder that cannot be examined counts as having no
  // marker. Load later resolves the relative "data" against the working folder.
  if (fs::exists(fs::path(env.workingDir()) / SourceCheckoutMarker, ec)) return "data";
  // The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
  auto xdg = env.get("XDG_CONFIG_HOME").value_or("");
  // A relative XDG_CONFIG_HOME is passed over and HOME is tried next.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return (fs::path(xdg) / "Sorvantile").string();
  auto home = env.get("HOME").value_or("");
  if (!home.empty()) return (fs::path(home) / ".config" / "Sorvantile").string();
  return "data";
}

bool loopbackHost(std::string host) {
  for (auto& ch : host) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (host == "localhost") return true;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  // An IPv6 host comes from a URL in brackets, which inet_pton does not take: "[::1]" is parsed as
  // "::1".
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The WhatsApp base address carries the clinics' access tokens: https, or plain http to this
// machine only. It is read by libcurl's own parser, so the host checked is the host reached.
bool safeWhatsAppBase(const std::string& base) {
  if (base.empty()) return true;
  curl::start();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  // With flags 0 libcurl neither guesses nor adds a scheme, so an address without one is refused
  // here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view s(scheme);
    ok = s == "https" || (s == "http" && loopbackHost(host));
  }
  // libcurl allocated these strings. Either may still be null when a part could not be read, which
  // curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  return ok;
}

}  // namespace

void makePrivateDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories reports no error for a folder that already exists, so the mode is set on
  // old folders too. Only the last folder gets it, not the parents made on the way.
  if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) throw wrap(std::system_error(ec), fmt::format("creating {}", dir));
}

Environment Environment::process() {
  return {[](std::string_view name) -> std::optional<std::string> {
            if (auto* v = std::getenv(std::string(name).c_str())) return std::string(v);
            return std::nullopt;
          },
          [] { return fs::current_path().string(); }};
}

Config Load(const Environment& env) {
  Reader r(env);
  Config c;
  auto edition = r.text("SORVANTILE_EDITION", "offline");
  c.Addr = r.text("SORVANTILE_ADDR", "0.0.0.0:8080");
  c.DataDir = r.text("SORVANTILE_DATA_DIR", "");
  c.DatabaseURL = r.text("SORVANTILE_DATABASE_URL", "");
  c.MigrationDatabaseURL = r.text("SORVANTILE_MIGRATION_DATABASE_URL", "");
  c.TLSAddr = r.text("SORVANTILE_TLS_ADDR", "0.0.0.0:8443");
  c.PublicHost = r.text("SORVANTILE_PUBLIC_HOST", "");
  for (auto& ch : c.PublicHost) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  c.DBMaxConns = r.integer("SORVANTILE_DB_MAX_CONNS", 25);
  c.WebDir = r.text("SORVANTILE_WEB_DIR", "");
  auto rateLimit = r.raw("SORVANTILE_RATE_LIMIT");
  // Only the exact lower-case word switches the limit off; any other value leaves it on.
  c.RateLimitOff = trimSpace(rateLimit) == "off";
  c.SMTPHost = r.text("SORVANTILE_SMTP_HOST", "");
  c.SMTPPort = r.integer("SORVANTILE_SMTP_PORT", 587);
  c.SMTPUsername = r.text("SORVANTILE_SMTP_USERNAME", "");
  c.SMTPPassword = r.raw("SORVANTILE_SMTP_PASSWORD");
  c.SMTPFrom = r.text("SORVANTILE_SMTP_FROM", "");
  c.SMTPFromName = r.text("SORVANTILE_SMTP_FROM_NAME", "Sorvantile");
  c.WhatsAppAPIBase = r.text("SORVANTILE_WHATSAPP_API", "");
  c.SecretKey = r.raw("SORVANTILE_SECRET_KEY");
  c.CheckinURL = r.text("SORVANTILE_CHECKIN_URL", "");
  c.CheckinWebsite = r.text("SORVANTILE_CHECKIN_WEBSITE", "");
  c.UpdateNoticeURL = r.text("SORVANTILE_UPDATE_NOTICE_URL", "");
  c.PrintFolder = r.text("SORVANTILE_PRINT_FOLDER", "");
  c.ConnectDownloads = r.text("SORVANTILE_CONNECT_DOWNLOADS", "");
  c.ShutdownTimeout = std::chrono::seconds(15);
  c.DevMode = r.boolean("SORVANTILE_DEV", false);

  // The match is exact, so "SaaS" is refused too. A misspelt edition stops the start instead of
  // running as offline, without the checks of the hosted edition.
  if (edition == "offline")
    c.Edition = Edition::Offline;
  else if (edition == "saas")
    c.Edition = Edition::SaaS;
  else
    throw errorf("unknown edition {}: use {} or {}", quote(edition), quote("offline"), quote("saas"));

  // The default depends on the edition, so this must stay below the choice above.
  c.TrustedProxies = commaList(r.text("SORVANTILE_TRUSTED_PROXIES", c.Edition == Edition::SaaS
                                                                      ? DefaultTrustedProxiesHosted
                                                                      : DefaultTrustedProxiesClinic));
  c.DeviceNetworks = commaList(r.text("SORVANTILE_DEVICE_NETWORKS", ""));

  if (c.Edition == Edition::SaaS) {
    if (c.DatabaseURL.empty()) throw Error("the saas edition needs SORVANTILE_DATABASE_URL");
    if (c.RateLimitOff)
      throw Error(
          "SORVANTILE_RATE_LIMIT=off is refused by the saas edition: the per-address limit is what makes the account "
          "lockout mean anything");
    // Reset links are built on it: a link built from a request's Host header could be pointed at
    // any host by whoever forges the request.
    if (trimSpace(c.PublicHost).empty()) throw Error("the saas edition needs SORVANTILE_PUBLIC_HOST");
  }

  if (!safeWhatsAppBase(c.WhatsAppAPIBase))
    throw Error("SORVANTILE_WHATSAPP_API must be an https address; plain http only to this machine");

  if (c.DataDir.empty()) c.DataDir = defaultDataDir(env);
  fs::path dir(c.DataDir);
  if (!dir.is_absolute()) {
    std::error_code ec;
    auto abs = fs::absolute(fs::path(env.workingDir()) / dir, ec);
    if (ec) throw wrap(std::system_error(ec), fmt::format("resolving data directory {}", quote(c.DataDir)));
    dir = abs;
  }
  // Removes "." and ".." from the text of the path without consulting the disk:
  // "/srv/app/../data/" becomes "/srv/data/", and the next line drops the slash at the end. The
  // size check keeps a bare "/" whole.
  c.DataDir = dir.lexically_normal().string();
  if (c.DataDir.size() > 1 && c.DataDir.back() == '/') c.DataDir.pop_back();

  // The empty entry stands for the data folder itself and comes first, so it is private before its
  // subfolders are made.
  for (auto sub : {"", "lab-reports", "branding", "tls"}) makePrivateDir((*sub ? dir / sub : dir).string());
  return c;
}

std::string Config::DBPath() const { return (fs::path(DataDir) / "sorvantile.db").string(); }
std::string Config::TLSDir() const { return (fs::path(DataDir) / "tls").string(); }
std::string Config::BrandingDir() const { return (fs::path(DataDir) / "branding").string(); }
std::string Config::LabReportsDir() const { return (fs::path(DataDir) / "lab-reports").string(); }
// Load does not create this folder, unlike the other three.
std::string Config::RegistersDir() const { return (fs::path(DataDir) / "registers").string(); }

}  // namespace sv::config
