#pragma once
// The one way a failure becomes "none": a step whose behaviour says what happens when it fails
// names the kinds it passes over, and everything else reaches the caller.
//
//   auto vitals = orNone(ctx, log_, "reading the visit's vitals", {AnyFault}, [&] { return ...; });
//   auto body = orNone(ctx, log, "reading the case's body", {json::ErrDecode}, [&] { ...; return b; });
//   alsoTry(log_, "putting the booking back", [&] { setStatus(ctx.detached(), ...); });
//
// Never passed over, whatever is named: a cancelled context or a passed deadline (their errors,
// or any failure once the context has ended), and a database that cannot be reached. What is
// passed over is logged under `what`: a refusal or a missing record at debug, a fault at warn.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace sv {

// Names any failure (refusal or fault, of the family or not) as one to pass over, for a step whose
// behaviour says "when it fails, ...".
inline const ErrorKind AnyFault{"any fault"};

using NoneKinds = std::initializer_list<std::reference_wrapper<const ErrorKind>>;

// Whether the failure must reach the caller whatever it asked to pass over: the context's end
// (its own error, or any failure once the context is over) or an unreachable database.
bool neverNone(const Ctx& ctx, const std::exception& e) noexcept;

namespace detail {
// Whether `e` is one of `kinds` and may be passed over (logged then); ctx is null for alsoTry.
bool passOver(const Ctx* ctx, const Logger& log, std::string_view what, NoneKinds kinds, const std::exception& e);
}  // namespace detail

// fn's result, or none when it failed with one of `kinds`; for a void fn, whether it ran through.
template <typename F>
auto orNone(const Ctx& ctx, const Logger& log, std::string_view what, NoneKinds kinds, F&& fn) {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Out(true);
    } else {
      return Out(fn());
    }
  } catch (const std::exception& e) {
    if (!detail::passOver(&ctx, log, what, kinds, e)) throw;
  }
  return Out{};
}

// A best-effort side step (an undo after a failure, a convenience write): any failure is only
// logged, apart from those that are never passed over.
template <typename F>
void alsoTry(const Logger& log, std::string_view what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (!detail::passOver(nullptr, log, what, {AnyFault}, e)) throw;
  }
}

}  // namespace sv
