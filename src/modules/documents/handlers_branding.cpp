// Handlers of the clinic's branding: its identity, the files it uploads (logos, fonts, doctors'
// signatures), the fonts style sheet and its letterheads. The reading routes are public (the
// sign-in page shows the clinic's name and logo), except a signature's file.
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "http/registry.hpp"
#include "http/multipart.hpp"
#include "http/respond.hpp"
#include "http/security.hpp"
#include "http/setup_gate.hpp"
#include "modules/documents/branding.hpp"
#include "modules/identity/setup.hpp"

namespace sv::http {

namespace {

constexpr std::string_view Unidentified = "That file could not be identified.";
constexpr std::string_view Gone = "That file is no longer on this computer.";
constexpr std::string_view WrongType = "Use a PNG, JPG or SVG for a logo, or a TTF, OTF, WOFF or WOFF2 for a font.";
constexpr std::string_view TooLarge = "That file is too large. Keep logos and fonts under 8 MB.";
// Seven days in seconds: 7 × 24 × 60 × 60 = 604800. assetHandler puts "public, " or "private, " in
// front of it.
constexpr std::string_view Week = "max-age=604800";

// A staff id as the form gives it: a base-10 number above 0, else none.
std::optional<std::int64_t> positive(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // Comparing end with the end of the text refuses trailing characters: "12abc" parses as 12 but
  // stops at the "a". Overflow sets ec, and "0" and "-3" fail the last test. A refused value looks
  // the same as an absent one, so upload carries on without a staff id instead of answering 400.
  if (text->empty() || ec != std::errc() || end != text->data() + text->size() || v <= 0) return std::nullopt;
  return v;
}

// The form's field, else the query parameter of the same name.
std::optional<std::string> formOrQuery(const Form& form, const Request& req, std::string_view name) {
  if (auto v = form.field(name)) return v;
  return req.query(name);
}

// Whether the request comes from a signed-in session (a print pass counts).
bool signedIn(const Deps& deps, const Request& req) {
  // With no auth service nobody counts as signed in, so signature files stay hidden.
  if (!deps.Auth) return false;
  try {
    // The session itself isn't used; only whether Lookup throws matters. A missing cookie is
    // looked up as an empty token.
    deps.Auth->Lookup(req.ctx, req.cookie(SessionCookieName).value_or(""));
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Chooses between the general upload, where the form names the kind and the staff member, and the
// set-up's logo upload, which ignores any staff id.
enum class Upload { Any, SetupLogo };

// The upload of a file from the form. The set-up's logo route stores logos only, for no one, each
// in place of the one before.
void upload(const Deps& deps, Request& req, Response& res, const std::optional<Form>& form, Upload what) {
  if (!form) return writeError(res, 400, "That upload could not be read.");
  const auto* file = form->file("file");
  if (!file) return writeError(res, 400, "No file was attached.");
  const auto kind = formOrQuery(*form, req, "kind").value_or("");
  // The set-up route wants the form to say "logo" outright; a missing kind becomes "" and is
  // refused before the service sees the file.
  if (what == Upload::SetupLogo && kind != "logo") return writeError(res, 400, WrongType);
  // The service reads from a stream, so the attached bytes are copied into one that lives until
  // the call is over.
  std::istringstream body{std::string(file->body)};
  try {
    if (what == Upload::SetupLogo)
      return writeJSON(res, 200, deps.Branding->UploadSetupLogo(req.ctx, *file->fileName, body));
    const auto staff = positive(formOrQuery(*form, req, "staffId"));
    writeJSON(res, 200, deps.Branding->UploadAsset(req.ctx, kind, *file->fileName, staff, body));
  } catch (const Error& e) {
    // These two refusals get wording that tells the user which files are accepted; any other Error
    // goes to respond, which also gets the logger.
    if (is(e, service::ErrFileKind)) return writeError(res, 400, WrongType);
    if (is(e, service::ErrFileTooLarge)) return writeError(res, 413, TooLarge);
    respond(res, e, deps.Logger);
  }
}

Handler brandingHandler(const Deps& deps) {
  // Tested once, when the handler is made, so the lambda can use the service without checking on
  // each request. The other constructors here follow the same pattern.
  if (!deps.Branding) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Branding->Get(req.ctx); });
  };
}

Handler assetHandler(const Deps& deps) {
  if (!deps.Branding) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unidentified);
    service::OpenedAsset asset;
    try {
      asset = deps.Branding->OpenAsset(req.ctx, *id);
    } catch (const Error&) {
      // Whatever Error OpenAsset throws becomes the same 404, so a caller can't tell an unknown id
      // from a file that won't open.
      return writeError(res, 404, Gone);
    }
    // A doctor's signature is for the clinic's own documents, never for whoever asks.
    const bool signature = asset.kind == "signature";
    // The kind is known only once the asset is opened, so this test can't come earlier. It answers
    // exactly as for a missing file, which keeps the reply from revealing that a signature exists
    // under this id.
    if (signature && !signedIn(deps, req)) return writeError(res, 404, Gone);
    std::string bytes;
    // The file is gathered in 64 KiB pieces and held whole before any status is written, so a read
    // that fails halfway can still be answered with a 500.
    char buf[64 << 10];
    while (auto n = std::fread(buf, 1, sizeof buf, asset.file.get())) bytes.append(buf, n);
    // fread returns 0 both at the end of the file and on a failure; only ferror tells them apart,
    // and without it a truncated file would go out as a 200.
    if (std::ferror(asset.file.get())) {
      deps.Logger.warn("serving a branding file", {{"id", *id}, {"error", "the file could not be read"}});
      return writeError(res, 500, "Something went wrong on the server. Try again.");
    }
    res.headers.set("Content-Type", asset.mime);
    // "private" keeps a signature out of shared caches, while logos and fonts may be stored by
    // them too.
    res.headers.set("Cache-Control", std::string(signature ? "private, " : "public, ") + std::string(Week));
    // Holds browsers to the declared type, so an upload isn't reinterpreted as something else from
    // its content.
    res.headers.set("X-Content-Type-Options", "nosniff");
    // An uploaded drawing shows as an image; a script in it never runs in the server's origin.
    if (asset.mime.find("svg") != std::string::npos)
      res.headers.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    res.writeHeader(200);
    res.setBody(std::move(bytes));
  };
}

