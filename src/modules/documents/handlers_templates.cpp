// Prescription templates at the doctor's desk: the list, saving one, and the actions on one
// template (delete, copy, count a use, star and unstar), all as the signed-in person.
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "core/error.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/documents/templates.hpp"

namespace sv::http {

namespace {

struct templatesAnswer {
  std::vector<service::RxTemplate> templates;
};
BOOST_DESCRIBE_STRUCT(templatesAnswer, (), (templates))

// What an action on one template did: the new template's id (a copy), or nothing.
using TemplateAction = std::optional<std::int64_t> (*)(const service::Templates&, const Ctx&, std::int64_t staff,
                                                       std::int64_t id);

// The answer of an action: {"id": ...} for a copy, {"ok": true} otherwise; its refusal carries its
// own status (409 for the ownership conflicts) and the missing template answers 404.
void respondTemplate(Response& res, const Logger& log, const service::Templates& t, TemplateAction action,
                     const Ctx& ctx, std::int64_t staff, std::int64_t id) {
  answer(res, log, [&] {
    if (auto made = action(t, ctx, staff, id)) writeJSON(res, 200, idAnswer{*made});
  });
}

std::optional<std::int64_t> deleteTemplate(const service::Templates& t, const Ctx& ctx, std::int64_t staff,
                                           std::int64_t id) {
  t.Delete(ctx, staff, id);
  return std::nullopt;
}
std::optional<std::int64_t> copyTemplate(const service::Templates& t, const Ctx& ctx, std::int64_t staff,
                                         std::int64_t id) {
  return t.Copy(ctx, staff, id);
}
std::optional<std::int64_t> usedTemplate(const service::Templates& t, const Ctx& ctx, std::int64_t staff,
                                         std::int64_t id) {
  t.Used(ctx, staff, id);
  return std::nullopt;
}
template <bool On>
std::optional<std::int64_t> starTemplate(const service::Templates& t, const Ctx& ctx, std::int64_t staff,
                                         std::int64_t id) {
  t.Star(ctx, staff, id, On);
  return std::nullopt;
}

// The route table's argument names the action; a name not here is a fault of the table and stops
// the start.
TemplateAction actionNamed(std::string_view name) {
  if (name == "deleteTemplate") return deleteTemplate;
  if (name == "copyTemplate") return copyTemplate;
  if (name == "usedTemplate") return usedTemplate;
  if (name == "starTemplate:true") return starTemplate<true>;
  if (name == "starTemplate:false") return starTemplate<false>;
  throw errorf("no template action is named {}", quote(name));
}

Handler templatesHandler(const Deps& deps) {
  if (!deps.Templates) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger,
           [&] { return templatesAnswer{deps.Templates->List(req.ctx, mustSession(req)->staff.id)}; });
  };
}

Handler saveTemplateHandler(const Deps& deps) {
  if (!deps.Templates) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::RxTemplate>(req, res, deps.Logger, "That template could not be read.",
                                    [&](const service::RxTemplate& in) {
                                      return idAnswer{deps.Templates->Save(req.ctx, mustSession(req)->staff.id, in)};
                                    });
  };
}

Handler templateActionHandler(const Deps& deps, std::string_view arg) {
  const TemplateAction action = actionNamed(arg);
  if (!deps.Templates) return notBuilt;
  return [deps, action](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That template could not be identified.");
    respondTemplate(res, deps.Logger, *deps.Templates, action, req.ctx, mustSession(req)->staff.id, *id);
  };
}

}  // namespace

void addTemplatesHandlers(Registry& r) {
  r.emplace("templatesHandler", templatesHandler);
  r.emplace("saveTemplateHandler", saveTemplateHandler);
  r.emplace("templateActionHandler", templateActionHandler);
}

}  // namespace sv::http
