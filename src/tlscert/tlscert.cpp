#include "tlscert/tlscert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "platform/net.hpp"

namespace sv::tlscert {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t Day = 86400;
constexpr std::int64_t AuthorityDays = 3650;
constexpr std::int64_t ServerDays = 730;
// Renewal margin: a certificate is replaced while it still has this long to run, so that no
// device ever meets an expired one between two starts.
constexpr std::int64_t RenewBelow = 30 * Day;

template <auto F>
struct Free {
  template <typename T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free_all>>;
using Num = std::unique_ptr<BIGNUM, Free<BN_free>>;
using Int = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER_free>>;
using Time1 = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>>;
using Str = std::unique_ptr<ASN1_STRING, Free<ASN1_STRING_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using GenName = std::unique_ptr<GENERAL_NAME, Free<GENERAL_NAME_free>>;
using GenNames = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;

// What OpenSSL queued for the last failure, oldest first; the queue is left empty so that a later
// failure does not carry this one's reasons.
std::string sslReason() {
  std::string out;
  while (auto code = ERR_get_error()) {
    if (!out.empty()) out += "; ";
    if (auto* r = ERR_reason_error_string(code)) {
      out += r;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      out += buf;
    }
  }
  return out.empty() ? "the cryptographic library failed" : out;
}

Error sslError(std::string_view what) { return Error(fmt::format("{}: {}", what, sslReason())); }

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string join(const std::string& dir, std::string_view name) { return (fs::path(dir) / name).string(); }

// ---- files ----

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw sysError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw sysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

// Replaces the file whole: written beside it under a temporary name with its final mode, flushed,
// then renamed over it. A failure leaves the old file as it was.
void writeFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw sysError("open", path, errno);
  auto fail = [&](std::string_view op) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw sysError(op, path, e);
  };
  if (::fchmod(fd, mode) != 0) fail("chmod");
  for (std::size_t done = 0; done < data.size();) {
    auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write");
    done += std::size_t(n);
  }
  if (::fsync(fd) != 0) fail("write");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw sysError("write", path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw sysError("rename", path, e);
  }
  // Make the rename itself durable; the data is already safe, so a failure here is not reported.
  int dfd = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Creates the folder and its missing parents with 0700, and tightens the folder itself to 0700
// when it already exists with wider rights: it holds the authority's private key.
void prepareFolder(const std::string& dir) {
  fs::path cur;
  for (auto& part : fs::path(dir)) {
    cur /= part;
    if (part.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) throw sysError("mkdir", cur.string(), errno);
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) throw sysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) throw sysError("mkdir", dir, ENOTDIR);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) throw sysError("chmod", dir, errno);
}

// ---- PEM and DER ----

// The bytes inside the first PEM block of a text; nothing when it holds none.
std::optional<std::string> firstPEMBlock(const std::string& text) {
  Bio bio(BIO_new_mem_buf(text.data(), int(text.size())));
  if (!bio) throw sslError("reading a PEM block");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string der(reinterpret_cast<const char*>(data), std::size_t(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, std::size_t(len));
  return der;
}

Cert parseCertificate(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Cert c(d2i_X509(nullptr, &p, long(der.size())));
  if (!c) throw sslError("parsing the certificate");
  return c;
}

// A SEC 1 ECDSA private key.
PKey parseKey(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKey k(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(der.size())));
  if (!k) throw sslError("parsing the key");
  return k;
}

std::string bioText(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, std::size_t(n));
}

std::string certificatePEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) throw sslError("encoding the certificate");
  return bioText(bio.get());
}

// The key as SEC 1 DER in one "EC PRIVATE KEY" block.
std::string keyPEM(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) throw sslError("encoding the key");
  Bio bio(BIO_new(BIO_s_mem()));
  int ok = bio ? PEM_write_bio(bio.get(), "EC PRIVATE KEY", "", der, n) : 0;
  OPENSSL_clear_free(der, std::size_t(n));
  if (ok <= 0) throw sslError("encoding the key");
  auto pem = bioText(bio.get());
  char* p = nullptr;
  if (long len = BIO_get_mem_data(bio.get(), &p); len > 0) OPENSSL_cleanse(p, std::size_t(len));
  return pem;
}

struct Pair {
  Cert cert;
  PKey key;
};

