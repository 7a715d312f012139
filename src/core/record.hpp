#pragma once
// What a record's header needs to declare its JSON form without the JSON machinery: `Omit` and
// `Optional` for members left out when empty, the Describe macros, and the names of the writer
// and of Boost.JSON's value for types with hooks of their own. Reading and writing are in
// core/json.hpp, which only the code that encodes or decodes includes.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

namespace sv {

// A member that is left out of the JSON when empty. It is the wrapped type itself (a text, a
// list, a map or an optional), so code uses it as such.
template <typename T>
struct Omit : T {
  using wrapped_type = T;
  using T::T;
  Omit() = default;
  Omit(const T& v) : T(v) {}
  Omit(T&& v) : T(std::move(v)) {}
  // One assignment for whatever the wrapped type takes, so `x = 12.5` is not ambiguous.
  template <typename U>
    requires std::is_assignable_v<T&, U&&>
  Omit& operator=(U&& u) {
    T::operator=(std::forward<U>(u));
    return *this;
  }
};

// An optional value left out when absent.
template <typename T>
using Optional = Omit<std::optional<T>>;

namespace json {
class Writer;
}

}  // namespace sv
