#include "tlscert/tlscert.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "core/error.hpp"

namespace sv::tlscert {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t Day = 86400;
constexpr std::int64_t T0 = 1767225600;  // 2026-01-01 00:00:00 UTC

class FixedClock : public Clock {
 public:
  explicit FixedClock(std::int64_t unix) : t_(unix) {}
  Time now() const override { return Time(std::chrono::seconds(t_)); }

 private:
  std::int64_t t_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sv-tls-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

Cert loadCert(const std::string& path) {
  auto text = slurp(path);
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  Cert c(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  EXPECT_TRUE(c) << path;
  return c;
}

PKey loadKey(const std::string& path) {
  auto text = slurp(path);
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  PKey k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  EXPECT_TRUE(k) << path;
  return k;
}

unsigned mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The name's entries in order, "O=..." and "CN=...".
std::vector<std::string> entries(const X509_NAME* name) {
  std::vector<std::string> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    auto* e = X509_NAME_get_entry(name, i);
    const char* sn = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    auto* d = X509_NAME_ENTRY_get_data(e);
    out.push_back(std::string(sn) + "=" +
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), ASN1_STRING_length(d)));
  }
  return out;
}

std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> out;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    auto* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      auto* b = ASN1_STRING_get0_data(g->d.iPAddress);
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)) + ":" +
                    std::to_string(b[0]));
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

bool critical(X509* cert, int nid) {
  int i = X509_get_ext_by_NID(cert, nid, -1);
  return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, i)) == 1;
}

int serialBits(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  int bits = BN_is_negative(bn) ? -1 : BN_num_bits(bn);
  BN_free(bn);
  return bits;
}

// Verifies the server certificate against the authority alone, at a time, for a name or address.
std::string verify(X509* server, X509* ca, std::int64_t at, const std::string& host = "", const std::string& ip = "") {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, server, nullptr);
  auto* p = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_time(p, time_t(at));
  X509_VERIFY_PARAM_set_purpose(p, X509_PURPOSE_SSL_SERVER);
  if (!host.empty()) X509_VERIFY_PARAM_set1_host(p, host.c_str(), 0);
  if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(p, ip.c_str());
  std::string out = X509_verify_cert(ctx) == 1 ? "ok" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return out;
}

// What a start leaves in the folder: each file's bytes and its inode (a replaced file has a new one).
struct Snapshot {
  std::map<std::string, std::pair<std::string, ino_t>> files;
  bool same(const Snapshot& o, std::string_view name) const {
    return files.at(std::string(name)) == o.files.at(std::string(name));
  }
};

Snapshot snapshot(const std::string& dir) {
  Snapshot s;
  for (auto name : {CACertFile, CAKeyFile, ServerCertFile, ServerKeyFile}) {
    auto path = (fs::path(dir) / name).string();
    struct stat st{};
    ::stat(path.c_str(), &st);
    s.files[std::string(name)] = {slurp(path), st.st_ino};
  }
  return s;
}

const std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1", "Clinic-PC", "Clinic-PC.local", "192.168.1.20",
                                        "2001:db8::20"};

