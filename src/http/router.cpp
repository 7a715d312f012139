/*
 * Keeps the routes in a tree with one level per path segment and finds a request's handler by
 * walking it. A root Router, its groups and mounts share one Tree through a shared_ptr but have
 * their own prefix and middleware list. handle wraps a handler in that list at registration, while
 * the root's list is wrapped around the whole dispatch when handler or checks is called. The tree
 * has no lock, so registration must be finished before requests are served from it.
 */
#include "http/router.hpp"

#include <algorithm>
#include <array>

#include "core/error.hpp"

namespace sv::http {

namespace {

struct Node;

// For "{id}.pdf" the name is "id" and the suffix ".pdf"; for a plain "{id}" the suffix is empty.
struct ParamEdge {
  std::string name;
  std::string suffix;  // fixed text after the parameter in the same segment
  std::unique_ptr<Node> next;
};

struct Node {
  // Fixed children sorted by text: a binary search over a few dozen short texts beats hashing.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> fixed;

  // lower_bound gives the first text not less than seg, which may be a different one, so equality
  // is tested before the child is returned.
  const Node* child(std::string_view seg) const {
    auto it = std::lower_bound(fixed.begin(), fixed.end(), seg, [](auto& c, std::string_view s) { return c.first < s; });
    return it != fixed.end() && it->first == seg ? it->second.get() : nullptr;
  }
  // Inserts at the sorted place, which child's binary search depends on. The nodes sit behind
  // unique_ptr, so a Node pointer held elsewhere stays valid when the vector moves its elements.
  Node& addChild(std::string_view seg) {
    auto it = std::lower_bound(fixed.begin(), fixed.end(), seg, [](auto& c, std::string_view s) { return c.first < s; });
    if (it == fixed.end() || it->first != seg) it = fixed.emplace(it, std::string(seg), std::make_unique<Node>());
    return *it->second;
  }
  std::vector<ParamEdge> params;  // longer suffixes first, so "{id}.pdf" is tried before "{id}"
  struct Method {
    std::string name;
    Handler handler;
    BodyLimit body;
    Handler check;
  };
  std::vector<Method> methods;  // in registration order, for "Allow"
  std::string pattern;
};

// No route is this deep; a longer path matches nothing.
constexpr size_t MaxSegments = 16;

// The segments are views into the path, which must outlive them.
struct Segments {
  std::array<std::string_view, MaxSegments> seg;
  size_t n = 0;
};

// False when the path is not absolute or has more segments than any route.
bool split(std::string_view path, Segments& out) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  for (;;) {
    // "/a/b/" gives "a", "b" and an empty third segment, so a trailing slash makes a different
    // path. "/" gives one empty segment.
    if (out.n == MaxSegments) return false;
    auto slash = path.find('/');
    out.seg[out.n++] = path.substr(0, slash);
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// Cuts as split does but without the cap, so that handle can name the route that is too deep.
std::vector<std::string_view> splitPattern(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Depth-first: fixed children first, then parameters. Stops at the first leaf that has the
// method, with `params` holding that match's parameters; remembers the first leaf at all, for the
// 405 answer.
const Node::Method* find(const Node& n, const Segments& segs, size_t i, std::string_view method,
                         std::vector<std::pair<std::string, std::string>>& params, const Node*& anyLeaf) {
  if (i == segs.n) {
    // A node without methods is a step on the way to longer patterns and counts as no match, not
    // as a 405.
    if (n.methods.empty()) return nullptr;
    if (!anyLeaf) anyLeaf = &n;
    for (auto& m : n.methods)
      if (m.name == method) return &m;
    return nullptr;
  }
  auto seg = segs.seg[i];
  // A fixed child that leads nowhere, or lacks the method, does not end the search: the parameters
  // below are tried next.
  if (auto* c = n.child(seg))
    if (auto* h = find(*c, segs, i + 1, method, params, anyLeaf)) return h;
  for (auto& p : n.params) {
    // The parameter must take at least one character: "7.pdf" against the suffix ".pdf" gives "7",
    // while ".pdf" alone does not match.
    if (seg.size() <= p.suffix.size() || !seg.ends_with(p.suffix)) continue;
    params.emplace_back(p.name, seg.substr(0, seg.size() - p.suffix.size()));
    if (auto* h = find(*p.next, segs, i + 1, method, params, anyLeaf)) return h;
    // Takes back this edge's value, so that a later match does not carry a parameter of the branch
    // that failed.
    params.pop_back();
  }
  return nullptr;
}

}  // namespace

struct Router::Tree {
  Node root;
  Handler notFound = [](Request&, Response& res) { res.writeHeader(404); };
  std::vector<Middleware> rootChain;
  std::vector<std::pair<std::string, std::string>> atOnce;  // method and path
  bool routed = false;

  void dispatch(Request& req, Response& res) const {
    Segments segs;
    const Node* anyLeaf = nullptr;
    if (split(req.path, segs)) {
      req.params.clear();
      if (auto* m = find(root, segs, 0, req.method, req.params, anyLeaf)) return m->handler(req, res);
      req.params.clear();
    }
    if (anyLeaf) {
      std::string allow;
      for (auto& m : anyLeaf->methods) allow.append(allow.empty() ? "" : ", ").append(m.name);
      res.headers.set("Allow", allow);
      res.writeHeader(405);
      return;
    }
    notFound(req, res);
  }

  // The parameters found on the way are dropped; an unmatched route gets a default BodyLimit.
  BodyLimit bodyLimit(std::string_view method, std::string_view path) const {
    std::vector<std::pair<std::string, std::string>> params;
    auto* m = route(method, path, params);
    return m ? m->body : BodyLimit{};
  }

  // Fills req.params so that the check can read them; dispatch clears and fills them again. A
  // request without a route or a check passes unanswered, and dispatch answers it later.
  void check(Request& req, Response& res) const {
    req.params.clear();
    if (auto* m = route(req.method, req.path, req.params); m && m->check) m->check(req, res);
  }

  const Node::Method* route(std::string_view method, std::string_view path,
                            std::vector<std::pair<std::string, std::string>>& params) const {
    Segments segs;
    const Node* anyLeaf = nullptr;
    return split(path, segs) ? find(root, segs, 0, method, params, anyLeaf) : nullptr;
  }
};

Router::Router() : Router(std::make_shared<Tree>(), "", {}, true) {}

Router::Router(std::shared_ptr<Tree> tree, std::string prefix, std::vector<Middleware> chain, bool root)
    : tree_(std::move(tree)), prefix_(std::move(prefix)), chain_(std::move(chain)), root_(root) {}

// The list is copied when a group is made, so a group does not get what is added to its parent
// afterwards.
void Router::use(Middleware m) {
  if (root_) {
    if (tree_->routed) throw Error("root middleware added after the first route");
    tree_->rootChain.push_back(std::move(m));
  } else {
    chain_.push_back(std::move(m));
  }
}

void Router::handle(std::string_view method, std::string_view pattern, Handler h, BodyLimit body, Handler check) {
  tree_->routed = true;
  std::string full = prefix_ + std::string(pattern);
  body.checked = bool(check);
  // Walked backwards so that the first added ends outermost: a list of A, B gives A(B(h)). The
  // check passes through the same list and so meets the same guards as the handler.
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    h = (*it)(std::move(h));
    if (check) check = (*it)(std::move(check));
  }
  Node* n = &tree_->root;
  auto segs = splitPattern(full);
  if (segs.size() > MaxSegments) throw errorf("route {}: more than {} segments", full, MaxSegments);
  for (auto seg : segs) {
    auto open = seg.find('{');
    if (open == 0) {
      auto close = seg.find('}');
      if (close == std::string_view::npos) throw errorf("route {}: unclosed parameter", full);
      // "{id}.pdf" has its closing brace at 3, which gives the name "id" and the suffix ".pdf".
      std::string name(seg.substr(1, close - 1)), suffix(seg.substr(close + 1));
      auto it = std::find_if(n->params.begin(), n->params.end(), [&](auto& p) { return p.name == name && p.suffix == suffix; });
      if (it == n->params.end()) {
        n->params.push_back({name, suffix, std::make_unique<Node>()});
        std::stable_sort(n->params.begin(), n->params.end(), [](auto& a, auto& b) { return a.suffix.size() > b.suffix.size(); });
        // The push and the sort may have moved the edges, so the new one is looked up again.
        it = std::find_if(n->params.begin(), n->params.end(), [&](auto& p) { return p.name == name && p.suffix == suffix; });
      }
      n = it->next.get();
    } else {
      if (open != std::string_view::npos) throw errorf("route {}: a parameter must open its segment", full);
      n = &n->addChild(seg);
    }
  }
  // Equal patterns end at the same node. "{id}" and "{key}" are different edges, so routes that
  // differ in a parameter's name are not caught here.
  for (auto& m : n->methods)
    if (m.name == method) throw errorf("route {} {} registered twice", method, full);
  if (body.atOnce) {
    if (full.find('{') != std::string::npos) throw errorf("route {}: answered at once, it cannot take parameters", full);
    tree_->atOnce.emplace_back(method, full);
  }
  n->methods.push_back({std::string(method), std::move(h), body, std::move(check)});
  n->pattern = full;
}

Router Router::group() { return Router(tree_, prefix_, chain_, false); }

Router Router::mount(std::string_view prefix) { return Router(tree_, prefix_ + std::string(prefix), chain_, false); }

void Router::notFound(Handler h) { tree_->notFound = std::move(h); }

// The lambda holds the shared_ptr, so the tree outlives this Router. The root list is read now:
// middleware added to it after this call has no effect on the returned handler.
Handler Router::handler() const {
  auto tree = tree_;
  return rooted([tree](Request& req, Response& res) { tree->dispatch(req, res); });
}

Handler Router::checks() const {
  auto tree = tree_;
  return rooted([tree](Request& req, Response& res) { tree->check(req, res); });
}

Handler Router::rooted(Handler h) const {
  for (auto it = tree_->rootChain.rbegin(); it != tree_->rootChain.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

std::function<bool(std::string_view, std::string_view)> Router::atOnce() const {
  auto tree = tree_;
  return [tree](std::string_view method, std::string_view path) {
    return std::any_of(tree->atOnce.begin(), tree->atOnce.end(),
                       [&](const auto& r) { return r.second == path && r.first == method; });
  };
}

// Runs outside the middleware, on the method and path alone.
BodyLimits Router::bodyLimits() const {
  auto tree = tree_;
  return [tree](std::string_view method, std::string_view path) { return tree->bodyLimit(method, path); };
}

}  // namespace sv::http