bool belongTogether(X509* cert, EVP_PKEY* key) {
  bool same = EVP_PKEY_eq(X509_get0_pubkey(cert), key) == 1;
  ERR_clear_error();
  return same;
}

// Both files, their first PEM blocks, the certificate and the key, which must be its own.
Pair readPair(const std::string& certPath, const std::string& keyPath) {
  auto certText = readFile(certPath);
  auto keyText = readFile(keyPath);
  auto certDer = firstPEMBlock(certText);
  auto keyDer = firstPEMBlock(keyText);
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!certDer || !keyDer) throw Error("certificate files are not readable");
  Pair p{parseCertificate(*certDer), parseKey(*keyDer)};
  OPENSSL_cleanse(keyDer->data(), keyDer->size());
  if (!belongTogether(p.cert.get(), p.key.get())) throw Error("the certificate and its key do not belong together");
  return p;
}

// The certificate first, then the key; both are encoded before either file is touched.
void writePair(const std::string& certPath, const std::string& keyPath, X509* cert, EVP_PKEY* key) {
  auto certText = certificatePEM(cert);
  auto keyText = keyPEM(key);
  try {
    writeFile(certPath, certText, 0644);
  } catch (const std::exception& e) {
    OPENSSL_cleanse(keyText.data(), keyText.size());
    throw wrap(e, "saving the certificate");
  }
  try {
    writeFile(keyPath, keyText, 0600);
  } catch (const std::exception& e) {
    OPENSSL_cleanse(keyText.data(), keyText.size());
    throw wrap(e, "saving the key");
  }
  OPENSSL_cleanse(keyText.data(), keyText.size());
}

// ---- certificates ----

// Seconds from `now` to the end of the certificate's validity (negative once it has passed).
std::optional<std::int64_t> secondsLeft(const X509* cert, std::int64_t now) {
  Time1 t(ASN1_TIME_set(nullptr, time_t(now)));
  int days = 0, secs = 0;
  if (!t || ASN1_TIME_diff(&days, &secs, t.get(), X509_get0_notAfter(cert)) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::int64_t(days) * Day + secs;
}

PKey newKey(std::string_view what) {
  PKey k(EVP_EC_gen("P-256"));
  if (!k) throw sslError(what);
  return k;
}

// Uniform in [0, 2^128): 16 bytes from the cryptographic source.
Int serialNumber() {
  std::string bytes;
  try {
    bytes = randomBytes(16);
  } catch (const std::exception& e) {
    throw wrap(e, "generating a serial number");
  }
  Num bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), nullptr));
  Int serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial) throw sslError("generating a serial number");
  return serial;
}

// One UTF-8 entry of a name. The text is checked as UTF-8 but not against the X.500 length
// bounds: a clinic's name may be longer than 64 characters and must still get a certificate.
void addNameEntry(X509_NAME* name, int nid, std::string_view text) {
  if (text.empty()) return;
  ASN1_STRING* raw = nullptr;
  if (ASN1_mbstring_copy(&raw, reinterpret_cast<const unsigned char*>(text.data()), int(text.size()), MBSTRING_UTF8,
                         B_ASN1_UTF8STRING) < 0)
    throw sslError("the clinic's name");
  Str s(raw);
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, ASN1_STRING_get0_data(s.get()),
                                 ASN1_STRING_length(s.get()), -1, 0) != 1)
    throw sslError("the clinic's name");
}

void setName(X509_NAME* name, std::string_view organisation, std::string_view commonName) {
  addNameEntry(name, NID_organizationName, organisation);
  addNameEntry(name, NID_commonName, commonName);
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Ext ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) throw sslError("adding an extension");
}

// An address as the 4 or 16 bytes of an IP entry (an IPv4-mapped address as its IPv4 form).
std::optional<platform::IP> entryIP(std::string_view host) {
  auto ip = platform::parseIP(host);
  if (!ip) return std::nullopt;
  if (auto v4 = platform::to4(*ip)) return platform::IP(v4->begin(), v4->end());
  return ip;
}

// A DNS entry holds ASCII only. A name that cannot be one (a host name in another script) is left
// out of the certificate and out of the coverage test alike, rather than costing the clinic its
// secure address.
bool fitsDNSEntry(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return std::uint8_t(c) < 0x80; });
}

