#pragma once
// A context's hold on one clinic (hosted edition): one reserved connection with the clinic set
// on it. Created by DB::Bind and carried by the context it returns; it belongs to the one task
// that bound it, so its state is not locked.
//
// After release the context keeps its binding: connFrom still returns the given-back connection,
// whose statements fail, so that nothing of that context runs on the pool unbound.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "store/db.hpp"

namespace sv::store {

// A tenant dialect that finds a clinic and sets it on the connection in one statement.
class FindingTenant {
 public:
  virtual ~FindingTenant() = default;
  // Sets on the connection the clinic that `lookup` finds (a statement of at most one row whose
  // one column is a clinic id, with "?" placeholders for `args`) and returns it; nothing, with
  // the connection left unbound, when it finds no row.
  virtual std::optional<std::int64_t> BindTenantFound(const Ctx& ctx, Reserved& conn, std::string_view lookup,
                                                      driver::Args args) = 0;
};

class Binding {
 public:
  // Binds work to the clinic that `lookup` finds (a statement of at most one row whose one
  // column is a clinic id): the bound context and its release, as DB::Bind gives them, or nothing
  // when it finds no row. A FindingTenant finds and sets the clinic in one statement; any other
  // tenant dialect runs the look-up and then BindTenant. On a database of one clinic the context
  // comes back unchanged with a release that does nothing, as from DB::Bind, and nothing is read.
  // Throws "reserving a connection: %w", or the statement's error (the connection is then
  // closed, not reused: nothing is known of what it was left set to).
  static std::optional<std::pair<Ctx, std::function<void()>>> BindFound(const Ctx& ctx, DB& db, std::string_view lookup,
                                                                        driver::Args args);

  Binding(DB& db, TenantDialect& tenant, std::int64_t clinicID) noexcept : db_(db), tenant_(tenant), clinic_(clinicID) {}
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // Reserves a connection and sets the clinic on it. Throws "reserving a connection for clinic
  // %d: %w", or the dialect's error unchanged (the connection then goes back).
  void acquire(const Ctx& ctx);
  // Clears the clinic and gives the connection back, once. A connection whose clearing fails is
  // closed instead of being handed out again still set to the clinic.
  void release() noexcept;

  bool released() const noexcept { return released_; }
  std::int64_t clinicID() const noexcept { return clinic_; }
  const std::shared_ptr<Reserved>& conn() const noexcept { return conn_; }
  DB& db() const noexcept { return db_; }

 private:
  bool acquireFound(const Ctx& ctx, std::string_view lookup, driver::Args args);

  DB& db_;
  TenantDialect& tenant_;
  std::int64_t clinic_;
  std::shared_ptr<Reserved> conn_;
  bool released_ = true;
};

// The binding a context carries, or nullptr.
inline Binding* bindingFrom(const Ctx& ctx) noexcept { return ctx.binding().get(); }
// The reserved connection of the context's binding, given back or not, or nullptr.
inline Reserved* connFrom(const Ctx& ctx) noexcept {
  auto* b = bindingFrom(ctx);
  return b ? b->conn().get() : nullptr;
}

}  // namespace sv::store
