// The analyser register (its list and its saving) and the import of an analyser's results file.
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "core/text.hpp"
#include "http/multipart.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/analysers/handlers.hpp"

namespace sv::http {

namespace {

// A field must also be named in the describe macro to be seen by code that walks the described
// members.
struct analysersAnswer {
  std::vector<service::Analyser> analysers;
  std::vector<std::string> serialPorts;
};
BOOST_DESCRIBE_STRUCT(analysersAnswer, (), (analysers, serialPorts))

struct importAnswer {
  int runs = 0;
};
BOOST_DESCRIBE_STRUCT(importAnswer, (), (runs))

Handler analysersHandler(const Deps& deps) {
  // The check is made once, when the handler is built. The returned lambda can then use
  // deps.Analysers without asking again.
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger,
           [&] { return analysersAnswer{deps.Analysers->List(req.ctx), deps.Analysers->SerialPorts()}; });
  };
}

// One route serves both new and known analysers: Save inserts when the body's id is 0 and updates
// otherwise.
Handler saveAnalyserHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::Analyser>(req, res, deps.Logger, "That analyser could not be read.",
                                  [&](service::Analyser& body) { return deps.Analysers->Save(req.ctx, body); });
  };
}

// The export as a form's "file" or as the whole body, within the route's limit.
Handler importResultsHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id || *id <= 0) return writeError(res, 400, "That analyser could not be identified.");
    std::string_view text = req.body;
    const auto type = req.headers.get("Content-Type").value_or("");
    // Media types are not case-sensitive, hence the lowering. The ten characters are the length of
    // "multipart/", and a shorter or missing header simply fails the comparison.
    if (asciiLower(type.substr(0, 10)) == "multipart/") {
      // A body cut at the limit is refused on both paths, so part of an export is not filed as if
      // it were the whole.
      if (req.bodyCut) return writeError(res, 400, "That file could not be read.");
      auto form = readForm(req);
      const FormPart* file = form ? form->file("file") : nullptr;
      if (!file) return writeError(res, 400, "Choose the analyser's results file.");
      text = file->body;
    } else if (req.bodyCut) {
      return writeError(res, 400, Unreadable);
    }
    // Any type other than multipart gets here with the raw body as the text. The answer is the
    // number Ingest returns.
    answer(res, deps.Logger, [&] { return importAnswer{deps.Analysers->Ingest(req.ctx, *id, text)}; });
  };
}

}  // namespace

// The strings are the keys the handlers are registered under, so a renamed one must change
// wherever it is looked up.
void addAnalysersHandlers(Registry& r) {
  r.emplace("analysersHandler", analysersHandler);
  r.emplace("saveAnalyserHandler", saveAnalyserHandler);
  r.emplace("importResultsHandler", importResultsHandler);
}

}  // namespace sv::http
