// The owner's screens over the database itself: the rate card's list, saving, retiring and
// restoring an item, and its price history.
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/billing/ratecard.hpp"
#include "store/db.hpp"

namespace sv::http {

namespace {

// Wraps the list in an object, so the answer has a named field instead of a bare array.
struct cardAnswer {
  std::vector<RateItem> items;
};
BOOST_DESCRIBE_STRUCT(cardAnswer, (), (items))

constexpr std::string_view BadItemID = "That item could not be identified.";

Handler rateCardHandler(const Deps& deps) {
  // The rate card has no service object: these handlers call free functions on the database, so
  // the database is the one thing they need.
  if (!deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    // The two reads in this group go through load, which is also given a phrase naming the read
    // and a sentence for the screen. The writes go through answer or answerBody.
    load(res, deps.Logger, "reading the rate card", "Could not load the rate card.",
         [&] { return cardAnswer{service::RateCard(req.ctx, *deps.DB, req.query("retired") == "1")}; });
  };
}

Handler saveRateItemHandler(const Deps& deps) {
  if (!deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<service::RateItemInput>(req, res, deps.Logger, "That item could not be read.",
                                       [&](const service::RateItemInput& in) {
                                         // The staff id comes from the session and not from the
                                         // body, so a request cannot name somebody else as the
                                         // person saving.
                                         service::SaveRateItem(req.ctx, *deps.DB, in, mustSession(req)->staff.id);
                                       });
  };
}

Handler retireRateItemHandler(const Deps& deps) {
  if (!deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, BadItemID);
    // Retiring and restoring take just the id from the path and return no record, so a screen that
    // wants the item's new state has to read the list again.
    answer(res, deps.Logger, [&] { service::RetireRateItem(req.ctx, *deps.DB, *id); });
  };
}

Handler restoreRateItemHandler(const Deps& deps) {
  if (!deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, BadItemID);
    answer(res, deps.Logger, [&] { service::RestoreRateItem(req.ctx, *deps.DB, *id); });
  };
}

Handler rateItemHistoryHandler(const Deps& deps) {
  if (!deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    // The id is checked outside load, so a bad path answers 400 with its own sentence and not the
    // history's failure sentence.
    if (!id) return writeError(res, 400, BadItemID);
    load(res, deps.Logger, "reading a rate item's history", "Could not load the price history.",
         [&] { return service::RateItemHistory(req.ctx, *deps.DB, *id); });
  };
}

}  // namespace

// These names are the keys the constructors are found under, so renaming one means changing
// whatever looks it up.
void addRateCardHandlers(Registry& r) {
  r.emplace("rateCardHandler", rateCardHandler);
  r.emplace("saveRateItemHandler", saveRateItemHandler);
  r.emplace("retireRateItemHandler", retireRateItemHandler);
  r.emplace("restoreRateItemHandler", restoreRateItemHandler);
  r.emplace("rateItemHistoryHandler", rateItemHistoryHandler);
}

}  // namespace sv::http
