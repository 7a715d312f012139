// Printing on the clinic's own printers: what this computer can print on, a job sent to a printer,
// the test page and the choice of printer per kind of page. The hosted edition prints nothing
// itself; its clients download the PDF. And a screen of the web client made into a PDF by the
// computer's browser, signed in with a print pass, on either edition.
#include <atomic>
#include <charconv>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/url/parse.hpp>

#include "auth/auth.hpp"
#include "core/text.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "http/security.hpp"
#include "printer/print.hpp"
#include "store/settings.hpp"

namespace sv::http {

std::string listenPort(const Deps& deps) {
  std::string_view addr = deps.Config.Addr, port;
  if (addr.starts_with('[')) {
    if (auto close = addr.find("]:"); close != std::string_view::npos) port = addr.substr(close + 2);
  } else if (auto colon = addr.find(':'); colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos) {
    port = addr.substr(colon + 1);
  }
  if (port == "0" && deps.BoundPort && *deps.BoundPort) return std::to_string(deps.BoundPort->load());
  return std::string(port);
}

std::string selfURL(const Deps& deps) {
  auto port = listenPort(deps);
  return fmt::format("http://127.0.0.1:{}", port.empty() ? "8080" : port);
}

namespace {

// Renders that may run at once: each starts a browser of a few hundred megabytes.
constexpr int MaxRenders = 2;

constexpr std::string_view NotHere = "The hosted edition prints nothing itself.";
constexpr std::size_t MaxJob = 25 << 20;

struct setupAnswer {
  bool prints = false;
  std::vector<printer::Printer> printers;
  printer::PrinterChoices choices;
  bool screens = false;
  Omit<std::string> why;
};
BOOST_DESCRIBE_STRUCT(setupAnswer, (), (prints, printers, choices, screens, why))

struct testBody {
  std::string kind;
  std::string printer;
};
BOOST_DESCRIBE_STRUCT(testBody, (), (kind, printer))

// A whole number from the query; 0 when it is missing or cannot be read.
int queryCount(const Request& req, std::string_view name) {
  auto text = req.query(name).value_or("");
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

Handler printSetupHandler(const Deps& deps) {
  return [deps](Request& req, Response& res) {
    setupAnswer a;
    if (deps.Print && deps.Print->Browser) {
      try {
        deps.Print->Browser();
        a.screens = true;
      } catch (const Error&) {
        // No browser: screens come from the client's own printing.
      }
    }
    if (printsHere(deps)) {
      try {
        a.printers = deps.Print->Spooler.Printers(req.ctx);
        a.prints = true;
      } catch (const Error& e) {
        if (is(e, printer::ErrNoPrinting)) {
          a.why = "This computer has no way set up to print from Sorvantile, so pages come as PDFs.";
        } else {
          deps.Logger.warn("could not read the printers", {{"error", e}});
          a.why = "The printers on this computer could not be read, so pages come as PDFs.";
        }
      }
      try {
        a.choices = deps.Print->Choices->Choices(req.ctx);
      } catch (const Error& e) {
        // The page still tells what can be printed; the choices show as unset.
        deps.Logger.warn("could not read the printers chosen", {{"error", e}});
      }
    }
    writeJSON(res, 200, a);
  };
}

Handler printJobHandler(const Deps& deps) {
  return [deps](Request& req, Response& res) {
    if (!printsHere(deps))
      return writeError(res, 409, "This Sorvantile cannot reach the clinic's printers: download the PDF and print it.");
    auto name = std::string(trimSpace(req.query("printer").value_or("")));
    int copies = queryCount(req, "copies");
    if (req.bodyCut || req.body.size() > MaxJob) return writeError(res, 400, "That page is too large to print at once.");
    if (!req.body.starts_with("%PDF-")) return writeError(res, 400, "Only a PDF is sent to a printer.");
    try {
      deps.Print->Spooler.Print(req.ctx, name, req.body, copies);
    } catch (const Error& e) {
      deps.Logger.warn("a page did not print", {{"error", e}, {"printer", name}});
      if (is(e, printer::ErrNoPrinting)) return writeError(res, 409, e.message());
      return writeError(res, 502, "The page did not reach " + name + ": " + e.message());
    }
    writeJSON(res, 200, okAnswer{});
  };
}

Handler printTestHandler(const Deps& deps) {
  return [deps](Request& req, Response& res) {
    if (!printsHere(deps)) return writeError(res, 404, NotHere);
    testBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    if (!deps.TestPage) return notBuilt(req, res);
    std::string clinic;
    try {
      clinic = store::ClinicName(req.ctx, *deps.DB);
    } catch (const Error& e) {
      deps.Logger.warn("could not read the clinic's name", {{"error", e}});
    }
    if (clinic.empty()) clinic = "Sorvantile";
    std::string pdf;
    try {
      pdf = deps.TestPage(body.kind, clinic, body.printer);
    } catch (const Error& e) {
      return respond(res, e, deps.Logger);  // an unknown kind is refused with its own text
    }
    try {
      deps.Print->Spooler.Print(req.ctx, body.printer, pdf, 1);
    } catch (const Error& e) {
      deps.Logger.warn("a test page did not print", {{"error", e}, {"printer", body.printer}});
      return writeError(res, 502, fmt::format("The test page did not reach {}: {}", body.printer, e.message()));
    }
    writeJSON(res, 200, okAnswer{});
  };
}

Handler savePrintersHandler(const Deps& deps) {
  return [deps](Request& req, Response& res) {
    if (!printsHere(deps)) return writeError(res, 404, NotHere);
    answerBody<printer::PrinterChoices>(req, res, deps.Logger, Unreadable, [&](const printer::PrinterChoices& choices) {
      deps.Print->Choices->Save(req.ctx, choices);
      return deps.Print->Choices->Choices(req.ctx);
    });
  };
}

// The path and query of a screen of the web client, as the browser is to load it; nothing for
// anything else (another site, the API, a path the web client has no screen at).
std::optional<std::string> screenOf(std::string_view value) {
  auto ref = boost::urls::parse_uri_reference(value);
  if (!ref || ref->has_scheme() || ref->has_authority()) return std::nullopt;
  auto path = ref->encoded_path();
  if (!printablePath(path) || path.starts_with("/api") || path.find("//") != std::string_view::npos) return std::nullopt;
  std::string out(path);
  if (ref->has_query()) out += "?" + std::string(ref->encoded_query());
  return out;
}

Handler printScreenHandler(const Deps& deps) {
  auto rendering = std::make_shared<std::atomic<int>>(0);
  return [deps, rendering](Request& req, Response& res) {
    const auth::Session& me = *mustSession(req);
    if (me.print) return writeError(res, 403, "A print pass only reads.");
    auto screen = screenOf(req.query("screen").value_or(""));
    if (!screen) return writeError(res, 400, "That is not a screen of Sorvantile's.");
    if (!deps.Print || !deps.Print->Browser || !deps.Print->Render) return writeError(res, 409, printer::ErrNoBrowser.text);
    std::string browser;
    try {
      browser = deps.Print->Browser();
    } catch (const Error&) {
      return writeError(res, 409, "This computer has no Edge or Chromium to make the page with.");
    }
    if (rendering->fetch_add(1) >= MaxRenders) {
      rendering->fetch_sub(1);
      return writeError(res, 503, "Too many pages are being made at once. Try again in a moment.");
    }
    std::shared_ptr<void> done(nullptr, [rendering](void*) { rendering->fetch_sub(1); });

    auth::PrintPassToken pass;
    try {
      pass = deps.Auth->PrintPass(req.ctx, me.staff.id);
    } catch (const Error& e) {
      return respond(res, e, deps.Logger);
    }
    std::shared_ptr<void> ended(nullptr, [release = pass.release](void*) { release(); });

    printer::Page page{selfURL(deps) + *screen, std::string(SessionCookieName), pass.token};
    std::string pdf;
    try {
      pdf = deps.Print->Render(req.ctx, browser, page);
    } catch (const Error& e) {
      deps.Logger.warn("a screen could not be made into a PDF", {{"error", e}, {"screen", *screen}});
      return writeError(res, 502, "The page could not be made: " + e.message());
    }
    res.headers.set("Content-Type", "application/pdf");
    res.headers.set("Cache-Control", "no-store");
    res.writeHeader(200);
    res.setBody(std::move(pdf));
  };
}

}  // namespace

void addPrintHandlers(Registry& r) {
  r.emplace("printScreenHandler", printScreenHandler);
  r.emplace("printSetupHandler", printSetupHandler);
  r.emplace("printJobHandler", printJobHandler);
  r.emplace("printTestHandler", printTestHandler);
  r.emplace("savePrintersHandler", savePrintersHandler);
}

}  // namespace sv::http
