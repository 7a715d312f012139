#pragma once
// Named statements and the records read from their rows.
//
// A module keeps its SQL in queries.sql, in blocks opened by "-- name: open_cases"; the build turns
// each block into a constexpr `Query` of the header modules/<name>/queries.hpp (cmake/queries.cmake).
// A statement whose rows are read into a record says so with "-- returns: CaseRow" and becomes a
// Query<CaseRow>; DB, Tx, Reserved and On run it (db.hpp):
//
//   for (auto& c : on.All(ctx, q::open_cases, doctorId)) ...   // std::vector<CaseRow>
//   auto bill = on.One(ctx, q::bill_by_id, id);                 // ErrNotFound when there is none
//   auto n = on.Value<std::int64_t>(ctx, q::count_open);        // one row of one column
//
// Columns bind to the record's described members by name: "AS camelName" or the member's
// snake_case name, compared without letter case and underscores (PostgreSQL reports unquoted
// names in lower case). Each query finds its members' columns at its first rows on each database
// and keeps them; rows are never matched by name one by one. A column without a member, or a
// member without a column, fails naming the query and the member. Every failure of a named
// statement reads "<name>: <cause>".
//
// A rule that several statements apply is written once, as a block opened by "-- fragment: owed",
// and named in each statement as {{owed}}; the build writes it in there.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "store/value.hpp"

namespace sv::store {

class Dialect;

// What a query learns once per database: its text for that database and, for a record, the
// column of each member. Written once by the first caller that needs it; read without a lock.
struct QuerySlot {
  std::atomic<const std::string*> text[2]{};
  std::atomic<const int*> columns[2]{};
};

// A piece of a statement put together from filters: kept when its bit is asked for, always when
// it has none.
struct Piece {
  unsigned when;
  std::string_view text;
};

template <class Row>
struct Assembled;

// A statement of a module's queries.sql. `sqlite` and `postgres` are the same text unless the
// block was written once per database. Row is the record of "-- returns:", void without one.
//
// A statement with pieces ("-- when: doctor" ... in its block) is its longest form, every piece
// kept; with(q::queue_when::doctor | ...) puts together the form a call needs, from those pieces
// only, so that no SQL text comes from anywhere else.
template <class Row = void>
struct Query {
  using row_type = Row;
  std::string_view name;
  std::string_view sqlite;
  std::string_view postgres;
  std::string_view record;  // Row's name, for the failures that name it
  QuerySlot* slot;
  std::span<const Piece> sqlitePieces{};
  std::span<const Piece> postgresPieces{};

  Assembled<Row> with(unsigned when) const;
};

// One call's form of a statement with pieces. Its text is rewritten for the database and its
// columns found at each run (there is no slot to keep them in).
template <class Row>
struct Assembled {
  using row_type = Row;
  std::string_view name;
  std::string sqlite;
  std::string postgres;
  std::string_view record;
  QuerySlot* slot = nullptr;
};

namespace detail {
// The pieces kept for `when`, each on a line of its own.
std::string joinPieces(std::span<const Piece> pieces, unsigned when);
}  // namespace detail

template <class Row>
Assembled<Row> Query<Row>::with(unsigned when) const {
  return {name, detail::joinPieces(sqlitePieces, when), detail::joinPieces(postgresPieces, when), record};
}

// Statements of one row, each a SELECT of expressions with no FROM of its own (subqueries in
// its list), as one statement whose row holds all their columns in their order: `statement`
// added to `joined` as its part `n` (from 0).
void joinOneRow(std::string& joined, std::string_view statement, std::size_t n);

// What All, One, Maybe, Exec and InsertID take: a Query or an Assembled.
template <class Q>
concept NamedQuery = requires(const Q& q) {
  typename Q::row_type;
  { q.name } -> std::convertible_to<std::string_view>;
  { q.slot } -> std::convertible_to<QuerySlot*>;
};

// Whether T is a record with described members (read by name) rather than one column.
template <class T>
inline constexpr bool isRecord = boost::describe::has_describe_members<T>::value;

namespace detail {

// A record's members, a described base's first: records that share columns share a base.
template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
inline constexpr std::size_t memberCount = boost::mp11::mp_size<Members<T>>::value;

// The member names of a record in declaration order.
template <class T>
const std::vector<std::string_view>& memberNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { out.emplace_back(d.name); });
    return out;
  }();
  return names;
}

// 0 on SQLite, 1 on PostgreSQL: the index into a QuerySlot.
int dialectIndex(const Dialect& d) noexcept;

// The query's text for the database, rewritten by its dialect once and kept.
std::string_view queryText(std::string_view sqlite, std::string_view postgres, QuerySlot& slot, const Dialect& d);

// The column of each member, by name, from the names the statement reports. Throws naming the
// record and the member or column that has no partner.
std::vector<int> pairColumns(std::string_view record, const std::vector<std::string_view>& members,
                             const std::vector<std::string_view>& columns);
// The same, kept in the slot.
const int* resolveColumns(std::string_view record, const std::vector<std::string_view>& members,
                          const std::vector<std::string_view>& columns, QuerySlot& slot, int dialect);

// Whether a statement's result columns and a record's members pair up one to one by name; the
// first that has no partner, as "no column for member x" or "column y has no member", else "".
std::string unmatched(const std::vector<std::string_view>& members, const std::vector<std::string_view>& columns);

// Rethrows the failure in hand as "<name>: <cause>".
[[noreturn]] void rethrowNamed(std::string_view name);

// One column into one member: the plain types of value.hpp, the type an Omit wraps, optionals of
// any of these, and types that read themselves through readColumn(const Value&, T&, int) found by
// argument-dependent lookup (money).
template <class T>
void readMember(const Value& v, T& out, int col) {
  if constexpr (requires { typename T::wrapped_type; }) {
    readMember(v, static_cast<typename T::wrapped_type&>(out), col);
  } else if constexpr (requires { typename T::value_type; out.reset(); out.emplace(); }) {
    if (v.kind == Value::Kind::Null) {
      out.reset();
      return;
    }
    readMember(v, out.emplace(), col);
  } else if constexpr (requires { readColumn(v, out, col); }) {
    readColumn(v, out, col);
  } else {
    assign(v, out, col);
  }
}

// The current row of `rows` into a new record, member i from column cols[i].
template <class T, class R>
T readRecord(const R& rows, const int* cols) {
  T out{};
  std::size_t i = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto d) {
    readMember(rows.column(cols[i]), out.*d.pointer, cols[i]);
    ++i;
  });
  return out;
}

}  // namespace detail

}  // namespace sv::store