Handler fontCSSHandler(const Deps& deps) {
  if (!deps.Branding) return notBuilt;
  return [deps](Request& req, Response& res) {
    std::string css;
    try {
      css = deps.Branding->FontCSS(req.ctx);
    } catch (const Error& e) {
      deps.Logger.error("building font CSS", {{"error", e}});
      res.headers.set("Content-Type", "text/plain; charset=utf-8");
      res.writeHeader(500);
      // The body is a valid style sheet comment, so it holds no rules even if it is read as CSS.
      res.setBody(std::string("/* fonts unavailable */"));
      return;
    }
    res.headers.set("Content-Type", "text/css; charset=utf-8");
    // With no-cache a browser may keep the sheet but must check with the server before using it
    // again, so a changed font isn't hidden by an old copy.
    res.headers.set("Cache-Control", "no-cache");
    res.writeHeader(200);
    res.setBody(std::move(css));
  };
}

Handler setupLogoHandler(const Deps& deps) {
  if (!deps.Branding || !deps.Setup) return notBuilt;
  // One gate is built with the handler and shared by its copies, so every request is judged by the
  // same object.
  auto gate = std::make_shared<const SetupGate>(deps.Config);
  return [deps, gate](Request& req, Response& res) {
    service::SetupState state;
    try {
      state = deps.Setup->State(req.ctx);
    } catch (const Error& e) {
      deps.Logger.error("checking the set-up", {{"error", e}});
      return writeError(res, 500, "Setup could not be checked.");
    }
    // Checked before the form is read: once set-up is complete this route refuses whatever is
    // sent, PIN or not.
    if (state.completed)
      return writeError(res, 403, "This clinic is already set up. Change the logo from Settings → Branding.");
    auto form = readForm(req);
    // The PIN travels inside the form, so the form has to be read before the gate can decide. An
    // unreadable form counts as no PIN; if the gate admits the request even so, upload then
    // answers 400 for the form.
    if (!gate->admits(req, form ? form->field("setupPin") : std::nullopt)) return writeError(res, 403, SetupElsewhere);
    upload(deps, req, res, form, Upload::SetupLogo);
  };
}

Handler uploadAssetHandler(const Deps& deps) {
  if (!deps.Branding) return notBuilt;
  return [deps](Request& req, Response& res) { upload(deps, req, res, readForm(req), Upload::Any); };
}

Handler saveIdentityHandler(const Deps& deps) {
  if (!deps.Branding) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::Identity>(req, res, deps.Logger, "That could not be read.",
                                  [&](const service::Identity& in) { deps.Branding->SaveIdentity(req.ctx, in); });
  };
}

Handler deleteAssetHandler(const Deps& deps) {
  if (!deps.Branding) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unidentified);
    // The lambda returns nothing, so there is no record to send back; errors thrown by the service
    // are left to answer.
    answer(res, deps.Logger, [&] { deps.Branding->DeleteAsset(req.ctx, *id); });
  };
}

Handler saveLetterheadHandler(const Deps& deps) {
  if (!deps.Branding) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::Letterhead>(req, res, deps.Logger, "That letterhead could not be read.",
                                    [&](const service::Letterhead& in) {
                                      // The id is wrapped in idAnswer, so the client learns which
                                      // letterhead was saved, which matters for a new one.
                                      return idAnswer{deps.Branding->SaveLetterhead(req.ctx, in)};
                                    });
  };
}

}  // namespace

// Handlers are registered under text names, so renaming a function here doesn't rename its entry;
// the string has to be changed along with whatever looks it up.
void addBrandingHandlers(Registry& r) {
  r.emplace("brandingHandler", brandingHandler);
  r.emplace("assetHandler", assetHandler);
  r.emplace("fontCSSHandler", fontCSSHandler);
  r.emplace("setupLogoHandler", setupLogoHandler);
  r.emplace("uploadAssetHandler", uploadAssetHandler);
  r.emplace("saveIdentityHandler", saveIdentityHandler);
  r.emplace("deleteAssetHandler", deleteAssetHandler);
  r.emplace("saveLetterheadHandler", saveLetterheadHandler);
}

}  // namespace sv::http
