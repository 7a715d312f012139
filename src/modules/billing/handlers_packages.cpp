// Health, stay and casualty packages: the list of one kind, saving a package and retiring it.
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/billing/packages.hpp"

namespace sv::http {

namespace {

struct packagesAnswer {
  std::vector<service::HealthPackage> packages;
};
BOOST_DESCRIBE_STRUCT(packagesAnswer, (), (packages))

Handler packagesHandler(const Deps& deps) {
  if (!deps.Packages) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      // A missing or unknown kind lists health checks, because Packages::List passes it through
      // kindOf. Retired is true for exactly "1"; another value or none means false.
      return packagesAnswer{
          deps.Packages->List(req.ctx, req.query("kind").value_or(""), req.query("retired") == "1")};
    });
  };
}

Handler savePackageHandler(const Deps& deps) {
  if (!deps.Packages) return notBuilt;
  return [deps](Request& req, Response& res) {
    // One route both creates and edits: an id above 0 in the body edits that package, and any
    // other id makes a new one. The answer is the package read back after saving, with its figures
    // worked out.
    answerBody<service::HealthPackage>(req, res, deps.Logger, "That package could not be read.",
                                       [&](const service::HealthPackage& in) {
                                         return deps.Packages->Save(req.ctx, mustSession(req)->staff.id, in);
                                       });
  };
}

Handler retirePackageHandler(const Deps& deps) {
  if (!deps.Packages) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That package could not be identified.");
    // Nothing is returned on success. An id that matches no row comes out of Retire as
    // ErrNotFound.
    answer(res, deps.Logger, [&] { deps.Packages->Retire(req.ctx, *id); });
  };
}

}  // namespace

void addPackagesHandlers(Registry& r) {
  r.emplace("packagesHandler", packagesHandler);
  r.emplace("savePackageHandler", savePackageHandler);
  r.emplace("retirePackageHandler", retirePackageHandler);
}

}  // namespace sv::http
