// The laboratory's routes: the reports waiting for the pathologist's signature, signing them, and
// whether the clinic wants that signature at all.
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/outpatient/clinical.hpp"
#include "store/db.hpp"

namespace sv::http {

namespace {

// Passes the laboratory's requests to the Clinical service and wraps what comes back. The list to
// sign supplies the reports, signReportsHandler sends chosen result ids back with the signed-in
// staff member, and the two settings routes read and change the switch for sign-off. Nothing is
// kept between requests here.
struct reportsAnswer {
  std::vector<service::ToSign> reports;
};
BOOST_DESCRIBE_STRUCT(reportsAnswer, (), (reports))

struct signBody {
  // Ids of results, not of orders; a body that leaves them out hands Sign an empty list.
  std::vector<std::int64_t> resultIds;
};
BOOST_DESCRIBE_STRUCT(signBody, (), (resultIds))

struct signedAnswer {
  // The underscore is needed because signed is a C++ keyword.
  std::int64_t signed_ = 0;
};
BOOST_DESCRIBE_STRUCT(signedAnswer, (), (signed_))

struct labSettings {
  bool pathologistSignOff = false;  // a body without it turns sign-off off
};
BOOST_DESCRIBE_STRUCT(labSettings, (), (pathologistSignOff))

Handler toSignHandler(const Deps& deps) {
  if (!deps.Clinical) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return reportsAnswer{deps.Clinical->ToSign(req.ctx)}; });
  };
}

Handler signReportsHandler(const Deps& deps) {
  if (!deps.Clinical) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<signBody>(req, res, deps.Logger, "That could not be read.", [&](const signBody& body) {
      return signedAnswer{deps.Clinical->Sign(req.ctx, body.resultIds, mustSession(req)->staff)};
    });
  };
}

Handler labSettingsHandler(const Deps& deps) {
  // Reading the setting goes to the database directly and not through Clinical, so this route
  // needs both. Changing it goes through Clinical alone, and setLabSettingsHandler checks only
  // that.
  if (!deps.Clinical || !deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return labSettings{service::PathologistSignOff(req.ctx, *deps.DB)}; });
  };
}

Handler setLabSettingsHandler(const Deps& deps) {
  if (!deps.Clinical) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<labSettings>(req, res, deps.Logger, "That could not be read.", [&](const labSettings& body) {
      // The value is set as sent, not toggled, so repeating the same request asks for the same
      // state.
      deps.Clinical->SetPathologistSignOff(req.ctx, body.pathologistSignOff);
    });
  };
}

}  // namespace

void addLabHandlers(Registry& r) {
  r.emplace("toSignHandler", toSignHandler);
  r.emplace("signReportsHandler", signReportsHandler);
  r.emplace("labSettingsHandler", labSettingsHandler);
  r.emplace("setLabSettingsHandler", setLabSettingsHandler);
}

}  // namespace sv::http
