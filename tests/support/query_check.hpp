#pragma once
// Prepares named queries on an open database without running them, and checks that each query
// declared with a record returns exactly that record's members.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "store/db.hpp"
#include "store/query.hpp"

namespace sv::test {

struct QueryEntry {
  std::string_view name, sqlite, postgres, record;
  const std::vector<std::string_view>* members;  // nullptr for a query without a record
};

template <class T>
QueryEntry entryOf(const store::Query<T>& q) {
  const std::vector<std::string_view>* members = nullptr;
  if constexpr (store::isRecord<T>) members = &store::detail::memberNames<T>();
  return {q.name, q.sqlite, q.postgres, q.record, members};
}

// For SV_QUERIES_<module>(X): the entry of each query, with `q` the queries' namespace.
#define SV_QUERY_ENTRY(name) ::sv::test::entryOf(q::name),

// One line per failure, "<name> on <database>: <cause>", in the order of `queries`.
inline std::vector<std::string> checkQueries(const Ctx& ctx, store::DB& db, std::span<const QueryEntry> queries) {
  std::vector<std::string> failures;
  bool postgres = store::detail::dialectIndex(db.Dialect()) == 1;
  std::string_view database = db.Dialect().Name();
  for (const auto& q : queries) {
    std::vector<std::string> columns;
    try {
      columns = db.Describe(ctx, postgres ? q.postgres : q.sqlite);
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("{} on {}: {}", q.name, database, e.what()));
      continue;
    }
    if (!q.members) continue;
    std::vector<std::string_view> names(columns.begin(), columns.end());
    if (auto why = store::detail::unmatched(*q.members, names); !why.empty())
      failures.push_back(fmt::format("{} on {}: {} of {}", q.name, database, why, q.record));
  }
  return failures;
}

}  // namespace sv::test
