/*
 * Wraps handlers in layers that give a request its id, answer what it throws and hold it to a time
 * limit. Each factory returns a function that takes the next handler and gives back the wrapped
 * one, whose body runs once per request. The layers hand data inward by replacing req.ctx, and the
 * response's status tells them whether an answer was already given.
 */
#include "http/middleware.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <typeinfo>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/random.hpp"
#include "http/respond.hpp"

namespace sv::http {

namespace {

// "prefix-000042": the count with at least six digits. Put together by hand: it is written for
// every request.
std::string numberedID(std::string_view prefix, std::uint64_t n) {
  fmt::format_int digits(n);
  std::string id;
  id.reserve(prefix.size() + 1 + std::max<std::size_t>(6, digits.size()));
  id.append(prefix).push_back('-');
  // The test also guards the unsigned subtraction: 42 gets four zeros, 1234567 none.
  if (digits.size() < 6) id.append(6 - digits.size(), '0');
  id.append(digits.data(), digits.size());
  return id;
}

}  // namespace

Middleware requestID() {
  // The process's prefix: the host name's first label and a few random characters.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string prefix(host);
  if (auto dot = prefix.find('.'); dot != std::string::npos) prefix.resize(dot);
  if (prefix.empty()) prefix = "sv";
  prefix += "/" + randomBase64URL(6);
  // Shared, since a std::function must be copyable and an atomic is not; all copies draw from the
  // same count.
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [prefix, count](Handler next) -> Handler {
    return [prefix, count, next = std::move(next)](Request& req, Response& res) {
      std::string id;
      if (auto h = req.headers.get("X-Request-Id"); h && !h->empty())
        id.assign(*h);
      else
        id = numberedID(prefix, count->fetch_add(1) + 1);
      // Made before id is moved away on the next line, and kept until the inner handler is done.
      RequestScope logged(id);
      req.ctx = req.ctx.withRequest(std::move(id), req.ctx.nonce());
      next(req, res);
    };
  };
}

Middleware recoverer(Logger log) {
  return [log](Handler next) -> Handler {
    return [log, next = std::move(next)](Request& req, Response& res) {
      auto fault = [&](std::string_view type, std::string_view what) {
        std::fprintf(stderr, "fault in %s %s (request %s): %.*s: %.*s\n", req.method.c_str(), req.path.c_str(),
                     req.ctx.requestId().c_str(), int(type.size()), type.data(), int(what.size()), what.data());
        if (req.headers.get("Connection") == std::optional<std::string_view>("Upgrade")) return;
        // The layers in front (security headers) have set their headers; what the handler
        // began is dropped.
        res.discard();
        res.headers.remove("Content-Type");
        // Takes effect because discard has set the status back to 0; otherwise an earlier status
        // would win.
        res.writeHeader(500);
      };
      try {
        next(req, res);
      } catch (const Error& e) {
        // An answer already written stands here, unlike in fault, which drops it.
        if (res.written()) {
          log.error("request failed after its answer", {{"error", e}, {"path", req.path}});
          return;
        }
        respond(res, e, log);
      } catch (const std::exception& e) {
        fault(typeid(e).name(), e.what());
      } catch (...) {
        fault("unknown", "a non-standard exception");
      }
    };
  };
}

Middleware timeout(std::chrono::milliseconds limit) {
  return [limit](Handler next) -> Handler {
    return [limit, next = std::move(next)](Request& req, Response& res) {
      // Put back on both ways out, so that the outer layers do not run under this deadline.
      auto outer = req.ctx;
      req.ctx = req.ctx.withTimeout(limit);
      // Read back from the context, so that late() tests the same moment the handler sees.
      auto deadline = *req.ctx.deadline();
      auto late = [&] { return Ctx::Clock::now() >= deadline && !res.written(); };
      try {
        next(req, res);
      } catch (...) {
        req.ctx = outer;
        // Past the deadline with no answer, whatever was thrown ends here as a 504; otherwise it
        // goes on to the layer outside.
        if (!late()) throw;
        res.writeHeader(504);
        return;
      }
      req.ctx = outer;
      if (late()) res.writeHeader(504);
    };
  };
}

}  // namespace sv::http