// Every host as an IP entry when it reads as an address, else as a DNS entry, in order.
void addSubjectAltNames(X509* cert, const std::vector<std::string>& hosts) {
  GenNames names(GENERAL_NAMES_new());
  if (!names) throw sslError("naming the hosts");
  for (auto& host : hosts) {
    auto ip = entryIP(host);
    if (!ip && !fitsDNSEntry(host)) continue;
    GenName g(GENERAL_NAME_new());
    if (!g) throw sslError("naming the hosts");
    if (ip) {
      ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
      if (!o || ASN1_OCTET_STRING_set(o, ip->data(), int(ip->size())) != 1) {
        ASN1_OCTET_STRING_free(o);
        throw sslError("naming the hosts");
      }
      GENERAL_NAME_set0_value(g.get(), GEN_IPADD, o);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      if (!s || ASN1_STRING_set(s, host.data(), int(host.size())) != 1) {
        ASN1_IA5STRING_free(s);
        throw sslError("naming the hosts");
      }
      GENERAL_NAME_set0_value(g.get(), GEN_DNS, s);
    }
    if (sk_GENERAL_NAME_push(names.get(), g.get()) <= 0) throw sslError("naming the hosts");
    g.release();
  }
  if (sk_GENERAL_NAME_num(names.get()) == 0) return;
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    throw sslError("naming the hosts");
}

// The parts both certificates share: version 3, a serial, the validity from an hour before now
// (clocks on the clinic's devices drift), the subject and the public key.
Cert baseCertificate(EVP_PKEY* key, const Int& serial, std::int64_t now, std::int64_t days,
                     std::string_view organisation, std::string_view commonName) {
  Cert c(X509_new());
  if (!c) throw sslError("making the certificate");
  if (X509_set_version(c.get(), X509_VERSION_3) != 1 || X509_set_serialNumber(c.get(), serial.get()) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(c.get()), time_t(now - 3600)) ||
      !ASN1_TIME_set(X509_getm_notAfter(c.get()), time_t(now + days * Day)) || X509_set_pubkey(c.get(), key) != 1)
    throw sslError("making the certificate");
  setName(X509_get_subject_name(c.get()), organisation, commonName);
  return c;
}

struct Authority {
  Cert cert;
  PKey key;
};

Authority createAuthority(const std::string& dir, std::string_view clinicName, std::int64_t now) {
  auto key = newKey("creating the clinic's key");
  auto serial = serialNumber();
  Cert cert;
  try {
    cert = baseCertificate(key.get(), serial, now, AuthorityDays, clinicName, fmt::format("{} \u2014 Sorvantile", clinicName));
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) throw sslError("naming the issuer");
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
    // Devices that kept an earlier authority of the same name tell the two apart by this id.
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw sslError("signing");
  } catch (const Error& e) {
    throw wrap(e, "creating the clinic's authority");
  }
  writePair(join(dir, CACertFile), join(dir, CAKeyFile), cert.get(), key.get());
  return {std::move(cert), std::move(key)};
}

// The pair in the folder while it has more than 30 days to run; otherwise (missing, damaged,
// mismatched or expiring) a new authority in its place. A broken authority is never an error.
Authority loadOrCreateAuthority(const std::string& dir, std::string_view clinicName, std::int64_t now) {
  try {
    auto p = readPair(join(dir, CACertFile), join(dir, CAKeyFile));
    if (auto left = secondsLeft(p.cert.get(), now); left && *left > RenewBelow) return {std::move(p.cert), std::move(p.key)};
  } catch (const std::exception&) {
    ERR_clear_error();
  }
  return createAuthority(dir, clinicName, now);
}

void issueServer(const std::string& dir, std::string_view clinicName, const std::vector<std::string>& hosts,
                 std::int64_t now, const Authority& ca) {
  auto key = newKey("creating the server key");
  auto serial = serialNumber();
  Cert cert;
  try {
    cert = baseCertificate(key.get(), serial, now, ServerDays, clinicName, clinicName);
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) != 1) throw sslError("naming the issuer");
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, ca.cert.get(), cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid");
    addSubjectAltNames(cert.get(), hosts);
    if (X509_sign(cert.get(), ca.key.get(), EVP_sha256()) <= 0) throw sslError("signing");
  } catch (const Error& e) {
    throw wrap(e, "issuing the server certificate");
  }
  writePair(join(dir, ServerCertFile), join(dir, ServerKeyFile), cert.get(), key.get());
}

