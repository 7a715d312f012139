/*
 * Decides whether a caught failure may be swallowed. passOver first rules out the failures that
 * must reach the caller, then looks for a named kind, and logs only what passes both; false makes
 * orNone and alsoTry rethrow.
 */
#include "core/none.hpp"

namespace sv {

namespace {

bool unstoppable(const std::exception& e) noexcept {
  return is(e, ErrCanceled) || is(e, ErrDeadlineExceeded) || is(e, ErrUnavailable);
}

bool named(NoneKinds kinds, const std::exception& e) noexcept {
  // AnyFault is recognised by its address, not through is(), so it also matches errors that carry
  // no kind.
  for (const ErrorKind& k : kinds)
    if (&k == &AnyFault || is(e, k)) return true;
  return false;
}

}  // namespace

bool neverNone(const Ctx& ctx, const std::exception& e) noexcept { return ctx.done() || unstoppable(e); }

namespace detail {

bool passOver(const Ctx* ctx, const Logger& log, std::string_view what, NoneKinds kinds,
              const std::exception& e) {
  if ((ctx ? neverNone(*ctx, e) : unstoppable(e)) || !named(kinds, e)) return false;
  log.log(isRefusal(e) || is(e, ErrNotFound) ? Level::Debug : Level::Warn, what, {{"error", e}});
  return true;
}

}  // namespace detail
}  // namespace sv
