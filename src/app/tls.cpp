/*
 * Prepares what the HTTPS listener needs: tlsIdentity has a certificate made or found under the
 * clinic's name, logs the addresses devices can install from, and reads the certificate and key
 * into memory. Failures in preparing or loading are logged and give an empty result, so the caller
 * can start without HTTPS.
 */
#include "app/tls.hpp"

#include "app/app.hpp"

#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/net.hpp"
#include "store/db.hpp"
#include "tlscert/tlscert.hpp"

namespace sv::app {

namespace {

// Binary mode keeps the bytes exactly as stored.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw errorf("reading {}: it cannot be opened", path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string clinicName(const Ctx& ctx, store::DB& db) {
  std::string name;
  try {
    // COALESCE turns a NULL value into an empty string. A failed read is treated the same way, so
    // it leads to the next source instead of stopping the start.
    db.QueryRow(ctx, "SELECT COALESCE(value, '') FROM settings WHERE key = 'brand.hospital_name'").scan(name);
  } catch (const Error&) {
    name.clear();
  }
  // A name made only of blanks counts as missing too.
  if (trimSpace(name, " \t\r\n").empty()) {
    try {
      db.QueryRow(ctx, "SELECT COALESCE(name, '') FROM clinic WHERE id = 1").scan(name);
    } catch (const Error&) {
      name.clear();
    }
  }
  name = std::string(trimSpace(name, " \t\r\n"));
  return name.empty() ? "Sorvantile clinic" : name;
}

std::optional<http::ServerOptions::TLS> tlsIdentity(const Ctx& ctx, store::DB& db, const config::Config& cfg,
                                                    const Logger& log) {
  std::string addr = cfg.TLSAddr;
  // The comparison ignores case, so "OFF" also turns HTTPS off.
  if (addr.empty() || asciiLower(addr) == "off" || cfg.Edition == config::Edition::SaaS) return std::nullopt;
  tlscert::Paths paths;
  try {
    paths = tlscert::Ensure(cfg.TLSDir(), clinicName(ctx, db), tlscert::LocalHosts());
  } catch (const std::exception& e) {
    log.warn("the clinic's certificate could not be prepared", {{"error", e}});
    return std::nullopt;
  }
  // Whatever host TLSAddr names, staff install from the addresses every device can reach.
  for (auto& a : LANAddresses("0.0.0.0:" + std::to_string(portOf(addr)))) {
    if (a.rfind("http://", 0) == 0) a.replace(0, 7, "https://");
    log.info("installable from " + a);
  }
  log.info("install the clinic's certificate on phones and laptops from /sorvantile-ca.crt");
  try {
    return http::ServerOptions::TLS{readFile(paths.ServerCert), readFile(paths.ServerKey)};
  } catch (const std::exception& e) {
    log.warn("the clinic's certificate could not be loaded", {{"error", e}});
    return std::nullopt;
  }
}

}  // namespace sv::app