// An address in its 16-byte form, so that an IPv4 address equals its IPv4-mapped form.
platform::IP as16(const platform::IP& ip) {
  if (ip.size() != 4) return ip;
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, ip[0], ip[1], ip[2], ip[3]};
}

bool coversAll(X509* cert, const std::vector<std::string>& hosts) {
  std::vector<platform::IP> ips;
  std::vector<std::string> names;
  GenNames gens(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens.get()); ++i) {
    auto* g = sk_GENERAL_NAME_value(gens.get(), i);
    if (g->type == GEN_DNS) {
      auto* s = g->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), std::size_t(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      auto* s = g->d.iPAddress;
      auto* b = ASN1_STRING_get0_data(s);
      ips.push_back(as16(platform::IP(b, b + ASN1_STRING_length(s))));
    }
  }
  for (auto& host : hosts) {
    bool covered = false;
    if (auto ip = platform::parseIP(host)) {
      auto want = as16(*ip);
      for (auto& have : ips) covered = covered || have == want;
    } else if (!fitsDNSEntry(host)) {
      covered = true;
    } else {
      for (auto& have : names) covered = covered || equalFold(have, host);
    }
    if (!covered) return false;
  }
  return true;
}

// Whether server.crt can stay: at least 30 days to run (exactly 30 is enough), every host
// covered, signed by the authority now in the folder (devices install that one from the
// download, so a certificate of an earlier authority would not be trusted by them), and its own
// key beside it (without it the listener could never load the pair).
bool serverUsable(const std::string& dir, const std::vector<std::string>& hosts, std::int64_t now,
                  const Authority& ca) {
  try {
    auto der = firstPEMBlock(readFile(join(dir, ServerCertFile)));
    if (!der) return false;
    auto cert = parseCertificate(*der);
    auto left = secondsLeft(cert.get(), now);
    if (!left || *left < RenewBelow) return false;
    if (!coversAll(cert.get(), hosts)) return false;
    bool signedByCA = X509_verify(cert.get(), X509_get0_pubkey(ca.cert.get())) == 1;
    ERR_clear_error();
    if (!signedByCA) return false;
    auto keyText = readFile(join(dir, ServerKeyFile));
    auto keyDer = firstPEMBlock(keyText);
    OPENSSL_cleanse(keyText.data(), keyText.size());
    if (!keyDer) return false;
    auto key = parseKey(*keyDer);
    OPENSSL_cleanse(keyDer->data(), keyDer->size());
    return belongTogether(cert.get(), key.get());
  } catch (const std::exception&) {
    ERR_clear_error();
    return false;
  }
}

// Key files kept from an earlier start (or restored from a copy) are held to 0600 as well.
void tightenKey(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != 0600) ::chmod(path.c_str(), 0600);
}

}  // namespace

Paths Ensure(const std::string& dir, std::string_view clinicName, const std::vector<std::string>& hosts,
             const Clock& clock) {
  try {
    prepareFolder(dir);
  } catch (const std::exception& e) {
    throw wrap(e, "preparing the certificate folder");
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  auto ca = loadOrCreateAuthority(dir, clinicName, now);
  if (!serverUsable(dir, hosts, now, ca)) issueServer(dir, clinicName, hosts, now, ca);
  tightenKey(join(dir, CAKeyFile));
  tightenKey(join(dir, ServerKeyFile));
  return {join(dir, ServerCertFile), join(dir, ServerKeyFile), join(dir, CACertFile)};
}

std::vector<std::string> LocalHosts() { return LocalHosts(platform::systemInterfaces(), platform::hostName()); }

std::vector<std::string> LocalHosts(const platform::InterfaceSource& source, std::string_view hostName) {
  std::vector<std::string> out{"localhost", "127.0.0.1", "::1"};
  if (!hostName.empty()) {
    out.emplace_back(hostName);
    out.push_back(std::string(hostName) + ".local");
  }
  if (auto list = source.interfaces())
    for (auto& i : *list)
      for (auto& ip : i.addresses)
        if (!platform::isLoopback(ip) && !platform::isLinkLocalUnicast(ip)) out.push_back(platform::ipText(ip));
  return out;
}

}  // namespace sv::tlscert