TEST(Ensure, CreatesTheAuthorityAndTheServerCertificateWithTheirFields) {
  TempDir tmp;
  auto dir = tmp / "tls";
  auto paths = Ensure(dir, "Asha Clinic", hosts, FixedClock(T0));
  EXPECT_EQ(paths.ServerCert, dir + "/server.crt");
  EXPECT_EQ(paths.ServerKey, dir + "/server.key");
  EXPECT_EQ(paths.CACert, dir + "/clinic-ca.crt");

  auto ca = loadCert(paths.CACert);
  auto caKey = loadKey(dir + "/clinic-ca.key");
  ASSERT_TRUE(ca && caKey);
  EXPECT_EQ(entries(X509_get_subject_name(ca.get())),
            (std::vector<std::string>{"O=Asha Clinic", "CN=Asha Clinic \u2014 Sorvantile"}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(ca.get()), X509_get_issuer_name(ca.get())), 0);
  EXPECT_EQ(X509_get_version(ca.get()), X509_VERSION_3);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(ca.get()), T0 - 3600), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(ca.get()), T0 + 3650 * Day), 0);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  EXPECT_TRUE(critical(ca.get(), NID_basic_constraints));
  EXPECT_EQ(X509_get_key_usage(ca.get()), std::uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_TRUE(critical(ca.get(), NID_key_usage));
  EXPECT_EQ(X509_verify(ca.get(), caKey.get()), 1) << "self-signed with its own key";
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(ca.get()), caKey.get()), 1);
  char group[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(caKey.get(), group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");

  auto server = loadCert(paths.ServerCert);
  auto serverKey = loadKey(paths.ServerKey);
  ASSERT_TRUE(server && serverKey);
  EXPECT_EQ(entries(X509_get_subject_name(server.get())), (std::vector<std::string>{"O=Asha Clinic", "CN=Asha Clinic"}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(server.get()), X509_get_subject_name(ca.get())), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(server.get()), T0 - 3600), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(server.get()), T0 + 730 * Day), 0);
  EXPECT_EQ(X509_check_ca(server.get()), 0);
  EXPECT_EQ(X509_get_key_usage(server.get()), std::uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_TRUE(critical(server.get(), NID_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(server.get()), std::uint32_t(XKU_SSL_SERVER));
  EXPECT_EQ(altNames(server.get()), (std::vector<std::string>{"DNS:localhost", "IP:4:127", "IP:16:0", "DNS:Clinic-PC",
                                                              "DNS:Clinic-PC.local", "IP:4:192", "IP:16:32"}));
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(server.get()), serverKey.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_group_name(serverKey.get(), group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");

  for (auto* c : {ca.get(), server.get()}) {
    auto bits = serialBits(c);
    EXPECT_GE(bits, 0);
    EXPECT_LE(bits, 128);
  }
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(server.get())), 0);

  // The chain a phone builds once it has installed the authority.
  EXPECT_EQ(verify(server.get(), ca.get(), T0, "clinic-pc.LOCAL"), "ok");
  EXPECT_EQ(verify(server.get(), ca.get(), T0, "", "192.168.1.20"), "ok");
  EXPECT_EQ(verify(server.get(), ca.get(), T0, "", "2001:db8::20"), "ok");
  EXPECT_NE(verify(server.get(), ca.get(), T0, "", "192.168.1.21"), "ok");
  EXPECT_NE(verify(server.get(), ca.get(), T0, "other.local"), "ok");
  EXPECT_NE(verify(server.get(), ca.get(), T0 + 731 * Day, "localhost"), "ok");
}

TEST(Ensure, KeysAreSEC1BlocksAndFilesHaveTheirModes) {
  TempDir tmp;
  auto dir = tmp / "tls";
  Ensure(dir, "Asha Clinic", hosts, FixedClock(T0));
  for (auto key : {"clinic-ca.key", "server.key"}) {
    auto text = slurp(dir + "/" + key);
    EXPECT_TRUE(text.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << text;
    // SEC 1: SEQUENCE { INTEGER 1, OCTET STRING (32 bytes), ... }, not a PKCS #8 wrapper.
    BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
    char *name = nullptr, *header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    ASSERT_EQ(PEM_read_bio(bio, &name, &header, &der, &len), 1);
    ASSERT_GT(len, 8);
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(std::vector<unsigned char>(der + 2, der + 7), (std::vector<unsigned char>{0x02, 0x01, 0x01, 0x04, 0x20}));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    BIO_free(bio);
    EXPECT_EQ(mode(dir + "/" + key), 0600u) << key;
  }
  for (auto cert : {"clinic-ca.crt", "server.crt"}) {
    EXPECT_TRUE(slurp(dir + "/" + cert).starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_EQ(mode(dir + "/" + cert), 0644u) << cert;
  }
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4) << "no temporary files are left";
}

TEST(Ensure, TightensAnExistingFolderAndKeyFiles) {
  TempDir tmp;
  auto dir = tmp / "data/tls";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  Ensure(dir, "Asha Clinic", hosts, FixedClock(T0));
  EXPECT_EQ(mode(dir), 0700u);

  ::chmod((dir + "/server.key").c_str(), 0644);
  ::chmod((dir + "/clinic-ca.key").c_str(), 0666);
  auto before = snapshot(dir);
  Ensure(dir, "Asha Clinic", hosts, FixedClock(T0));
  EXPECT_TRUE(before.same(snapshot(dir), ServerKeyFile)) << "kept, only its mode changes";
  EXPECT_EQ(mode(dir + "/server.key"), 0600u);
  EXPECT_EQ(mode(dir + "/clinic-ca.key"), 0600u);

  // Missing parents are made private too.
  auto deep = tmp / "a/b/tls";
  Ensure(deep, "Asha Clinic", hosts, FixedClock(T0));
  EXPECT_EQ(mode(tmp / "a"), 0700u);
  EXPECT_EQ(mode(tmp / "a/b"), 0700u);
  EXPECT_EQ(mode(deep), 0700u);
}

TEST(Ensure, AFolderThatCannotBeMadeIsAnError) {
  TempDir tmp;
  spit(tmp / "file", "x");
  try {
    Ensure(tmp / "file/tls", "Asha Clinic", hosts, FixedClock(T0));
    FAIL() << "nothing was thrown";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("preparing the certificate folder: mkdir ")) << e.what();
    EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
  }
}

