#pragma once
// Document numbers made from the clock (DocumentNumber) are unique only to the millisecond. Each
// one is drawn while its counter is held, so that numbers drawn at once in one clinic see each
// other, and is looked up in its own table: one already taken is made again a millisecond later,
// at most five times.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace sv {
class Ctx;
namespace store {
class Tx;
}
}  // namespace sv

namespace sv::service {

// A number of `prefix` made now that `taken` does not find, inside the transaction that stores
// it; none when every try was taken.
std::optional<std::string> freeDocumentNumber(const Ctx& ctx, store::Tx& tx, std::string_view counter,
                                              std::string_view prefix, const Clock& clock,
                                              const std::function<bool(const std::string&)>& taken);

// A free "LB" number for a new lab result, whichever step opens it.
std::string nextLabResultNumber(const Ctx& ctx, store::Tx& tx, const Clock& clock);

}  // namespace sv::service
