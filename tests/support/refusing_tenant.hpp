#pragma once
// The hosted dialect with a clinic setting that cannot be made (a server that refuses it): every
// binding to a clinic fails, while unbound statements run as ever.

#include "store/dialect.hpp"
#include "store/postgres/postgres.hpp"

namespace sv::test {

class RefusingTenant final : public store::Dialect, public store::TenantDialect {
 public:
  using store::Dialect::Rebind;
  std::string_view Name() const noexcept override { return real.Name(); }
  std::string_view Rebind(std::string_view sql, std::string& buf) const override { return real.Rebind(sql, buf); }
  bool ReturnsInsertID() const noexcept override { return true; }
  void BindTenant(const Ctx&, store::Reserved&, std::int64_t clinicID) override {
    throw errorf("binding the connection to clinic {}: refused by the test", clinicID);
  }
  void ReleaseTenant(const Ctx& ctx, store::Reserved& conn) override { real.ReleaseTenant(ctx, conn); }
  store::postgres::Dialect real;
};

}  // namespace sv::test
