// A consultant's payout terms: read for editing with the kinds of work, and a new version saved;
// the month's payouts page, paying a statement, the bills behind a statement line, and a doctor's
// own statement.
#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/respond.hpp"
#include "modules/reports/handlers.hpp"
#include "modules/reports/payouts.hpp"

namespace sv::http {

namespace {

constexpr std::string_view NoDoctor = "That doctor could not be identified.";

// The terms travel with the kinds of work, so the editing form needs no second request.
struct PayoutRulePage {
  service::PayoutRule rule;
  std::vector<service::PayoutCategory> categories;
};
BOOST_DESCRIBE_STRUCT(PayoutRulePage, (), (rule, categories))

Handler payoutRuleHandler(const Deps& deps) {
  if (!deps.Payouts) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoDoctor);
    answer(res, deps.Logger,
           [&] { return PayoutRulePage{deps.Payouts->Rule(req.ctx, *id), service::payoutCategories()}; });
  };
}

Handler savePayoutRuleHandler(const Deps& deps) {
  if (!deps.Payouts) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoDoctor);
    service::PayoutRule body;
    // readBody is given the response and the sentence to refuse with, so on false there is nothing
    // left to do but return.
    if (!readBody(req, res, body, "Those terms could not be read.")) return;
    // The doctor comes from the path and the member who saves from the session; neither is taken
    // from the body.
    answer(res, deps.Logger,
           [&] { deps.Payouts->SaveRule(req.ctx, *id, mustSession(req)->staff.id, std::move(body)); });
  };
}

// The query's day in local time; a missing or unreadable one is today.
Time payoutQueryDay(const Request& req) {
  if (auto day = service::payoutDay(req.query("day").value_or(""))) return *day;
  return startOfToday(systemClock);
}

struct PayoutsPage {
  std::string month;
  std::string label;
  std::vector<service::PayoutRow> doctors;
};
BOOST_DESCRIBE_STRUCT(PayoutsPage, (), (month, label, doctors))

Handler payoutsHandler(const Deps& deps) {
  if (!deps.Payouts) return notBuilt;
  return [deps](Request& req, Response& res) {
    // An unreadable month is the current one.
    const auto asked = req.query("month").value_or("");
    // The length test keeps a full day or a short month from being completed into something else:
    // "2025-03" becomes "2025-03-01", while "2025-3" and "2025-03-14" are dropped and fall to the
    // current month.
    auto first = asked.size() == 7 ? service::payoutDay(asked + "-01") : std::nullopt;
    if (!first) first = service::periodOf("month", systemClock.now()).first;
    answer(res, deps.Logger, [&] {
      // Sends back the month actually used, cut from its first day ("2025-03-01" gives "2025-03"),
      // so the page can tell when its own month was not read.
      return PayoutsPage{localDay(*first).substr(0, 7), service::periodLabel("month", *first, *first),
                         deps.Payouts->Month(req.ctx, *first)};
    });
  };
}

Handler payPayoutHandler(const Deps& deps) {
  if (!deps.Payouts) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoDoctor);
    service::PayoutPayRequest body;
    if (!readBody(req, res, body, "That payment could not be read.")) return;
    answer(res, deps.Logger, [&] {
      // As with the terms, the path names the doctor and the session the member recording the
      // payment. The body gives only the statement's start and how and when it was paid.
      return deps.Payouts->MarkPaid(req.ctx, *id, mustSession(req)->staff.id, body.from, body.mode, body.reference,
                                    body.paidOn);
    });
  };
}

struct PayoutBillsAnswer {
  std::vector<service::PayoutEarningBill> bills;
};
BOOST_DESCRIBE_STRUCT(PayoutBillsAnswer, (), (bills))

Handler payoutBillsHandler(const Deps& deps) {
  if (!deps.Payouts) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, NoDoctor);
    answer(res, deps.Logger, [&] {
      return PayoutBillsAnswer{
          deps.Payouts->Bills(req.ctx, *id, payoutQueryDay(req), req.query("key").value_or(""))};
    });
  };
}

struct MyPayoutAnswer {
  // Null when the signed-in member has no payout terms.
  std::optional<service::PayoutStatement> statement;
};
BOOST_DESCRIBE_STRUCT(MyPayoutAnswer, (), (statement))

Handler myPayoutHandler(const Deps& deps) {
  if (!deps.Payouts) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      try {
        // The id is the session's own and no query can change it, so members reach only their own
        // statement.
        return MyPayoutAnswer{deps.Payouts->Statement(req.ctx, mustSession(req)->staff.id, payoutQueryDay(req))};
      } catch (const Error& e) {
        // Staff without terms have no statement rather than a refusal.
        if (is(e, service::ErrPayoutNoTerms)) return MyPayoutAnswer{};
        // Any other error goes on to answer, so a real failure is not shown as having no
        // statement.
        throw;
      }
    });
  };
}

}  // namespace

// The constructors are entered uncalled. Each one looks for deps.Payouts only when it is given its
// Deps, and yields notBuilt if the service is not there.
void addPayoutHandlers(Registry& r) {
  r.emplace("payoutRuleHandler", payoutRuleHandler);
  r.emplace("savePayoutRuleHandler", savePayoutRuleHandler);
  r.emplace("payoutsHandler", payoutsHandler);
  r.emplace("payPayoutHandler", payPayoutHandler);
  r.emplace("payoutBillsHandler", payoutBillsHandler);
  r.emplace("myPayoutHandler", myPayoutHandler);
}

}  // namespace sv::http
