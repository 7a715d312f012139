#pragma once
// The clinic-network HTTPS listener's certificate: prepared in the data folder by the clinic's
// own certificate authority, with the machine's names and addresses.

#include <optional>

#include "config/config.hpp"
#include "core/log.hpp"
#include "http/server.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::app {

// The clinic's name for the certificate: the branding's hospital name, else the clinic's own
// record, else "Sorvantile clinic".
std::string clinicName(const Ctx& ctx, store::DB& db);

// The certificate and key for HTTPS, or nothing when the clinic network is not served over
// HTTPS (TLS address empty or "off", the hosted edition) or the certificate could not be
// prepared or loaded (logged at Warn; the server goes on without HTTPS).
std::optional<http::ServerOptions::TLS> tlsIdentity(const Ctx& ctx, store::DB& db, const config::Config& cfg,
                                                    const Logger& log);

}  // namespace sv::app
