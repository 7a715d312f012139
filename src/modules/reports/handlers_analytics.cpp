// The owner's money pages: revenue of a period with its two drill-downs, and the dashboard.
#include <string>

#include "http/respond.hpp"
#include "modules/reports/analytics.hpp"
#include "modules/reports/handlers.hpp"

namespace sv::http {

namespace {

// The check for the service runs once, when the route is built, not on each request. The handler
// keeps its own copy of deps because it runs after this call has returned.
Handler revenueHandler(const Deps& deps) {
  if (!deps.Analytics) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Analytics->Revenue(req.ctx, periodFrom(req, SystemClock().now())); });
  };
}

struct SourceItems {
  std::string source;
  std::vector<service::ItemRow> items;
};
BOOST_DESCRIBE_STRUCT(SourceItems, (), (source, items))

Handler revenueItemsHandler(const Deps& deps) {
  if (!deps.Analytics) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      // A missing source goes on as an empty string, and Items decides whether it is found. Items
      // must read it before the move into the answer below.
      auto source = req.query("source").value_or("");
      auto items = deps.Analytics->Items(req.ctx, source, periodFrom(req, SystemClock().now()));
      return SourceItems{std::move(source), std::move(items)};
    });
  };
}

struct ItemPayments {
  std::string item;
  std::vector<service::Payment> payments;
};
BOOST_DESCRIBE_STRUCT(ItemPayments, (), (item, payments))

Handler revenuePaymentsHandler(const Deps& deps) {
  if (!deps.Analytics) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      // Without an item the empty string asks for the payments of every bill, not for none.
      auto item = req.query("item").value_or("");
      auto payments = deps.Analytics->Payments(req.ctx, item, periodFrom(req, SystemClock().now()));
      return ItemPayments{std::move(item), std::move(payments)};
    });
  };
}

Handler dashboardHandler(const Deps& deps) {
  if (!deps.Analytics) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      // An empty or missing period becomes 30days here, because periodFrom has no default but
      // today. With no query at all the revenue page shows today while the dashboard shows 30days
      // set against the same length before it.
      const auto p = service::ResolveDashboardPeriod(service::orElse(req.query("period").value_or(""), "30days"),
                                                     req.query("from").value_or(""), req.query("to").value_or(""),
                                                     SystemClock().now());
      return deps.Analytics->DashboardFor(req.ctx, p);
    });
  };
}

}  // namespace

void addAnalyticsHandlers(Registry& r) {
  r.emplace("revenueHandler", revenueHandler);
  r.emplace("revenueItemsHandler", revenueItemsHandler);
  r.emplace("revenuePaymentsHandler", revenuePaymentsHandler);
  r.emplace("dashboardHandler", dashboardHandler);
}

}  // namespace sv::http
