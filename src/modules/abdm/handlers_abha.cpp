// ABHA at the desk: the codes, the verifications, the card and the link to a patient; and the
// day's profiles shared by Scan and Share, each taken to the desk as a verification.
#include <boost/json.hpp>

#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/abdm/abha_desk.hpp"
#include "modules/abdm/handlers.hpp"
#include "modules/abdm/scan_share.hpp"
#include "pdf/printer_pages.hpp"

namespace sv::http {

namespace {

struct AadhaarBody {
  std::string aadhaar;
};
BOOST_DESCRIBE_STRUCT(AadhaarBody, (), (aadhaar))

struct EnrolBody {
  std::string txn;
  std::string otp;
  std::string mobile;
};
BOOST_DESCRIBE_STRUCT(EnrolBody, (), (txn, otp, mobile))

struct LoginOTPBody {
  std::string number;
};
BOOST_DESCRIBE_STRUCT(LoginOTPBody, (), (number))

struct LoginBody {
  std::string txn;
  std::string otp;
};
BOOST_DESCRIBE_STRUCT(LoginBody, (), (txn, otp))

// A scanned card's QR: longer than a line, as a card's JSON carries the holder's details.
struct QRText {
  std::string text;
};

// Other JSON than a string is a type error, not converted to text.
void readJson(const boost::json::value& j, QRText& v) {
  if (!j.is_string()) json::detail::typeError("text");
  v.text = std::string(j.get_string());
}

// The form used for request bodies: it reads as above, then holds the text to the ProseChars
// limit.
void readJson(const boost::json::value& j, QRText& v, json::FromRequest) {
  readJson(j, v);
  json::detail::checkText(v.text, json::detail::ProseChars);
}

struct QRBody {
  QRText qr;
};
BOOST_DESCRIBE_STRUCT(QRBody, (), (qr))

struct RefBody {
  std::string ref;
};
BOOST_DESCRIBE_STRUCT(RefBody, (), (ref))

struct TxnAnswer {
  std::string txn;
};
BOOST_DESCRIBE_STRUCT(TxnAnswer, (), (txn))

constexpr std::string_view UnknownKey =
    "The relay does not know this clinic's key. The owner checks it in Settings \u2192 ABDM.";

// The ABHA routes' statuses; what none of them names is answered as every route answers it.
void respondABHA(Response& res, const std::exception& e, const Logger& log) {
  // Tested from the top, first match wins. What the desk can put right gets 400, and a clash with
  // the present state, such as an ABHA linked elsewhere, gets 409.
  if (is(e, service::ErrDeskOff) || is(e, service::ErrABHALinked)) return writeError(res, 409, e.what());
  for (const ErrorKind* k :
       {&abdm::ErrOTP, &abdm::ErrAadhaar, &abdm::ErrIdentifier, &abdm::ErrRefused, &service::ErrHoldRunOut})
    if (is(e, *k)) return writeError(res, 400, e.what());
  // A 502, as the fault lies between this server and the relay; the fixed text sends the reader to
  // the owner instead of showing the error's own words.
  if (is(e, abdm::ErrRelayKey)) return writeError(res, 502, UnknownKey);
  respond(res, e, log);
}

// The frame shared by the routes that read a body and make one desk call: it reads Body, runs call
// with the desk, the context and the body, and answers with the result. What call throws goes to
// respondABHA, so the lambdas below need no error handling.
template <typename Body, typename F>
Handler deskRoute(const Deps& deps, F call) {
  if (!deps.ABHA) return notBuilt;
  return [deps, call](Request& req, Response& res) {
    Body body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(
        res, deps.Logger, [&] { return call(*deps.ABHA, req.ctx, body); }, respondABHA);
  };
}

Handler abhaAadhaarOTPHandler(const Deps& deps) {
  return deskRoute<AadhaarBody>(deps, [](service::ABHADesk& d, const Ctx& ctx, const AadhaarBody& b) {
    // The desk returns the bare transaction text; it is wrapped so that the answer is a JSON
    // object with "txn", which the client sends back with the code.
    return TxnAnswer{d.AadhaarOTP(ctx, b.aadhaar)};
  });
}

Handler abhaEnrolHandler(const Deps& deps) {
  return deskRoute<EnrolBody>(deps, [](service::ABHADesk& d, const Ctx& ctx, const EnrolBody& b) {
    return d.Enrol(ctx, b.txn, b.otp, b.mobile);
  });
}

Handler abhaLoginOTPHandler(const Deps& deps) {
  return deskRoute<LoginOTPBody>(deps, [](service::ABHADesk& d, const Ctx& ctx, const LoginOTPBody& b) {
    return TxnAnswer{d.LoginOTP(ctx, b.number)};
  });
}

Handler abhaLoginHandler(const Deps& deps) {
  return deskRoute<LoginBody>(
      deps, [](service::ABHADesk& d, const Ctx& ctx, const LoginBody& b) { return d.Login(ctx, b.txn, b.otp); });
}

// Whatever the QR's reading refuses is answered 400 with its text; a fault that is not the QR's
// (the database) keeps the frame's answer, so no driver text reaches the desk.
void respondCardQR(Response& res, const std::exception& e, const Logger& log) {
  // A desk that is switched off is left out here because it is a refusal too, and would get 400 in
  // place of the 409 that respondABHA gives it.
  if (isRefusal(e) && !is(e, service::ErrDeskOff)) return writeError(res, 400, e.what());
  respondABHA(res, e, log);
}

// Written out and not made with deskRoute, because its errors go through respondCardQR.
Handler abhaCardQRHandler(const Deps& deps) {
  if (!deps.ABHA) return notBuilt;
  return [deps](Request& req, Response& res) {
    QRBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(
        res, deps.Logger, [&] { return deps.ABHA->FromCard(req.ctx, body.qr.text); }, respondCardQR);
  };
}

// ABDM's type without parameters, in lower case; only these may be sent from the clinic's origin.
std::optional<std::string> cardType(std::string_view type) {
  // Without a semicolon find gives npos and substr keeps the whole text. "Image/PNG;
  // charset=binary" becomes "image/png", while "image/svg+xml" gives nothing and the card is not
  // sent.
  std::string t = asciiLower(trimSpace(type.substr(0, type.find(';'))));
  if (t == "image/png" || t == "image/jpeg" || t == "image/jpg" || t == "application/pdf") return t;
  return std::nullopt;
}

// Answers with the card's bytes and not JSON, so it catches errors itself and hands them to
// respondABHA. A missing "ref" becomes an empty reference, which take refuses like one that has
// run out.
Handler abhaCardHandler(const Deps& deps) {
  if (!deps.ABHA) return notBuilt;
  return [deps](Request& req, Response& res) {
    abdm::CardImage card;
    try {
      card = deps.ABHA->Card(req.ctx, req.query("ref").value_or(""));
    } catch (const std::exception& e) {
      return respondABHA(res, e, deps.Logger);
    }
    auto type = cardType(card.type);
    // The type came from outside with the card, so one that is not on the list is answered as a
    // 502 and none of the bytes are sent.
    if (!type) return writeError(res, 502, "a card as " + quote(card.type) + " cannot go on a page");
    std::string bytes = std::move(card.bytes);
    // Only an image is laid out on a sheet; a card that is already a PDF goes out as it is,
    // whatever "format" says.
    if (*type != "application/pdf" && req.query("format") == "pdf") {
      try {
        bytes = pdf::CardSheet(bytes, *type, "abha-card.pdf").Body;
      } catch (const std::exception& e) {
        return writeError(res, 502, e.what());
      }
      // Changed only after CardSheet has used the image's type; it must match the new bytes, as
      // the header below is taken from it.
      type = "application/pdf";
    }
    res.headers.set("Content-Type", *type);
    // Keeps browsers and caches from storing the card, which shows a person's details.
    res.headers.set("Cache-Control", "no-store");
    res.writeHeader(200);
    res.setBody(std::move(bytes));
  };
}

Handler linkABHAHandler(const Deps& deps) {
  if (!deps.ABHA) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That patient could not be identified.");
    RefBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(
        res, deps.Logger,
        [&] {
          auto held = deps.ABHA->Link(req.ctx, *id, body.ref);
          // Reached only when Link has not thrown, so a refused link leaves no entry for the
          // patient.
          logAccess(deps, req, *id, "view", "ABHA linked");
          // Only the profile is answered; the holder's token in held stays on the server.
          return held.profile;
        },
        respondABHA);
  };
}

Handler abhaSharesHandler(const Deps& deps) {
  if (!deps.ScanShare) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      service::ShareList list;
      list.on = deps.ScanShare->Enabled(req.ctx);
      // While Scan and Share is off the list is not read, and the answer is "on" false with no
      // profiles, not an error.
      if (list.on) list.profiles = deps.ScanShare->Today(req.ctx);
      return list;
    });
  };
}

Handler takeShareHandler(const Deps& deps) {
  if (!deps.ScanShare) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That profile could not be identified.");
    // Errors go through respondABHA, so a desk that is off or a hold that has run out gets the
    // same status here as on the other ABHA routes.
    answer(
        res, deps.Logger, [&] { return deps.ScanShare->Take(req.ctx, *id); }, respondABHA);
  };
}

}  // namespace

// The names are the keys under which the routes find their constructors, so a renamed function
// needs its text changed only together with whatever looks it up.
void addABHAHandlers(Registry& r) {
  r.emplace("abhaAadhaarOTPHandler", abhaAadhaarOTPHandler);
  r.emplace("abhaEnrolHandler", abhaEnrolHandler);
  r.emplace("abhaLoginOTPHandler", abhaLoginOTPHandler);
  r.emplace("abhaLoginHandler", abhaLoginHandler);
  r.emplace("abhaCardQRHandler", abhaCardQRHandler);
  r.emplace("abhaCardHandler", abhaCardHandler);
  r.emplace("linkABHAHandler", linkABHAHandler);
  r.emplace("abhaSharesHandler", abhaSharesHandler);
  r.emplace("takeShareHandler", takeShareHandler);
}

}  // namespace sv::http
