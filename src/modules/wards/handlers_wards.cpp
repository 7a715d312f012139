// The wards screen: the building, saving a ward with its beds, their order, closing a ward, and
// the ward and stay settings panels.
#include <cstdint>
#include <vector>

#include <boost/describe.hpp>

#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/wards/handlers.hpp"
#include "modules/wards/wards.hpp"

namespace sv::http {

namespace {

// The body of a reorder: ward ids in the order wanted.
struct orderBody {
  std::vector<std::int64_t> ids;
};
// Boost.Describe shows reflection only the members listed here, so a field added to the struct
// must be added to this list too.
BOOST_DESCRIBE_STRUCT(orderBody, (), (ids))

Handler buildingHandler(const Deps& deps) {
  if (!deps.Wards) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Wards->Building(req.ctx); });
  };
}

Handler saveWardHandler(const Deps& deps) {
  if (!deps.Wards) return notBuilt;
  return [deps](Request& req, Response& res) {
    // The template argument picks the type the body is read into, and the message is for a body
    // that does not fit it. What Save returns is handed back as the answer.
    answerBody<service::WardInput>(req, res, deps.Logger, "That ward could not be read.",
                                   [&](const service::WardInput& in) { return deps.Wards->Save(req.ctx, in); });
  };
}

Handler reorderWardsHandler(const Deps& deps) {
  if (!deps.Wards) return notBuilt;
  return [deps](Request& req, Response& res) {
    // The ids go to Reorder just as sent, so 3, 1, 2 arrives in that order; an empty list or a
    // repeated id is passed on as well.
    answerBody<orderBody>(req, res, deps.Logger, "That order could not be read.",
                          [&](const orderBody& in) { deps.Wards->Reorder(req.ctx, in.ids); });
  };
}

Handler closeWardHandler(const Deps& deps) {
  if (!deps.Wards) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    // Answered before the service is called, so Close is given only an id that could be read from
    // the path.
    if (!id) return writeError(res, 400, "That ward could not be identified.");
    answer(res, deps.Logger, [&] { deps.Wards->Close(req.ctx, *id); });
  };
}

Handler wardSettingsHandler(const Deps& deps) {
  if (!deps.Wards) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Ward and stay settings share their error message but not their type or save method; keep the
    // template argument, the lambda's parameter and the method in step.
    answerBody<service::WardSettings>(
        req, res, deps.Logger, "Those settings could not be read.",
        [&](const service::WardSettings& in) { return deps.Wards->SaveSettings(req.ctx, in); });
  };
}

Handler staySettingsHandler(const Deps& deps) {
  if (!deps.Wards) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::StaySettings>(
        req, res, deps.Logger, "Those settings could not be read.",
        [&](const service::StaySettings& in) { return deps.Wards->SaveStaySettings(req.ctx, in); });
  };
}

}  // namespace

void addWardsHandlers(Registry& r) {
  // These names are plain strings, so the compiler does not notice one that is misspelt or paired
  // with the wrong factory.
  r.emplace("buildingHandler", buildingHandler);
  r.emplace("saveWardHandler", saveWardHandler);
  r.emplace("reorderWardsHandler", reorderWardsHandler);
  r.emplace("closeWardHandler", closeWardHandler);
  r.emplace("wardSettingsHandler", wardSettingsHandler);
  r.emplace("staySettingsHandler", staySettingsHandler);
}

}  // namespace sv::http
