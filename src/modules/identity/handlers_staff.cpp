// The staff directory: everyone who works at the clinic, adding and changing a person with their
// roles, the PIN reset and, in the hosted edition, the link that lets a person choose a password.
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "http/auth.hpp"
#include "http/registry.hpp"
#include "modules/identity/handlers_reset.hpp"
#include "http/respond.hpp"
#include "modules/identity/staff.hpp"

namespace sv::http {

namespace {

constexpr std::string_view Unidentified = "That person could not be identified.";

struct staffList {
  std::vector<service::StaffEntry> staff;
};
BOOST_DESCRIBE_STRUCT(staffList, (), (staff))

struct pinBody {
  std::string pin;
};
BOOST_DESCRIBE_STRUCT(pinBody, (), (pin))

struct createdAnswer {
  bool ok = true;
  std::int64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(createdAnswer, (), (ok, id))

struct invitedAnswer {
  bool ok = true;
  bool invited = false;
};
BOOST_DESCRIBE_STRUCT(invitedAnswer, (), (ok, invited))

// Mails an invitation the directory issued; the answer does not wait on the mail's fate.
void mailInvite(const Deps& deps, const Request& req, const service::Invitation& inv) {
  deliverInvite(deps, req, inv.reset, inv.clinicName);
}

Handler staffListHandler(const Deps& deps) {
  if (!deps.Staff) return notBuilt;
  return [deps](Request& req, Response& res) {
    staffList out;
    try {
      out.staff = deps.Staff->List(req.ctx);
    } catch (const std::exception& e) {
      // The list has a sentence of its own for every failure.
      deps.Logger.error("listing staff", {{"error", e}});
      return writeError(res, 500, "Could not load staff.");
    }
    writeJSON(res, 200, out);
  };
}

Handler saveStaffHandler(const Deps& deps) {
  if (!deps.Staff) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::StaffInput>(req, res, deps.Logger, Unreadable, [&](const service::StaffInput& body) {
      auto saved = deps.Staff->Save(req.ctx, body, mustSession(req)->staff, clientIP(deps, req));
      if (!saved.created) return writeJSON(res, 200, okAnswer{});
      if (!hosted(deps)) return writeJSON(res, 200, createdAnswer{true, saved.id});
      if (saved.invitation) mailInvite(deps, req, *saved.invitation);
      writeJSON(res, 200, invitedAnswer{true, saved.invitation.has_value()});
    });
  };
}

Handler resetPinHandler(const Deps& deps) {
  if (!deps.Staff) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unidentified);
    answerBody<pinBody>(req, res, deps.Logger, Unreadable,
                        [&](const pinBody& body) { deps.Staff->ResetPIN(req.ctx, *id, body.pin); });
  };
}

Handler sendPasswordLinkHandler(const Deps& deps) {
  return [deps](Request& req, Response& res) {
    if (!hosted(deps)) return writeError(res, 404, "Reset the PIN instead: this clinic signs in with one.");
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unidentified);
    if (!deps.Staff) return notBuilt(req, res);
    answer(res, deps.Logger, [&] { mailInvite(deps, req, deps.Staff->SendPasswordLink(req.ctx, *id, clientIP(deps, req))); });
  };
}

}  // namespace

void addStaffHandlers(Registry& r) {
  r.emplace("staffListHandler", staffListHandler);
  r.emplace("saveStaffHandler", saveStaffHandler);
  r.emplace("resetPinHandler", resetPinHandler);
  r.emplace("sendPasswordLinkHandler", sendPasswordLinkHandler);
}

}  // namespace sv::http
