#pragma once
// What differs between the two databases for the statements the services share. Statements are
// written once, in the SQL both databases read, with "?" placeholders; the open database's
// Dialect rewrites each one before it runs.

#include <cstdint>
#include <string>
#include <string_view>

namespace sv {
class Ctx;
}

namespace sv::store {

class Reserved;

class Dialect {
 public:
  virtual ~Dialect() = default;
  // "sqlite" or "postgres".
  virtual std::string_view Name() const noexcept = 0;
  // The text for this database: `sql` itself when nothing changes (no copy), else `buf` filled
  // with the rewritten text. Rewriting its own output again changes nothing.
  virtual std::string_view Rebind(std::string_view sql, std::string& buf) const = 0;
  // Whether a new row's id is read back by appending " RETURNING id" to the INSERT.
  virtual bool ReturnsInsertID() const noexcept = 0;

  std::string Rebind(std::string_view sql) const {
    std::string buf;
    auto out = Rebind(sql, buf);
    return out.data() == buf.data() ? std::move(buf) : std::string(out);
  }
};

// A database that keeps many clinics apart per connection (the hosted edition). Binding sets the
// clinic on a reserved connection and clears it again before the connection is given back.
class TenantDialect {
 public:
  virtual ~TenantDialect() = default;
  virtual void BindTenant(const Ctx& ctx, Reserved& conn, std::int64_t clinicID) = 0;
  virtual void ReleaseTenant(const Ctx& ctx, Reserved& conn) = 0;
};

// "?" placeholders as "$1", "$2", ... in one pass. A "?" inside a single-quoted literal or after
// "--" on the same line stays; nothing else is recognised (double-quoted names and block
// comments are not special).
std::string PostgresRebind(std::string_view sql);

// Every GROUP_CONCAT at a word start, followed by optional blanks and "(", becomes
// "string_agg(", in any letter case. Shared statements call it with two arguments (the
// expression and the separator), which string_agg takes as they are.
std::string RewriteGroupConcat(std::string_view sql);

// The text without its FOR UPDATE clauses: the two words at word bounds, in any letter case and
// with any blanks between them, outside single-quoted literals and "--" comments (as in
// PostgresRebind), removed with the blanks before them on their line. `sql` itself when there
// is none, else `buf` filled. For SQLite, whose transactions take the database's write lock when
// they begin: a row lock has nothing to add there, and SQLite does not know the clause.
std::string_view DropForUpdate(std::string_view sql, std::string& buf);

}  // namespace sv::store
