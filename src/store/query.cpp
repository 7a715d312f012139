#include "store/query.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "core/error.hpp"
#include "store/dialect.hpp"

namespace sv::store::detail {

namespace {

// A name as it is compared: lower case, without underscores, and without the trailing underscore
// that marks a member named after a keyword (`default_`).
std::string comparable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (c != '_') out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

// Publishes the value unless another caller was first; either way the published one.
template <class T>
const T* publish(std::atomic<const T*>& slot, const T* mine) {
  const T* expected = nullptr;
  if (slot.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
  delete[] mine;
  return expected;
}

const std::string* publish(std::atomic<const std::string*>& slot, std::unique_ptr<std::string> mine) {
  const std::string* expected = nullptr;
  if (slot.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel)) return mine.release();
  return expected;
}

// For each member, the column of the same name, or -1; sets `extra` to a column without a member.
std::vector<int> pair(const std::vector<std::string_view>& members, const std::vector<std::string_view>& columns,
                      int& extra) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (auto c : columns) names.push_back(comparable(c));
  std::vector<bool> used(columns.size());
  std::vector<int> at(members.size(), -1);
  for (std::size_t m = 0; m < members.size(); ++m) {
    auto want = comparable(members[m]);
    for (std::size_t c = 0; c < names.size(); ++c)
      if (!used[c] && names[c] == want) {
        at[m] = static_cast<int>(c);
        used[c] = true;
        break;
      }
  }
  extra = -1;
  for (std::size_t c = 0; c < used.size(); ++c)
    if (!used[c]) {
      extra = static_cast<int>(c);
      break;
    }
  return at;
}

// What of a pairing has no partner, or "".
std::string unpaired(const std::vector<int>& at, int extra, const std::vector<std::string_view>& members,
                     const std::vector<std::string_view>& columns) {
  for (std::size_t m = 0; m < at.size(); ++m)
    if (at[m] < 0) return fmt::format("no column for member {}", members[m]);
  if (extra >= 0) return fmt::format("column {} has no member", columns[extra]);
  return {};
}

}  // namespace

int dialectIndex(const Dialect& d) noexcept { return d.Name() == "postgres" ? 1 : 0; }

std::string_view queryText(std::string_view sqlite, std::string_view postgres, QuerySlot& slot, const Dialect& d) {
  int i = dialectIndex(d);
  if (const std::string* t = slot.text[i].load(std::memory_order_acquire)) return *t;
  return *publish(slot.text[i], std::make_unique<std::string>(d.Rebind(i ? postgres : sqlite)));
}

std::string unmatched(const std::vector<std::string_view>& members, const std::vector<std::string_view>& columns) {
  int extra = -1;
  auto at = pair(members, columns, extra);
  return unpaired(at, extra, members, columns);
}

std::vector<int> pairColumns(std::string_view record, const std::vector<std::string_view>& members,
                             const std::vector<std::string_view>& columns) {
  int extra = -1;
  auto at = pair(members, columns, extra);
  if (auto why = unpaired(at, extra, members, columns); !why.empty()) throw errorf("{} of {}", why, record);
  return at;
}

const int* resolveColumns(std::string_view record, const std::vector<std::string_view>& members,
                          const std::vector<std::string_view>& columns, QuerySlot& slot, int dialect) {
  auto at = pairColumns(record, members, columns);
  auto* cols = new int[at.size()];
  std::copy(at.begin(), at.end(), cols);
  return publish(slot.columns[dialect], static_cast<const int*>(cols));
}

std::string joinPieces(std::span<const Piece> pieces, unsigned when) {
  std::string out;
  for (const auto& p : pieces)
    if (p.when == 0 || (p.when & when)) {
      if (!out.empty()) out.push_back('\n');
      out.append(p.text);
    }
  return out;
}

void rethrowNamed(std::string_view name) {
  try {
    throw;
  } catch (const std::exception& e) {
    throw wrap(e, name);
  }
}

}  // namespace sv::store::detail

namespace sv::store {

void joinOneRow(std::string& joined, std::string_view statement, std::size_t n) {
  // Their lists as one: SQLite builds a table for each derived table of a join, and these cost
  // it more than the statements they replace.
  constexpr std::string_view select = "SELECT ";
  if (!statement.starts_with(select)) throw errorf("a statement joined into one row opens with SELECT: {}", statement);
  joined.append(n == 0 ? select : ",\n").append(statement.substr(select.size()));
}

}  // namespace sv::store
