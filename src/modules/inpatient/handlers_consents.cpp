// The consents of a stay: the list, making one, its document, adding the signed page, its page,
// voiding it; and the clinic's wordings.
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "core/viewstream.hpp"
#include "http/auth.hpp"
#include "http/deps.hpp"
#include "http/multipart.hpp"
#include "http/respond.hpp"
#include "modules/inpatient/consents.hpp"
#include "modules/inpatient/handlers.hpp"

namespace sv::http {

namespace {

// Serves the consents of a stay and the clinic's wordings. The routes of a stay pass the stay
// check first, then call the Consents service inside answer, and respondConsent turns what it
// throws into a response; the signed page is the exception, as it sends raw bytes and answers its
// own errors. The two wording routes concern no patient, so they run without a stay check or an
// access log line.
constexpr std::string_view NoConsent = "That consent could not be identified.";
constexpr std::string_view NoSignedPage = "No signed page is added to that consent.";
constexpr std::string_view UnreadableUpload = "That upload could not be read.";

struct VoidBody {
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(VoidBody, (), (reason))

struct WordingBody {
  std::string kind;
  std::string language;
  std::string wording;
};
BOOST_DESCRIBE_STRUCT(WordingBody, (), (kind, language, wording))

struct WordingAnswer {
  std::map<std::string, service::ConsentWording> wording;
  // Holds the app's own English beside the clinic's wording, so a screen can show both. It has six
  // entries where kinds has seven, as one kind has no wording to change.
  std::map<std::string, std::string> defaults;
  std::vector<service::ConsentKind> kinds;
  std::vector<std::string> languages;
};
BOOST_DESCRIBE_STRUCT(WordingAnswer, (), (wording, defaults, kinds, languages))

// The consents' refusals keep their text and status; a page of the wrong type is told in the
// screen's words. Everything else as respond answers it.
void respondConsent(Response& res, const std::exception& e, const Logger& log) {
  if (is(e, service::ErrReportType)) return writeError(res, 400, "Add the signed page as a PDF, PNG or JPG.");
  respond(res, e, log);
}

// The stay of the path and its consent {cid}, once the stay check has passed; otherwise answered.
std::optional<std::pair<service::StayView, std::int64_t>> stayConsent(Response& res, Request& req, const Deps& deps) {
  // The consent's id is only parsed here; whether it belongs to this stay is decided by the
  // service, which is given both ids.
  return readableStayRecord(res, req, deps, "cid", NoConsent);
}

Handler consentsHandler(const Deps& deps) {
  if (!deps.Consents || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    answer(res, deps.Logger, [&] {
      // Takes the staff member although it is a read, because the first list of an open stay may
      // make its general consent.
      auto list = deps.Consents->List(req.ctx, stay->id, mustSession(req)->staff);
      logAccess(deps, req, stay->patientId, "view", "Consents " + stay->number);
      return list;
    }, respondConsent);
  };
}

Handler newConsentHandler(const Deps& deps) {
  if (!deps.Consents || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    service::NewConsent body;
    if (!readBody(req, res, body, "That consent could not be read.")) return;
    answer(res, deps.Logger,
           [&] { return deps.Consents->Create(req.ctx, stay->id, std::move(body), mustSession(req)->staff); },
           respondConsent);
  };
}

Handler consentDocHandler(const Deps& deps) {
  if (!deps.Consents || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto at = stayConsent(res, req, deps);
    if (!at) return;
    const auto& [stay, cid] = *at;
    answer(res, deps.Logger, [&] {
      // Read before Printed, so a document that fails is not marked as printed, and the one
      // returned shows the consent as it was before this mark.
      auto doc = deps.Consents->Doc(req.ctx, stay.id, cid, queryNumber(req, "letterhead"));
      // Only the exact value 1 marks the consent; without it the document is a preview, though the
      // access log below still calls it a print. Repeats do no harm, as Printed keeps the first
      // only.
      if (req.query("print").value_or("") == "1") deps.Consents->Printed(req.ctx, stay.id, cid);
      logAccess(deps, req, stay.patientId, "print", doc.consent.title + " " + stay.number);
      return doc;
    }, respondConsent);
  };
}

Handler consentPageHandler(const Deps& deps) {
  if (!deps.Consents || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto at = stayConsent(res, req, deps);
    if (!at) return;
    const auto& [stay, cid] = *at;
    // Declared outside the try because they are sent after it. The page is held whole in memory
    // before any header is set, so a failed read can still be answered as an error.
    std::string bytes, mime;
    try {
      auto opened = deps.Consents->Page(req.ctx, stay.id, cid);
      mime = opened.mime;
      bytes.assign(std::istreambuf_iterator<char>(opened.file), std::istreambuf_iterator<char>());
      // The iterators read the buffer directly and may just stop at a failed read without marking
      // the stream, so the length is compared too: 4096 bytes read of a 5000 byte page is refused,
      // not sent cut short.
      if (opened.file.bad() || bytes.size() != opened.size) {
        deps.Logger.warn("serving a signed consent",
                         {{"stay", stay.id}, {"error", "the file could not be read whole"}});
        // The member gets the same answer as for a page never added; only the warning in the log
        // tells the two apart.
        return writeError(res, 404, NoSignedPage);
      }
    } catch (const std::exception& e) {
      // A page not added is the route's own answer; a fault of the database is not.
      if (!is(e, ErrNotFound)) return respond(res, e, deps.Logger);
      return writeError(res, 404, NoSignedPage);
    }
    // Reached only with the whole page in hand, so a failed read is not logged as a view.
    logAccess(deps, req, stay.patientId, "view", "Signed consent " + stay.number);
    res.headers.set("Content-Type", mime);
    // Lets the browser show the page in place instead of saving it as a download.
    res.headers.set("Content-Disposition", "inline");
    res.writeHeader(200);
    res.setBody(std::move(bytes));
  };
}

Handler signedConsentHandler(const Deps& deps) {
  if (!deps.Consents || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto at = stayConsent(res, req, deps);
    if (!at) return;
    const auto& [stay, cid] = *at;
    // A body cut at the route's limit has lost its closing boundary, and reads as no form.
    auto form = readForm(req);
    if (!form) return writeError(res, 400, UnreadableUpload);
    service::SignedPage page;
    try {
      // This runs outside answer, so an Error from boundedField is caught here and its own text
      // sent as a 400. The file's name and content keep their defaults until the file is looked up
      // below.
      page = {.signedOn = boundedField(*form, "signedOn"),
              .witness = boundedField(*form, "witness"),
              .signer = boundedField(*form, "signer"),
              .signerName = boundedField(*form, "signerName"),
              .signerRelation = boundedField(*form, "signerRelation")};
    } catch (const Error& e) {
      return writeError(res, 400, e.what());
    }
    const FormPart* file = form->file("file");
    // Declared outside the if because page.content points at it: inside, it would be destroyed
    // before AddSigned reads from it. The form must live as long, since it holds the bytes.
    std::optional<ViewStream> content;
    // With no file, content stays null and the call still goes ahead, leaving the service to
    // answer for the missing page.
    if (file) {
      content.emplace(file->body);
      page.fileName = *file->fileName;
      page.content = &*content;
    }
    answer(res, deps.Logger, [&] {
      auto consent = deps.Consents->AddSigned(req.ctx, stay.id, cid, std::move(page), mustSession(req)->staff);
      logAccess(deps, req, stay.patientId, "attach", consent.title + " signed " + stay.number);
      return consent;
    }, respondConsent);
  };
}

Handler voidConsentHandler(const Deps& deps) {
  if (!deps.Consents || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto at = stayConsent(res, req, deps);
    if (!at) return;
    VoidBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(res, deps.Logger, [&] {
      return deps.Consents->Void(req.ctx, at->first.id, at->second, body.reason, mustSession(req)->staff);
    }, respondConsent);
  };
}

Handler consentWordingHandler(const Deps& deps) {
  // Asks for Consents alone, since no stay is loaded here.
  if (!deps.Consents) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      WordingAnswer out{.wording = deps.Consents->Wording(req.ctx)};
      for (const auto& w : service::consentWordings) out.defaults.emplace(w.kind, w.text);
      out.kinds.assign(std::begin(service::consentKinds), std::end(service::consentKinds));
      out.languages.assign(std::begin(service::patientLanguages), std::end(service::patientLanguages));
      return out;
    });
  };
}

Handler setConsentWordingHandler(const Deps& deps) {
  if (!deps.Consents) return notBuilt;
  return [deps](Request& req, Response& res) {
    WordingBody body;
    if (!readBody(req, res, body, "That wording could not be read.")) return;
    // Empty fields are passed on because they carry meaning: an empty language with an empty
    // wording brings back the app's English for that kind.
    answer(res, deps.Logger,
           [&] { deps.Consents->SetWording(req.ctx, body.kind, body.language, body.wording); }, respondConsent);
  };
}

}  // namespace

void addConsentsHandlers(Registry& r) {
  r.emplace("consentsHandler", consentsHandler);
  r.emplace("newConsentHandler", newConsentHandler);
  r.emplace("consentDocHandler", consentDocHandler);
  r.emplace("consentPageHandler", consentPageHandler);
  r.emplace("signedConsentHandler", signedConsentHandler);
  r.emplace("voidConsentHandler", voidConsentHandler);
  r.emplace("consentWordingHandler", consentWordingHandler);
  r.emplace("setConsentWordingHandler", setConsentWordingHandler);
}

}  // namespace sv::http
