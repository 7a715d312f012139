#pragma once
// A second person approving at the counter on the spot, named in a body beside the request: a
// discount or an account settlement at payment, a refund.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "domain/records.hpp"
#include "http/deps.hpp"
#include "http/message.hpp"

namespace sv::http {

struct approverBody {
  std::int64_t approverId = 0;
  std::string approverSecret;
};
BOOST_DESCRIBE_STRUCT(approverBody, (), (approverId, approverSecret))

// The named approver with their merged permissions, checked with their own PIN or password; none
// when nobody else is named. A lock-out answers 429 with its sentence, any other failed check 403.
std::optional<Staff> approverFor(const Deps& deps, Request& req, const approverBody& body);

}  // namespace sv::http
