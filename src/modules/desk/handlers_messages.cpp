// The message settings page (how messages go, the WhatsApp account, and each kind's switch,
// wording and template), the outbox, a follow-up reminder asked for at the desk, and a patient's
// answer on being messaged.
#include "modules/desk/handlers_messages.hpp"

#include <map>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/desk/messages.hpp"

namespace sv::http {

namespace {

struct settingsAnswer {
  service::MessageSettings settings;  // never with the token
  // Each kind's wording numbered as WhatsApp registers its template, by kind name.
  std::map<std::string, std::string> templates;
};
BOOST_DESCRIBE_STRUCT(settingsAnswer, (), (settings, templates))

Handler messageSettingsHandler(const Deps& deps) {
  // Decided once, while the route is set up: without the messages service the route gets notBuilt,
  // so the lambda below can use deps.Messages without testing it again. It captures deps by copy
  // because it runs long after this function has returned. The other handlers here follow the same
  // pattern.
  if (!deps.Messages) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      settingsAnswer out{deps.Messages->Settings(req.ctx), {}};
      // Settings hands back the opened token, so it has to go before the record is answered.
      // hasToken was worked out earlier and stays, which still tells the page whether a usable
      // token is stored.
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
    // The page never receives the token, so a body normally comes back with it blank; SaveSettings
    // then keeps the stored one.
    answerBody<service::MessageSettings>(req, res, deps.Logger, "Those settings could not be read.",
                                         [&](const service::MessageSettings& in) {
                                           deps.Messages->SaveSettings(req.ctx, in);
                                           return okAnswer{};
                                         });
  };
}

Handler outboxHandler(const Deps& deps) {
  if (!deps.Messages) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Messages->Outbox(req.ctx); });
  };
}

Handler messageOpenedHandler(const Deps& deps) {
  if (!deps.Messages) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That message could not be identified.");
    // The signed-in staff member is passed on as the one who opened the message. respondMessage
    // replaces the usual error mapping so that ErrNothingToOpen, thrown in cloud mode, reaches the
    // screen as a 409 with its sentence.
    answer(
        res, deps.Logger, [&] { deps.Messages->MarkOpened(req.ctx, *id, mustSession(req)->staff.id); },
        respondMessage);
  };
}

Handler remindFollowUpHandler(const Deps& deps) {
  if (!deps.Messages) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That follow-up could not be identified.");
    answer(res, deps.Logger, [&] { deps.Messages->RemindFollowUp(req.ctx, *id); }, respondMessage);
  };
}

// The patient's answer; a body without it is not an answer.
struct consentBody {
  // Optional so that a missing answer differs from a refusal: with a plain bool, an empty object
  // would read as false and withdraw the patient's consent.
  std::optional<bool> agree;
};
BOOST_DESCRIBE_STRUCT(consentBody, (), (agree))

Handler consentHandler(const Deps& deps) {
  if (!deps.Messages) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That patient could not be identified.");
    consentBody in;
    if (!readBody(req, res, in, "That answer could not be read.")) return;
    // Tests that the answer is present, not what it says: {"agree": false} passes and is recorded
    // as a withdrawal.
    if (!in.agree) return writeError(res, 400, "That answer could not be read.");
    answer(res, deps.Logger, [&] { deps.Messages->SetConsent(req.ctx, *id, *in.agree); });
  };
}

}  // namespace

void respondMessage(Response& res, const std::exception& error, const Logger& log) {
  // Only these three kinds become 409, and the first match ends the function; anything else falls
  // through to respond. A new error that should make the screen phone the patient has to be added
  // to this list.
  for (const auto* kind : {&service::ErrNoConsent, &service::ErrNoMobile, &service::ErrNothingToOpen})
    if (is(error, *kind)) return writeError(res, 409, error.what());
  respond(res, error, log);
}

void addMessagesHandlers(Registry& r) {
  r.emplace("messageSettingsHandler", messageSettingsHandler);
  r.emplace("saveMessageSettingsHandler", saveMessageSettingsHandler);
  r.emplace("outboxHandler", outboxHandler);
  r.emplace("messageOpenedHandler", messageOpenedHandler);
  r.emplace("remindFollowUpHandler", remindFollowUpHandler);
  r.emplace("consentHandler", consentHandler);
}

}  // namespace sv::http
