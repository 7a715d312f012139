// The casualty desk: the board, a visit's case sheet (opening, saving, charges, closing) and its
// printed copy. Every case route asks first whether the signed-in person may read the patient.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/outpatient/casualty.hpp"

namespace sv::http {

namespace {

// Turns casualty requests into calls on deps.Casualty and its results into answers. A constructor
// decides once, when its route is built, between notBuilt and a lambda that keeps its own copy of
// Deps. On a case route the lambda runs readableCase, then chargeOf where the path names a charge,
// then reads any body, and calls the service last. A helper that comes back empty has already
// written the answer, so the handler must return without writing another.
struct openBody {
  std::string caseType;
  std::string broughtBy;
};
// Boost.Describe sees only the members listed here, so a new field has to be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(openBody, (), (caseType, broughtBy))

struct chargesBody {
  // Used only when packageId is zero or less; a body with both applies the package and leaves
  // these lines out.
  std::vector<service::LineRequest> lines;
  std::int64_t packageId = 0;
};
BOOST_DESCRIBE_STRUCT(chargesBody, (), (lines, packageId))

struct LineChange {
  std::int64_t qty = 0;
  Paise unitPricePaise;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(LineChange, (), (qty, unitPricePaise, reason))

struct closeBody {
  // An empty outcome and ward 0 are what Close is given when the request has no body.
  std::string outcome;
  std::int64_t wardId = 0;
};
BOOST_DESCRIBE_STRUCT(closeBody, (), (outcome, wardId))

// The visit of the path when the signed-in person may read its patient; else the answer is written.
std::optional<std::int64_t> readableCase(const Deps& deps, const Request& req, Response& res,
                                         std::string_view unreadable = "That case could not be identified.") {
  auto id = pathID(req, "id");
  if (!id) {
    writeError(res, 400, unreadable);
    return std::nullopt;
  }
  // A refusal is answered through the res handed over here, so nothing more is written on this
  // path.
  if (!mayReadVisit(deps, req, res, *id)) return std::nullopt;
  return id;
}

// The body, or its empty value when it is missing or cannot be read as JSON.
template <typename T>
T bodyOrEmpty(const Request& req, const Logger& log) {
  return orNone(req.ctx, log, "reading a casualty body", {json::ErrDecode},
                [&] {
                  // Made inside the callback, so fields filled before a decoding failure are
                  // dropped with it: the caller gets a fresh T{}, not a half-filled one.
                  T body;
                  decodeBody(req, body);
                  return body;
                })
      .value_or(T{});
}

Handler openCasesHandler(const Deps& deps) {
  if (!deps.Casualty) return notBuilt;
  // Captured by copy, because the handler is called after this constructor has returned and must
  // not hold its reference.
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Casualty->OpenBoard(req.ctx); });
  };
}

Handler getCaseHandler(const Deps& deps) {
  if (!deps.Casualty) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto visit = readableCase(deps, req, res);
    if (!visit) return;
    answer(res, deps.Logger, [&] {
      auto c = deps.Casualty->Get(req.ctx, *visit);
      // The patient's id comes from the case itself, so the access is logged after Get; a Get that
      // throws logs no view.
      logAccess(deps, req, c.patientId, "view", "Casualty case sheet");
      return c;
    });
  };
}

Handler openCaseHandler(const Deps& deps) {
  if (!deps.Casualty) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto visit = readableCase(deps, req, res, "That visit could not be identified.");
    if (!visit) return;
    answer(res, deps.Logger, [&] {
      // A case can be opened without details: a missing body, or one cut short such as
      // {"caseType", reaches Open as two empty strings.
      const auto body = bodyOrEmpty<openBody>(req, deps.Logger);
      return deps.Casualty->Open(req.ctx, *visit, body.caseType, body.broughtBy, mustSession(req)->staff);
    });
  };
}

Handler updateCaseHandler(const Deps& deps) {
  if (!deps.Casualty) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto visit = readableCase(deps, req, res);
    if (!visit) return;
    answerBody<service::UpdateRequest>(req, res, deps.Logger, "That case sheet could not be read.",
                                       [&](const auto& in) { return deps.Casualty->Update(req.ctx, *visit, in); });
  };
}

