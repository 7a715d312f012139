// The observation chart: the chart and its printable vitals chart, fluids added and struck
// through, nurses' notes, and how often vitals are taken.
#include <cstdint>
#include <string>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/deps.hpp"
#include "http/respond.hpp"
#include "modules/inpatient/chart.hpp"
#include "modules/inpatient/handlers.hpp"

namespace sv::http {

namespace {

// Serves the observation chart of a stay, for reading, printing and changing. Each request passes
// the stay check first, then has its body read if it carries one, and last calls the Charts
// service inside answer, which turns a thrown error into a response. The two reads also go on the
// access log, while the four changes are not logged here and send no chart back.
struct StrikeBody {
  std::string why;
};
BOOST_DESCRIBE_STRUCT(StrikeBody, (), (why))

struct NoteBody {
  std::string text;
  // Stays 0 when the note corrects no other, and goes to AddNote as it stands.
  std::int64_t corrects = 0;
};
BOOST_DESCRIBE_STRUCT(NoteBody, (), (text, corrects))

struct EveryBody {
  std::int64_t hours = 0;
};
BOOST_DESCRIBE_STRUCT(EveryBody, (), (hours))

Handler chartHandler(const Deps& deps) {
  // Admissions is needed as well as Charts, because readableStay uses it without a check of its
  // own.
  if (!deps.Charts || !deps.Admissions) return notBuilt;
  // Copies deps, since the handler runs long after this function has returned and a reference
  // could be left dangling.
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    answer(res, deps.Logger, [&] {
      // A missing day becomes an empty string, and Get settles which day that means.
      auto chart = deps.Charts->Get(req.ctx, stay->id, req.query("day").value_or(""));
      // Comes after Get, so a chart that could not be read leaves no view on the access log.
      logAccess(deps, req, stay->patientId, "view", "Chart " + stay->number);
      return chart;
    });
  };
}

Handler chartDocHandler(const Deps& deps) {
  if (!deps.Charts || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    answer(res, deps.Logger, [&] {
      auto doc = deps.Charts->Doc(req.ctx, stay->id, queryNumber(req, "letterhead"), mustSession(req)->staff);
      // Every fetch of the document counts as a print, whether or not paper comes out.
      logAccess(deps, req, stay->patientId, "print", "Vitals chart " + stay->number);
      return doc;
    });
  };
}

Handler addIOHandler(const Deps& deps) {
  if (!deps.Charts || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    service::NewIO body;
    // The body is read only after the stay check, so a member who may not read the record gets
    // that answer and not one about the form.
    if (!readBody(req, res, body, "That entry could not be read.")) return;
    answer(res, deps.Logger, [&] { deps.Charts->AddIO(req.ctx, stay->id, body, mustSession(req)->staff); });
  };
}

Handler strikeIOHandler(const Deps& deps) {
  if (!deps.Charts || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto at = readableStayRecord(res, req, deps, "eid", "That entry could not be identified.");
    if (!at) return;
    StrikeBody body;
    if (!readBody(req, res, body, "That could not be read.")) return;
    // The entry's id goes together with its stay's id, so the service can tell an entry of another
    // stay.
    answer(res, deps.Logger,
           [&] { deps.Charts->StrikeIO(req.ctx, at->first.id, at->second, body.why, mustSession(req)->staff); });
  };
}

Handler addNoteHandler(const Deps& deps) {
  if (!deps.Charts || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    NoteBody body;
    if (!readBody(req, res, body, "That note could not be read.")) return;
    answer(res, deps.Logger,
           [&] { deps.Charts->AddNote(req.ctx, stay->id, body.text, body.corrects, mustSession(req)->staff); });
  };
}

Handler vitalsEveryHandler(const Deps& deps) {
  if (!deps.Charts || !deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto stay = readableStay(res, req, deps);
    if (!stay) return;
    EveryBody body;
    if (!readBody(req, res, body, "That could not be read.")) return;
    answer(res, deps.Logger,
           [&] { deps.Charts->SetVitalsEvery(req.ctx, stay->id, body.hours, mustSession(req)->staff); });
  };
}

}  // namespace

void addChartHandlers(Registry& r) {
  // Registers the functions that build the handlers, not the handlers: each still has to be called
  // with Deps. The text is the key it is found by.
  r.emplace("chartHandler", chartHandler);
  r.emplace("chartDocHandler", chartDocHandler);
  r.emplace("addIOHandler", addIOHandler);
  r.emplace("strikeIOHandler", strikeIOHandler);
  r.emplace("addNoteHandler", addNoteHandler);
  r.emplace("vitalsEveryHandler", vitalsEveryHandler);
}

}  // namespace sv::http
