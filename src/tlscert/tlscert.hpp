#pragma once
// The clinic's own certificate authority and the server certificate it issues for the HTTPS
// listener on the clinic network. No public authority can vouch for local names and addresses, so
// each clinic has an authority of its own; its devices install its certificate once (it is
// offered for download) and then trust every server certificate it issues.
//
// The certificate folder holds four PEM files:
//   clinic-ca.crt  the authority's certificate ("CERTIFICATE")            0644
//   clinic-ca.key  its ECDSA P-256 key, SEC 1 ("EC PRIVATE KEY")           0600
//   server.crt     the server certificate, issued by the authority         0644
//   server.key     its ECDSA P-256 key                                     0600
// Files are replaced whole (written beside and renamed), so a failed or interrupted write never
// leaves a truncated certificate or key behind.

#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"

namespace sv::platform {
class InterfaceSource;
}

namespace sv::tlscert {

inline constexpr std::string_view CACertFile = "clinic-ca.crt";
inline constexpr std::string_view CAKeyFile = "clinic-ca.key";
inline constexpr std::string_view ServerCertFile = "server.crt";
inline constexpr std::string_view ServerKeyFile = "server.key";

// What the HTTPS listener loads, and the certificate that devices install.
struct Paths {
  std::string ServerCert;
  std::string ServerKey;
  std::string CACert;
};

// Prepares the certificate folder (created, and tightened to 0700 when it exists with wider
// rights) and returns the paths of its files. Afterwards:
//  - the authority has more than 30 days to run; one with 30 days or fewer, or whose files are
//    missing, damaged or do not belong together, is replaced;
//  - server.crt has at least 30 days to run, covers every host given (an address as an IP
//    entry, a name as a DNS entry compared without regard to case), is signed by the authority
//    in the folder and has its own key beside it; otherwise a new one is issued. Names it holds
//    that are no longer in the list do not matter; a name that cannot be a DNS entry (not ASCII)
//    is left out.
// Throws sv::Error: "preparing the certificate folder: ...", "creating the clinic's key: ...",
// "creating the clinic's authority: ...", "creating the server key: ...", "issuing the server
// certificate: ...", "generating a serial number: ...", "saving the certificate: ...",
// "saving the key: ...".
Paths Ensure(const std::string& dir, std::string_view clinicName, const std::vector<std::string>& hosts,
             const Clock& clock = SystemClock());

// The names and addresses of this machine that the server certificate covers, in order:
// "localhost", "127.0.0.1", "::1"; the host name and the host name followed by ".local" (when it
// can be read); then every interface address that is neither loopback nor link-local.
std::vector<std::string> LocalHosts();
std::vector<std::string> LocalHosts(const platform::InterfaceSource& source, std::string_view hostName);

}  // namespace sv::tlscert