TEST(Ensure, ASecondStartCreatesNothing) {
  TempDir tmp;
  auto dir = tmp / "tls";
  Ensure(dir, "Asha Clinic", hosts, FixedClock(T0));
  auto first = snapshot(dir);
  Ensure(dir, "Asha Clinic", hosts, FixedClock(T0 + Day));
  auto second = snapshot(dir);
  for (auto name : {CACertFile, CAKeyFile, ServerCertFile, ServerKeyFile}) EXPECT_TRUE(first.same(second, name)) << name;
}

TEST(Ensure, ReissuesOnlyTheServerCertificateWhenAHostIsNotCovered) {
  struct Case {
    std::vector<std::string> hosts;
    bool reissued;
  } cases[] = {
      {hosts, false},
      {{"LOCALHOST", "clinic-pc", "192.168.1.20"}, false},  // fewer hosts, names in another case
      {{"::ffff:192.168.1.20", "2001:DB8:0::20"}, false},   // the same addresses in other forms
      {{"localhost", "192.168.1.21"}, true},               // a new DHCP lease
      {{"localhost", "clinic-pc.lan"}, true},
      {{"127.0.0.2"}, true},
      {{"localhost", "\u0915\u094d\u0932\u093f\u0928\u093f\u0915-pc"}, false},  // cannot be a DNS entry: left out
  };
  for (auto& c : cases) {
    TempDir tmp;
    auto dir = tmp / "tls";
    Ensure(dir, "Asha Clinic", hosts, FixedClock(T0));
    auto before = snapshot(dir);
    Ensure(dir, "Asha Clinic", c.hosts, FixedClock(T0 + Day));
    auto after = snapshot(dir);
    EXPECT_TRUE(before.same(after, CACertFile)) << c.hosts.back();
    EXPECT_TRUE(before.same(after, CAKeyFile)) << c.hosts.back();
    EXPECT_EQ(!before.same(after, ServerCertFile), c.reissued) << c.hosts.back();
    EXPECT_EQ(!before.same(after, ServerKeyFile), c.reissued) << c.hosts.back();
    if (c.reissued) {
      auto server = loadCert(dir + "/server.crt");
      auto ca = loadCert(dir + "/clinic-ca.crt");
      EXPECT_EQ(verify(server.get(), ca.get(), T0 + Day), "ok") << "signed by the same authority";
      auto names = altNames(server.get());
      EXPECT_EQ(names.size(), c.hosts.size()) << "issued for the list given";
      EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(server.get()), T0 + Day + 730 * Day), 0);
    }
  }
}

TEST(Ensure, RenewsBelowThirtyDaysLeft) {
  struct Case {
    std::int64_t later;
    bool newAuthority, newServer;
  } cases[] = {
      {700 * Day, false, false},   // the server certificate has exactly 30 days left: still usable
      {701 * Day, false, true},    // 29 days left
      {700 * Day + 1, false, true},
      {3619 * Day, false, true},   // the authority has 31 days left and stays
      {3620 * Day, true, true},    // exactly 30 days left: replaced
  };
  for (auto& c : cases) {
    TempDir tmp;
    auto dir = tmp / "tls";
    Ensure(dir, "Asha Clinic", hosts, FixedClock(T0));
    auto before = snapshot(dir);
    Ensure(dir, "Asha Clinic", hosts, FixedClock(T0 + c.later));
    auto after = snapshot(dir);
    EXPECT_EQ(!before.same(after, CACertFile), c.newAuthority) << c.later;
    EXPECT_EQ(!before.same(after, CAKeyFile), c.newAuthority) << c.later;
    EXPECT_EQ(!before.same(after, ServerCertFile), c.newServer) << c.later;
    auto server = loadCert(dir + "/server.crt");
    auto ca = loadCert(dir + "/clinic-ca.crt");
    EXPECT_EQ(verify(server.get(), ca.get(), T0 + c.later, "localhost"), "ok") << c.later;
  }
}

