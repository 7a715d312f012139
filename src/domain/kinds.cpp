/*
 * Reads JSON texts into the string kinds and tests kinds against fixed lists of values.
 */
#include "domain/kinds.hpp"

#include "core/json.hpp"

namespace sv {

namespace detail {
// Takes the std::string base, so this one body serves the readJson template for each kind.
void readText(const boost::json::value& j, std::string& out) {
  if (j.is_null()) return;
  if (!j.is_string()) json::detail::typeError("a text");
  const auto& s = j.get_string();
  out.assign(s.data(), s.size());
}
}  // namespace detail

bool Role::Valid() const noexcept {
  for (auto r : {Owner, Doctor, Nurse, Receptionist, Lab, Pharmacist})
    if (*this == r) return true;
  return false;
}

bool Category::Taxable() const noexcept { return *this == Consumable || *this == Medicine; }

}  // namespace sv
