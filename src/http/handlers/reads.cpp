// The read pages of the desk: the bill register.
#include <cstdint>
#include <string>

#include "core/time.hpp"
#include "http/handlers/handlers.hpp"
#include "http/respond.hpp"
#include "service/reads.hpp"

namespace sv::http {

namespace {

// Tests deps.Reads once, when the handler is made, so the lambda can use it for each request
// without testing again.
Handler billsHandler(const Deps& deps) {
  if (!deps.Reads) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      auto name = req.query("period").value_or("");
      // A missing or empty period falls back to "30days". The from and to dates are passed along
      // whatever the period is, and the current time is given so that a relative period counts
      // back from now.
      service::BillQuery q{
          .period = service::ResolveDashboardPeriod(name.empty() ? "30days" : name, req.query("from").value_or(""),
                                                    req.query("to").value_or(""), SystemClock().now()),
          .till = req.query("till").value_or(""),
          .status = req.query("status").value_or(""),
          .search = req.query("q").value_or(""),
          .page = queryNumber(req, "page"),
          .size = queryNumber(req, "size"),
      };
      return deps.Reads->Bills(req.ctx, q);
    });
  };
}

}  // namespace

void addReadsHandlers(Registry& r) { r.emplace("billsHandler", billsHandler); }

}  // namespace sv::http
