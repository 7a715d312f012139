// The sample bench's routes (drawing, receiving, rejecting, labels) and the desk's home
// collections.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "core/text.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "pdf/sheet.hpp"
#include "modules/lab/samples.hpp"

namespace sv::http {

namespace {

// The person acting is not part of the body: the handler takes that from the session, so a client
// can name a collector but not the staff member the call is made for.
struct collectBody {
  std::int64_t visitId = 0;
  std::vector<std::string> notDrawn;
  std::int64_t collectorId = 0;
};
// Boost.Describe sees just the members listed here, so a field added to the struct must be added
// to this list too, or code that walks the description will miss it.
BOOST_DESCRIBE_STRUCT(collectBody, (), (visitId, notDrawn, collectorId))

struct samplesAnswer {
  std::vector<service::Sample> samples;
};
BOOST_DESCRIBE_STRUCT(samplesAnswer, (), (samples))

struct rejectBody {
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(rejectBody, (), (reason))

// The ids of "4, 2,x,0": each piece trimmed and read in base 10; what does not read, or is not
// above 0, is skipped.
std::vector<std::int64_t> idsOf(std::string_view text) {
  // Ids stay in the order given and repeats are kept: "4, 2,x,0" gives 4 and 2, and "7,7" gives 7
  // twice.
  std::vector<std::int64_t> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    // Without a comma, find returns npos and substr takes the whole rest, so the last piece is
    // read before the loop breaks.
    auto id = readID(trimSpace(text.substr(0, comma)));
    if (id && *id > 0) out.push_back(*id);
    if (comma == std::string_view::npos) break;
    // Drops the piece together with its comma. After "4," nothing is left, so a trailing comma
    // simply ends the loop.
    text.remove_prefix(comma + 1);
  }
  return out;
}

Handler toCollectHandler(const Deps& deps) {
  // The test for Samples is made once, when the handler is built. The lambda returned below relies
  // on it and uses the pointer without testing again; the other factories here follow the same
  // pattern.
  if (!deps.Samples) return notBuilt;
  // Captures deps by copy, because the handler is called after this factory and its reference
  // parameter are gone.
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      // Two separate service calls, made in this order, fill the two lists of one answer.
      return service::Bench{.toCollect = deps.Samples->ToCollect(req.ctx), .inLab = deps.Samples->InLab(req.ctx)};
    });
  };
}

Handler findSampleHandler(const Deps& deps) {
  if (!deps.Samples) return notBuilt;
  return [deps](Request& req, Response& res) {
    // A missing number and an empty one look the same to ByNumber: both arrive as empty text.
    answer(res, deps.Logger, [&] { return deps.Samples->ByNumber(req.ctx, req.query("number").value_or("")); });
  };
}

Handler collectSamplesHandler(const Deps& deps) {
  if (!deps.Samples) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<collectBody>(req, res, deps.Logger, "That could not be read.", [&](const collectBody& in) {
      // collectorId comes from the body and the staff member from the session; they are passed
      // separately and may be different people.
      return samplesAnswer{deps.Samples->Collect(req.ctx, in.visitId,
                                                 {.notDrawn = in.notDrawn, .collectorId = in.collectorId},
                                                 mustSession(req)->staff)};
    });
  };
}

Handler receiveSampleHandler(const Deps& deps) {
  if (!deps.Samples) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    // Answers and leaves before the service is called, so Receive is reached only with an id that
    // was read.
    if (!id) return writeError(res, 400, "That sample could not be identified.");
    answer(res, deps.Logger, [&] { return deps.Samples->Receive(req.ctx, *id, mustSession(req)->staff); });
  };
}

Handler rejectSampleHandler(const Deps& deps) {
  if (!deps.Samples) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    // The id is tested before the body is read, so a bad path gets this answer whatever the body
    // holds.
    if (!id) return writeError(res, 400, "That could not be read.");
    answerBody<rejectBody>(req, res, deps.Logger, "That could not be read.", [&](const rejectBody& in) {
      deps.Samples->Reject(req.ctx, *id, in.reason, mustSession(req)->staff);
      // Reject's own result is not sent; the client gets a plain okAnswer once the call has
      // returned without throwing.
      return okAnswer{};
    });
  };
}

Handler missingSampleHandler(const Deps& deps) {
  if (!deps.Samples) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That sample could not be identified.");
    // The lambda has no return, so it hands answer no value, unlike the receive route, which sends
    // back what Receive returns.
    answer(res, deps.Logger, [&] { deps.Samples->Missing(req.ctx, *id, mustSession(req)->staff); });
  };
}

Handler sampleLabelsHandler(const Deps& deps) {
  if (!deps.Samples) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Labels finishes before writePDF is entered, so if it throws, no part of a PDF has been
    // written by this lambda. Without readable ids, Labels gets an empty list.
    answer(res, deps.Logger,
           [&] { writePDF(res, deps.Samples->Labels(req.ctx, idsOf(req.query("ids").value_or("")))); });
  };
}

Handler homeCollectionsHandler(const Deps& deps) {
  if (!deps.Samples) return notBuilt;
  return [deps](Request& req, Response& res) {
    // The day is passed on as the text received, empty when left out; nothing here checks its
    // form.
    answer(res, deps.Logger, [&] { return deps.Samples->HomeDay(req.ctx, req.query("day").value_or("")); });
  };
}

Handler bookHomeHandler(const Deps& deps) {
  if (!deps.Samples) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::BookHomeRequest>(
        req, res, deps.Logger, "That booking could not be read.",
        [&](const service::BookHomeRequest& in) { return deps.Samples->BookHome(req.ctx, in, mustSession(req)->staff); });
  };
}

Handler cancelHomeHandler(const Deps& deps) {
  if (!deps.Samples) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That collection could not be identified.");
    answer(res, deps.Logger, [&] { deps.Samples->CancelHome(req.ctx, *id); });
  };
}

Handler collectHomeHandler(const Deps& deps) {
  if (!deps.Samples) return notBuilt;
  return [deps](Request& req, Response& res) {
    // One sentence serves both failures, an id that does not read and a body that does not.
    constexpr std::string_view unreadable = "That collection could not be identified.";
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, unreadable);
    answerBody<service::Draw>(req, res, deps.Logger, unreadable, [&](const service::Draw& draw) {
      // Wrapped in samplesAnswer, so a home draw is answered in the same shape as a draw at the
      // bench.
      return samplesAnswer{deps.Samples->CollectHome(req.ctx, *id, draw, mustSession(req)->staff)};
    });
  };
}

}  // namespace

// Registers the factories themselves, not finished handlers, so Deps is looked at only when a
// factory is called. They sit in an unnamed namespace, which makes this function their way out to
// other code; a new route needs its line here.
void addSamplesHandlers(Registry& r) {
  r.emplace("toCollectHandler", toCollectHandler);
  r.emplace("findSampleHandler", findSampleHandler);
  r.emplace("collectSamplesHandler", collectSamplesHandler);
  r.emplace("receiveSampleHandler", receiveSampleHandler);
  r.emplace("rejectSampleHandler", rejectSampleHandler);
  r.emplace("missingSampleHandler", missingSampleHandler);
  r.emplace("sampleLabelsHandler", sampleLabelsHandler);
  r.emplace("homeCollectionsHandler", homeCollectionsHandler);
  r.emplace("bookHomeHandler", bookHomeHandler);
  r.emplace("cancelHomeHandler", cancelHomeHandler);
  r.emplace("collectHomeHandler", collectHomeHandler);
}

}  // namespace sv::http
