// The message settings page: how messages go, the WhatsApp account, and each kind's switch,
// wording and template.
#include <map>
#include <string>

#include <boost/describe.hpp>

#include "http/handlers/handlers.hpp"
#include "http/respond.hpp"
#include "service/messages.hpp"

namespace sv::http {

namespace {

struct settingsAnswer {
  service::MessageSettings settings;  // never with the token
  // Each kind's wording numbered as WhatsApp registers its template, by kind name.
  std::map<std::string, std::string> templates;
};
BOOST_DESCRIBE_STRUCT(settingsAnswer, (), (settings, templates))

Handler messageSettingsHandler(const Deps& deps) {
  if (!deps.Messages) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      settingsAnswer out{deps.Messages->Settings(req.ctx), {}};
      out.settings.token.clear();
      for (auto kind : service::messageKinds)
        out.templates.emplace(kind, service::TemplateText(service::kindOf(out.settings, kind).wording));
      return out;
    });
  };
}

Handler saveMessageSettingsHandler(const Deps& deps) {
  if (!deps.Messages) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::MessageSettings>(req, res, deps.Logger, "Those settings could not be read.",
                                         [&](const service::MessageSettings& in) {
                                           deps.Messages->SaveSettings(req.ctx, in);
                                           return okAnswer{};
                                         });
  };
}

}  // namespace

void addMessagesHandlers(Registry& r) {
  r.emplace("messageSettingsHandler", messageSettingsHandler);
  r.emplace("saveMessageSettingsHandler", saveMessageSettingsHandler);
}

}  // namespace sv::http
