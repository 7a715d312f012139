#pragma once
// Association requests and answers: parsing a request by the provider's acceptance rules, the
// A-ASSOCIATE-AC it answers with, the rejection, abort and release bodies, and the sender's
// reading of an A-ASSOCIATE-AC.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace sv::dicomnet {

inline constexpr std::string_view ImplicitLittle = "1.2.840.10008.1.2";
inline constexpr std::string_view ExplicitLittle = "1.2.840.10008.1.2.1";
inline constexpr std::string_view ExplicitBig = "1.2.840.10008.1.2.2";
inline constexpr std::string_view VerificationClass = "1.2.840.10008.1.1";
inline constexpr std::string_view WorklistClass = "1.2.840.10008.5.1.4.31";
inline constexpr std::string_view ApplicationContext = "1.2.840.10008.3.1.1.1";

// The transfer syntaxes the provider accepts, most preferred first.
inline constexpr std::array<std::string_view, 12> preferredSyntaxes = {
    ExplicitLittle,           ImplicitLittle,           "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
    "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81",
    "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.5",    ExplicitBig,
};

// Presentation context results.
enum Result : std::uint8_t { Accepted = 0, AbstractNotSupported = 3, SyntaxesNotSupported = 4 };

struct Pctx {
  std::uint8_t id = 0;
  std::string abstract;
  std::string ts;  // the syntax chosen; empty when none
  std::uint8_t result = AbstractNotSupported;
};

struct Association {
  std::string calledAE, callingAE;  // trimmed
  std::map<std::uint8_t, Pctx> contexts;
  std::uint32_t peerMax = 16384;
};

// Verification, the worklist and every storage class.
bool acceptedAbstract(std::string_view uid) noexcept;

// The request body read by the rules above: "a short association request" under 68 bytes, "a
// broken item" for an item past the body. The syntax chosen for a context is the provider's first
// preference the peer offered, except that worklist answers are never written in big endian.
Association parseAssociate(std::string_view body);

// The A-ASSOCIATE-RQ body: one context per (abstract syntax, transfer syntax) pair, the k-th
// (from 0) with the id 2k + 1, the UIDs unpadded, and the user information.
std::string associateRQ(std::string_view calledAE, std::string_view callingAE,
                        std::span<const std::pair<std::string, std::string>> contexts);

// The A-ASSOCIATE-AC body answering the association: every context with its result, and the
// user information.
std::string associateAC(const Association& a);

// A-ASSOCIATE-RJ, A-ABORT and release bodies.
std::string rejectBody(std::uint8_t result, std::uint8_t source, std::uint8_t reason);
std::string abortBody(std::uint8_t source, std::uint8_t reason);
std::string releaseBody();

// The sender's view of an A-ASSOCIATE-AC: the result of each context id. Under 68 bytes it
// throws "a short answer".
std::map<std::uint8_t, std::uint8_t> parseAssociateAC(std::string_view body);

}  // namespace sv::dicomnet
