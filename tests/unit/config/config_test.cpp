/*
 * Loads the program's settings from a made-up environment and checks the defaults, the refusals
 * and the data folders created on disk. Each test gets its own temporary folder, which serves as
 * the working folder and holds the home folder. Variables live in a map that the loader reads
 * through callbacks, so the machine's real settings play no part. Variables stay in that map from
 * one load to the next, which is why the table tests run the set-up again before each row.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/error.hpp"

namespace sv::config {
namespace {
namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep runs at the same time out of each other's folders. It
  // may be called again within a test: it empties the folder and replaces the whole map, leaving
  // only HOME.
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("sv-config-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_);
    vars_ = {{"HOME", (work_ / "home").string()}};
  }
  void TearDown() override { fs::remove_all(work_); }

  // The loader gets two callbacks, one to look up a variable and one for the working folder. An
  // unset variable gives no value at all, which is different from one set to blanks. Both
  // callbacks read this fixture when they are called, so they must not outlive it.
  Environment env() {
    return {[this](std::string_view n) -> std::optional<std::string> {
              auto it = vars_.find(std::string(n));
              if (it == vars_.end()) return std::nullopt;
              return it->second;
            },
            [this] { return work_.string(); }};
  }
  // The extra variables are added to the map and stay there for later loads in the same test.
  Config load(std::map<std::string, std::string> extra) {
    for (auto& [k, v] : extra) vars_[k] = v;
    return Load(env());
  }
  // Gives the text of the refusal, or an empty string when the settings load. An exception of any
  // type other than Error or its children passes through and fails the test.
  std::string refusal(std::map<std::string, std::string> extra) {
    try {
      load(std::move(extra));
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  fs::path work_;
  std::map<std::string, std::string> vars_;
};

// Only HOME is set, so every other value is the loader's own. The database and registers paths are
// built on the data folder and move with it.
TEST_F(ConfigTest, Defaults) {
  auto c = load({});
  EXPECT_EQ(c.Edition, Edition::Offline);
  EXPECT_EQ(c.Addr, "0.0.0.0:8080");
  EXPECT_EQ(c.TLSAddr, "0.0.0.0:8443");
  EXPECT_EQ(c.DBMaxConns, 25);
  EXPECT_EQ(c.SMTPPort, 587);
  EXPECT_EQ(c.SMTPFromName, "Sorvantile");
  EXPECT_EQ(c.ShutdownTimeout, std::chrono::seconds(15));
  EXPECT_FALSE(c.RateLimitOff);
  EXPECT_FALSE(c.DevMode);
  EXPECT_EQ(c.TrustedProxies, (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
  EXPECT_TRUE(c.WhatsAppAPIBase.empty() && c.CheckinURL.empty() && c.CheckinWebsite.empty());
  EXPECT_EQ(c.DataDir, (work_ / "home" / ".config" / "Sorvantile").string());
  EXPECT_EQ(c.DBPath(), c.DataDir + "/sorvantile.db");
  EXPECT_EQ(c.RegistersDir(), c.DataDir + "/registers");
}

// The rows fix the order of the checks: the edition's name, then the database address, the rate
// limit and last the public host. The row that lacks an address and also turns the limit off must
// complain about the address. Blanks around the edition are ignored, but its case is not, and
// "OFF" in capitals does not turn the limit off, so those rows get as far as the host.
TEST_F(ConfigTest, RefusalsInTheirOrder) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string sentence;
  } cases[] = {
      {{{"SORVANTILE_EDITION", "SaaS"}}, R"(unknown edition "SaaS": use "offline" or "saas")"},
      {{{"SORVANTILE_EDITION", "cloud"}}, R"(unknown edition "cloud": use "offline" or "saas")"},
      {{{"SORVANTILE_EDITION", " saas "}}, "the saas edition needs SORVANTILE_DATABASE_URL"},
      {{{"SORVANTILE_EDITION", "saas"}, {"SORVANTILE_RATE_LIMIT", "off"}},
       "the saas edition needs SORVANTILE_DATABASE_URL"},
      {{{"SORVANTILE_EDITION", "saas"}, {"SORVANTILE_DATABASE_URL", "postgres://x"}, {"SORVANTILE_RATE_LIMIT", "off"}},
       "SORVANTILE_RATE_LIMIT=off is refused by the saas edition: the per-address limit is what makes the account "
       "lockout mean anything"},
      {{{"SORVANTILE_EDITION", "saas"}, {"SORVANTILE_DATABASE_URL", "postgres://x"}, {"SORVANTILE_RATE_LIMIT", "OFF"}},
       "the saas edition needs SORVANTILE_PUBLIC_HOST"},
      {{{"SORVANTILE_EDITION", "saas"}, {"SORVANTILE_DATABASE_URL", "postgres://x"}, {"SORVANTILE_PUBLIC_HOST", "  "}},
       "the saas edition needs SORVANTILE_PUBLIC_HOST"},
      {{{"SORVANTILE_EDITION", "saas"},
        {"SORVANTILE_DATABASE_URL", "postgres://x"},
        {"SORVANTILE_RATE_LIMIT", "OFF"},
        {"SORVANTILE_PUBLIC_HOST", "clinic.example.in"}},
       ""},
  };
  for (auto& c : cases) {
    SetUp();
    EXPECT_EQ(refusal(c.vars), c.sentence);
  }
}

// The base address carries every clinic's access token: in clear only to this machine, and the
// host judged is the one libcurl would reach (credentials in front of an "@" do not count).
TEST_F(ConfigTest, TheWhatsAppBaseIsHTTPSOrPlainHTTPToThisMachineOnly) {
  const std::string sentence = "SORVANTILE_WHATSAPP_API must be an https address; plain http only to this machine";
  // An empty sentence means the address is accepted. Scheme and host are compared without regard
  // to case, the whole 127 range counts as this machine, and of the IPv6 addresses tried only ::1
  // does. The host must match in full, so a longer name that merely begins with "localhost" is
  // refused, as is an address whose scheme lacks its colon.
  struct Case {
    std::string base, sentence;
  } cases[] = {
      {"https://graph.example.com/v22.0", ""},
      {"HTTPS://graph.example.com", ""},
      {"http://127.0.0.1:9000/v22.0", ""},
      {"http://127.8.0.3", ""},
      {"http://localhost:9000", ""},
      {"http://LOCALHOST", ""},
      {"http://[::1]:9000/", ""},
      {"http://graph.example.com/v22.0", sentence},
      {"http://10.0.0.5:9000", sentence},
      {"http://127.0.0.1@graph.example.com/", sentence},
      {"http://localhost.graph.example.com", sentence},
      {"http://[::2]/", sentence},
      {"ftp://127.0.0.1/", sentence},
      {"graph.example.com", sentence},
      {"https//graph.example.com", sentence},
  };
  for (auto& c : cases) {
    SetUp();
    EXPECT_EQ(refusal({{"SORVANTILE_WHATSAPP_API", c.base}}), c.sentence) << c.base;
  }
}

// Most values lose the blanks around them, and one left empty by that falls back to its default.
// The password keeps its blanks, since they may be part of it. A connection count that is zero,
// negative, not a number or too large for 64 bits gives the default of 25. In the lists, empty
// entries between commas are dropped.
TEST_F(ConfigTest, ValuesAreTrimmedAndReadByTheirRules) {
  struct Case {
    std::string var, value;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"SORVANTILE_TLS_ADDR", "   ", [](auto& c) { EXPECT_EQ(c.TLSAddr, "0.0.0.0:8443"); }},
      {"SORVANTILE_TLS_ADDR", " OFF ", [](auto& c) { EXPECT_EQ(c.TLSAddr, "OFF"); }},
      {"SORVANTILE_RATE_LIMIT", " off ", [](auto& c) { EXPECT_TRUE(c.RateLimitOff); }},
      {"SORVANTILE_RATE_LIMIT", "Off", [](auto& c) { EXPECT_FALSE(c.RateLimitOff); }},
      {"SORVANTILE_DB_MAX_CONNS", "0", [](auto& c) { EXPECT_EQ(c.DBMaxConns, 25); }},
      {"SORVANTILE_DB_MAX_CONNS", "-4", [](auto& c) { EXPECT_EQ(c.DBMaxConns, 25); }},
      {"SORVANTILE_DB_MAX_CONNS", "ten", [](auto& c) { EXPECT_EQ(c.DBMaxConns, 25); }},
      {"SORVANTILE_DB_MAX_CONNS", "99999999999999999999", [](auto& c) { EXPECT_EQ(c.DBMaxConns, 25); }},
      {"SORVANTILE_DB_MAX_CONNS", "+40", [](auto& c) { EXPECT_EQ(c.DBMaxConns, 40); }},
      {"SORVANTILE_DB_MAX_CONNS", " 7 ", [](auto& c) { EXPECT_EQ(c.DBMaxConns, 7); }},
      {"SORVANTILE_DEV", "yes", [](auto& c) { EXPECT_FALSE(c.DevMode); }},
      {"SORVANTILE_DEV", "on", [](auto& c) { EXPECT_FALSE(c.DevMode); }},
      {"SORVANTILE_DEV", "T", [](auto& c) { EXPECT_TRUE(c.DevMode); }},
      {"SORVANTILE_DEV", " True ", [](auto& c) { EXPECT_TRUE(c.DevMode); }},
      {"SORVANTILE_PUBLIC_HOST", " Clinic.Example.IN ", [](auto& c) { EXPECT_EQ(c.PublicHost, "clinic.example.in"); }},
      {"SORVANTILE_SMTP_PASSWORD", " secret ", [](auto& c) { EXPECT_EQ(c.SMTPPassword, " secret "); }},
      {"SORVANTILE_SMTP_FROM_NAME", "  ", [](auto& c) { EXPECT_EQ(c.SMTPFromName, "Sorvantile"); }},
      {"SORVANTILE_EDITION", " saas ", [](auto& c) {
         EXPECT_EQ(c.Edition, Edition::SaaS);
         EXPECT_EQ(c.TrustedProxies.size(), 6u);  // the hosted edition also trusts its private network
       }},
      {"SORVANTILE_TRUSTED_PROXIES", " 10.1.2.3 , ,fd00::/8 ",
       [](auto& c) { EXPECT_EQ(c.TrustedProxies, (std::vector<std::string>{"10.1.2.3", "fd00::/8"})); }},
      {"SORVANTILE_DEVICE_NETWORKS", " 203.0.113.0/24 ,, 2001:db8::9 ",
       [](auto& c) { EXPECT_EQ(c.DeviceNetworks, (std::vector<std::string>{"203.0.113.0/24", "2001:db8::9"})); }},
  };
  for (auto& c : cases) {
    SetUp();
    std::map<std::string, std::string> vars{{c.var, c.value}};
    // The hosted edition will not load without a database address and a public host, so they are
    // added here; otherwise the row would be refused before its check ran.
    if (c.var == "SORVANTILE_EDITION") {
      vars["SORVANTILE_DATABASE_URL"] = "postgres://x";
      vars["SORVANTILE_PUBLIC_HOST"] = "clinic.example.in";
    }
    SCOPED_TRACE(c.var + "=" + c.value);
    c.check(load(vars));
  }
}

// A relative path starts from the working folder and its ".." is folded away, so
// "clinic/../records" becomes "records" directly under it. The empty entry in the list below
// stands for the data folder itself.
TEST_F(ConfigTest, RelativeDataFolderIsMadeAbsoluteAndPrivate) {
  auto c = load({{"SORVANTILE_DATA_DIR", "clinic/../records"}});
  EXPECT_EQ(c.DataDir, (work_ / "records").string());
  for (auto sub : {"", "/lab-reports", "/branding", "/tls"}) {
    struct stat st {};
    ASSERT_EQ(::stat((c.DataDir + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask leaves only the permission bits, since st_mode also holds the file type. 0700 means
    // the owner alone can enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
}

TEST_F(ConfigTest, ExistingWideFoldersAreTightened) {
  // The modes are set by chmod afterwards because those given at creation are narrowed by the
  // process's umask, and the folders have to start out wide for the test to mean anything.
  fs::create_directories(work_ / "d" / "tls");
  ::chmod((work_ / "d").c_str(), 0755);
  ::chmod((work_ / "d" / "tls").c_str(), 0777);
  auto c = load({{"SORVANTILE_DATA_DIR", (work_ / "d").string()}});
  struct stat st {};
  ::stat(c.TLSDir().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat(c.DataDir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The marker file in the working folder wins over HOME, which is still set here.
TEST_F(ConfigTest, SourceCheckoutUsesTheDataFolderBesideIt) {
  std::ofstream(work_ / std::string(SourceCheckoutMarker)) << "project(x)\n";
  EXPECT_EQ(load({}).DataDir, (work_ / "data").string());
}

// With no home folder to build on, the data goes into "data" under the working folder.
TEST_F(ConfigTest, NoHomeFallsBackToData) {
  vars_.erase("HOME");
  EXPECT_EQ(load({}).DataDir, (work_ / "data").string());
}

// A plain file already has this path, so no folder can be made there. Only the start of the
// message is compared, because the rest is the system's own wording and can differ between
// machines.
TEST_F(ConfigTest, UncreatableFolderIsReported) {
  std::ofstream(work_ / "file") << "x";
  auto why = refusal({{"SORVANTILE_DATA_DIR", (work_ / "file").string()}});
  EXPECT_EQ(why.rfind("creating " + (work_ / "file").string() + ": ", 0), 0u) << why;
}

}  // namespace
}  // namespace sv::config
