#pragma once
// The router: method and path patterns to handlers, with middleware lists on the router and its
// groups. A pattern is "/"-separated segments, each fixed text, a parameter ("{id}") or a
// parameter followed by fixed text in the same segment ("{id}.pdf"). A fixed segment beats a
// parameter at the same place. A path that matches no pattern goes to the not-found handler; a
// path whose patterns exist only for other methods is answered 405 with "Allow" and no body.
// HEAD is not served by GET routes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace sv::http {

class Router {
 public:
  Router();

  // Adds a middleware that wraps every route registered on this router and its groups after
  // this call, the first added outermost. On the root router the list also wraps the not-found
  // and method answers, and must be complete before the first route.
  void use(Middleware m);

  // `body`: how much of a request's body the server holds for the route. `check`: what runs, in
  // this router's middleware list, once a request's header is read and before its body is.
  void handle(std::string_view method, std::string_view pattern, Handler h, BodyLimit body = {},
              Handler check = {});
  void get(std::string_view pattern, Handler h) { handle("GET", pattern, std::move(h)); }
  void post(std::string_view pattern, Handler h) { handle("POST", pattern, std::move(h)); }

  // A group shares this router's prefix and starts with its middleware list.
  Router group();
  // A sub-tree under a path prefix, with this router's middleware list.
  Router mount(std::string_view prefix);

  void notFound(Handler h);

  // The whole tree as one handler: the root middleware around the dispatch.
  Handler handler() const;
  // Each route's body limit by method and path; the default for a path no route takes.
  BodyLimits bodyLimits() const;
  // The matched route's check, with the root middleware around it (ServerOptions::headerCheck).
  Handler checks() const;
  // Whether a method and path are those of a route answered at once (BodyLimit::atOnce), for
  // ServerOptions::atOnce. Such a route has no parameters: the test is a comparison of texts.
  std::function<bool(std::string_view method, std::string_view path)> atOnce() const;

 private:
  struct Tree;
  Router(std::shared_ptr<Tree> tree, std::string prefix, std::vector<Middleware> chain, bool root);
  Handler rooted(Handler h) const;
  std::shared_ptr<Tree> tree_;
  std::string prefix_;
  std::vector<Middleware> chain_;
  bool root_;
};

}  // namespace sv::http