// An authority that cannot be used is replaced without an error, and the server certificate of
// the earlier authority is issued again by the new one: devices install the authority from the
// download, and a certificate it did not sign would not be trusted by them.
TEST(Ensure, ReplacesABrokenAuthorityAndReissuesTheServerCertificate) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> damage;
  } cases[] = {
      {"authority deleted", [](const std::string& d) { fs::remove(d + "/clinic-ca.crt"); fs::remove(d + "/clinic-ca.key"); }},
      {"authority key deleted", [](const std::string& d) { fs::remove(d + "/clinic-ca.key"); }},
      {"authority damaged", [](const std::string& d) { spit(d + "/clinic-ca.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); }},
      {"no PEM block", [](const std::string& d) { spit(d + "/clinic-ca.crt", "not a certificate"); }},
      {"another key", [](const std::string& d) { fs::copy_file(d + "/server.key", d + "/clinic-ca.key", fs::copy_options::overwrite_existing); }},
  };
  for (auto& c : cases) {
    TempDir tmp;
    auto dir = tmp / "tls";
    Ensure(dir, "Asha Clinic", hosts, FixedClock(T0));
    auto before = snapshot(dir);
    c.damage(dir);
    EXPECT_NO_THROW(Ensure(dir, "Asha Clinic", hosts, FixedClock(T0 + Day))) << c.what;
    auto after = snapshot(dir);
    EXPECT_FALSE(before.same(after, CACertFile)) << c.what;
    EXPECT_FALSE(before.same(after, ServerCertFile)) << c.what;
    auto server = loadCert(dir + "/server.crt");
    auto ca = loadCert(dir + "/clinic-ca.crt");
    auto caKey = loadKey(dir + "/clinic-ca.key");
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(ca.get()), caKey.get()), 1) << c.what;
    EXPECT_EQ(verify(server.get(), ca.get(), T0 + Day, "localhost"), "ok") << c.what;
  }
}

// Without its own key beside it the listener could never load the certificate, start after start.
TEST(Ensure, ReissuesAServerCertificateWithoutItsKey) {
  for (auto damage : {"deleted", "another key", "garbage"}) {
    TempDir tmp;
    auto dir = tmp / "tls";
    Ensure(dir, "Asha Clinic", hosts, FixedClock(T0));
    auto before = snapshot(dir);
    std::string d = damage;
    if (d == "deleted") fs::remove(dir + "/server.key");
    if (d == "another key") fs::copy_file(dir + "/clinic-ca.key", dir + "/server.key", fs::copy_options::overwrite_existing);
    if (d == "garbage") spit(dir + "/server.key", "nothing here");
    Ensure(dir, "Asha Clinic", hosts, FixedClock(T0 + Day));
    auto after = snapshot(dir);
    EXPECT_TRUE(before.same(after, CACertFile)) << damage;
    EXPECT_FALSE(before.same(after, ServerCertFile)) << damage;
    auto server = loadCert(dir + "/server.crt");
    auto key = loadKey(dir + "/server.key");
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(server.get()), key.get()), 1) << damage;
  }
}

// Neither a long clinic name nor a host name in another script costs the clinic its HTTPS.
TEST(Ensure, ALongClinicNameAndAHostNameInAnotherScript) {
  TempDir tmp;
  std::string name = "Sri Venkateswara Multi Speciality Hospital and Research Centre, Tirupati";
  auto paths = Ensure(tmp / "tls", name, {"\u0915\u094d\u0932\u093f\u0928\u093f\u0915-pc", "localhost"}, FixedClock(T0));
  auto ca = loadCert(paths.CACert);
  EXPECT_EQ(entries(X509_get_subject_name(ca.get())).back(), "CN=" + name + " \u2014 Sorvantile");
  auto server = loadCert(paths.ServerCert);
  EXPECT_EQ(altNames(server.get()), (std::vector<std::string>{"DNS:localhost"}));
  EXPECT_EQ(verify(server.get(), ca.get(), T0, "localhost"), "ok");
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Ensure, TheOpenSSLToolReadsBothCertificates) {
  TempDir tmp;
  auto paths = Ensure(tmp / "tls", "Asha Clinic", hosts);
  auto ca = run("openssl x509 -noout -text -nameopt utf8,sep_comma_plus_space -in " + paths.CACert);
  for (auto want : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
                    "Issuer: O=Asha Clinic, CN=Asha Clinic \u2014 Sorvantile",
                    "Subject: O=Asha Clinic, CN=Asha Clinic \u2014 Sorvantile", "ASN1 OID: prime256v1",
                    "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
                    "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign"})
    EXPECT_NE(ca.find(want), std::string::npos) << want << "\n" << ca;
  auto server = run("openssl x509 -noout -text -nameopt utf8,sep_comma_plus_space -in " + paths.ServerCert);
  for (auto want : {"Issuer: O=Asha Clinic, CN=Asha Clinic \u2014 Sorvantile", "Subject: O=Asha Clinic, CN=Asha Clinic\n",
                    "ASN1 OID: prime256v1",
                    "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment",
                    "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
                    "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:Clinic-PC, "
                    "DNS:Clinic-PC.local, IP Address:192.168.1.20, IP Address:2001:DB8:0:0:0:0:0:20"})
    EXPECT_NE(server.find(want), std::string::npos) << want << "\n" << server;
  EXPECT_EQ(run("openssl verify -purpose sslserver -CAfile " + paths.CACert + " " + paths.ServerCert),
            paths.ServerCert + ": OK\n");
  EXPECT_NE(run("openssl ec -noout -check -in " + paths.ServerKey).find("EC Key valid"), std::string::npos);
}

}  // namespace
}  // namespace sv::tlscert
