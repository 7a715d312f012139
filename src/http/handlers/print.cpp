// Printing on the clinic's own printers: what this computer can print on, a job sent to a printer,
// the test page and the choice of printer per kind of page. The hosted edition prints nothing
// itself; its clients download the PDF.
#include <charconv>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "core/text.hpp"
#include "http/handlers/handlers.hpp"
#include "http/respond.hpp"
#include "printer/print.hpp"
#include "store/settings.hpp"

namespace sv::http {

namespace {

constexpr std::string_view Unreadable = "That could not be read.";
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

}  // namespace

void addPrintHandlers(Registry& r) {
  r.emplace("printSetupHandler", printSetupHandler);
  r.emplace("printJobHandler", printJobHandler);
  r.emplace("printTestHandler", printTestHandler);
  r.emplace("savePrintersHandler", savePrintersHandler);
}

}  // namespace sv::http
