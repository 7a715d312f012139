#pragma once
// The process settings, read once from the environment at start. Everything a clinic can change
// lives in the database instead; Config is read-only after Load.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv::config {

enum class Edition { Offline, SaaS };
std::string_view name(Edition e);  // "offline" or "saas"

// The file whose presence in the working folder marks a run from the source tree: it selects
// the "data" folder there and counts as a developer run.
inline constexpr std::string_view SourceCheckoutMarker = "CMakeLists.txt";

// The hosted edition sits behind its own load balancers on private addresses; on a clinic's
// network every staff device has a private address, so there only the machine itself is trusted.
inline constexpr std::string_view DefaultTrustedProxiesHosted =
    "127.0.0.0/8,::1/128,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7";
inline constexpr std::string_view DefaultTrustedProxiesClinic = "127.0.0.0/8,::1/128";

// In the data folder: the PIN of the placeholder owner a new clinic-edition installation makes,
// until that owner chooses their own.
inline constexpr std::string_view FirstOwnerPINFile = "first-owner-pin.txt";

struct Config {
  sv::config::Edition Edition = sv::config::Edition::Offline;
  std::string Addr;
  std::string DataDir;
  std::string DatabaseURL;
  std::string MigrationDatabaseURL;
  std::string TLSAddr;
  std::string PublicHost;
  std::int64_t DBMaxConns = 0;
  std::string WebDir;
  bool RateLimitOff = false;
  std::string SMTPHost;
  std::int64_t SMTPPort = 0;
  std::string SMTPUsername;
  std::string SMTPPassword;
  std::string SMTPFrom;
  std::string SMTPFromName;
  std::string WhatsAppAPIBase;
  // The key that seals clinic secrets kept in the database, 64 hexadecimal digits; empty: the key
  // file in the data folder.
  std::string SecretKey;
  std::string CheckinURL;
  std::string CheckinWebsite;
  std::string UpdateNoticeURL;  // the latest-version notice; empty: the maker's
  std::string PrintFolder;
  // Where the device agent program's downloads are: the base address their file names are
  // appended to; empty: the bare file names.
  std::string ConnectDownloads;
  std::chrono::seconds ShutdownTimeout{0};
  bool DevMode = false;
  // Peers whose X-Forwarded-For is believed: addresses or CIDR ranges, from
  // SORVANTILE_TRUSTED_PROXIES (comma-separated); by default loopback, and in the hosted
  // edition the private ranges too.
  std::vector<std::string> TrustedProxies;
  // What a device link admits beside the clinic network: addresses or CIDR ranges, from
  // SORVANTILE_DEVICE_NETWORKS (comma-separated); none by default.
  std::vector<std::string> DeviceNetworks;

  std::string DBPath() const;
  std::string TLSDir() const;
  std::string BrandingDir() const;
  std::string LabReportsDir() const;
  std::string RegistersDir() const;
};

// Where Load reads the variables and the working folder from; tests give their own.
struct Environment {
  std::function<std::optional<std::string>(std::string_view name)> get;
  std::function<std::string()> workingDir;
  static Environment process();
};

// Reads the configuration, refuses the combinations the hosted edition must not run with, makes
// the data folder absolute and creates it with "lab-reports", "branding" and "tls" (mode 0700:
// the folder holds patient records). Throws sv::Error with the refusal's sentence.
Config Load(const Environment& env = Environment::process());

// Creates the folder and its missing parents, and keeps the folder itself private to the
// server's account (0700) even when it already existed with wider rights. Throws
// "creating <folder>: <cause>".
void makePrivateDir(const std::string& dir);

}  // namespace sv::config