Handler addCaseChargesHandler(const Deps& deps) {
  if (!deps.Casualty) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto visit = readableCase(deps, req, res);
    if (!visit) return;
    answerBody<chargesBody>(req, res, deps.Logger, "Those charges could not be read.", [&](const auto& in) {
      const auto& by = mustSession(req)->staff;
      // Package 7 sent with two lines applies package 7 alone; package 0 or -1 goes on to
      // AddCharges with the lines. Both calls must return the same type, since the lambda's return
      // type is deduced from them.
      if (in.packageId > 0) return deps.Casualty->ApplyPackage(req.ctx, *visit, in.packageId, by);
      return deps.Casualty->AddCharges(req.ctx, *visit, in.lines, by);
    });
  };
}

// The charge of the path, after the case's own checks; else the answer is written.
std::optional<std::int64_t> chargeOf(const Request& req, Response& res) {
  auto line = pathID(req, "itemId");
  if (!line) writeError(res, 400, "That charge could not be identified.");
  return line;
}

Handler removeCaseChargeHandler(const Deps& deps) {
  if (!deps.Casualty) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto visit = readableCase(deps, req, res);
    if (!visit) return;
    // Looked at only after the case check, so someone who may not read the patient gets that
    // refusal even when the charge id is malformed.
    auto line = chargeOf(req, res);
    if (!line) return;
    answer(res, deps.Logger, [&] { return deps.Casualty->RemoveCharge(req.ctx, *visit, *line); });
  };
}

Handler changeCaseChargeHandler(const Deps& deps) {
  if (!deps.Casualty) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto visit = readableCase(deps, req, res);
    if (!visit) return;
    auto line = chargeOf(req, res);
    if (!line) return;
    answerBody<LineChange>(req, res, deps.Logger, "That change could not be read.", [&](const auto& in) {
      return deps.Casualty->ChangeCharge(req.ctx, *visit, *line, in.qty, in.unitPricePaise, in.reason,
                                         mustSession(req)->staff);
    });
  };
}

Handler closeCaseHandler(const Deps& deps) {
  if (!deps.Casualty) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto visit = readableCase(deps, req, res);
    if (!visit) return;
    // Closing locks the sheet for good: only a missing body means the default outcome.
    closeBody body;
    // A blank body skips readBody and closes with outcome "" and ward 0. A body of "{" is not
    // blank, fails to read and ends the request before Close; bodyOrEmpty would have let it
    // through with the defaults.
    if (!trimSpace(req.body).empty() && !readBody(req, res, body, "That closing could not be read.")) return;
    answer(res, deps.Logger, [&] {
      return deps.Casualty->Close(req.ctx, *visit, body.outcome, body.wardId, mustSession(req)->staff);
    });
  };
}

Handler caseSheetHandler(const Deps& deps) {
  if (!deps.Casualty) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto visit = readableCase(deps, req, res);
    if (!visit) return;
    answer(res, deps.Logger, [&] {
      auto sheet = deps.Casualty->CaseSheetDoc(req.ctx, *visit);
      // The sheet is built first because it carries the patient id this entry needs, and a sheet
      // that cannot be built logs no print.
      logAccess(deps, req, sheet.patientId, "print", "Casualty case sheet");
      writePDF(res, sheet.doc);
    });
  };
}

}  // namespace

void addCasualtyHandlers(Registry& r) {
  // The constructor itself is registered, not a handler: it still needs a Deps to make one. The
  // text is the key it is found by, so renaming one here means renaming it wherever it is looked
  // up.
  r.emplace("openCasesHandler", openCasesHandler);
  r.emplace("getCaseHandler", getCaseHandler);
  r.emplace("openCaseHandler", openCaseHandler);
  r.emplace("updateCaseHandler", updateCaseHandler);
  r.emplace("addCaseChargesHandler", addCaseChargesHandler);
  r.emplace("removeCaseChargeHandler", removeCaseChargeHandler);
  r.emplace("changeCaseChargeHandler", changeCaseChargeHandler);
  r.emplace("closeCaseHandler", closeCaseHandler);
  r.emplace("caseSheetHandler", caseSheetHandler);
}

}  // namespace sv::http
