// Identity: who works here, with which roles and permissions.
#include "assembly/assembly.hpp"
#include "modules/identity/handlers.hpp"
#include "modules/identity/roles.hpp"
#include "modules/identity/staff.hpp"

namespace sv::modules::identity {

namespace {

// Housekeeping's view of the roles service.
class RolesKeeping final : public app::RoleKeeping {
 public:
  // Keeps a reference only, so the roles service must outlive this object.
  explicit RolesKeeping(const service::Roles& roles) : roles_(roles) {}
  void NoticeNew(const Ctx& ctx, std::string_view version) override { roles_.NoticeNew(ctx, version); }
  void Expire(const Ctx& ctx) override { roles_.Expire(ctx); }

 private:
  const service::Roles& roles_;
};

}  // namespace

void assemble(app::Assembly& a) {
  // Made first: the housekeeping adapter and the staff directory below both take a reference to
  // this one service, so they work on the same roles as the handlers.
  auto& roles = a.make<service::Roles>(a.db);
  roles.WithLogger(a.log);
  a.ports.Roles = &a.make<RolesKeeping>(roles);
  a.deps.Roles = &roles;
  // The comparison tells the directory whether it runs in the hosted edition.
  a.deps.Staff = &a.make<service::StaffDirectory>(a.db, roles, a.auth, a.config.Edition == config::Edition::SaaS, a.log);
}

void addHandlers(http::Registry& r) {
  http::addAuthHandlers(r);
  http::addResetHandlers(r);
  http::addRolesHandlers(r);
  http::addStaffHandlers(r);
}

}  // namespace sv::modules::identity
