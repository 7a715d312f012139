#include "http/router.hpp"

#include <map>

#include "core/error.hpp"

namespace sv::http {

namespace {

struct Node;

struct ParamEdge {
  std::string name;
  std::string suffix;  // fixed text after the parameter in the same segment
  std::unique_ptr<Node> next;
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::vector<ParamEdge> params;  // longer suffixes first, so "{id}.pdf" is tried before "{id}"
  std::vector<std::pair<std::string, Handler>> methods;  // in registration order, for "Allow"
  std::string pattern;
};

std::vector<std::string_view> split(std::string_view path) {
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

struct Match {
  const Node* node = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

// Depth-first: fixed children first, then parameters. Stops at the first leaf that has the
// method; remembers the first leaf at all, for the 405 answer.
bool find(const Node& n, const std::vector<std::string_view>& segs, size_t i, std::string_view method,
          std::vector<std::pair<std::string, std::string>>& params, Match& hit, Match& anyLeaf) {
  if (i == segs.size()) {
    if (n.methods.empty()) return false;
    if (!anyLeaf.node) anyLeaf = {&n, params};
    for (auto& [m, h] : n.methods)
      if (m == method) {
        hit = {&n, params};
        return true;
      }
    return false;
  }
  auto seg = segs[i];
  if (auto it = n.fixed.find(seg); it != n.fixed.end())
    if (find(*it->second, segs, i + 1, method, params, hit, anyLeaf)) return true;
  for (auto& p : n.params) {
    if (seg.size() <= p.suffix.size() || seg.substr(seg.size() - p.suffix.size()) != p.suffix) continue;
    params.emplace_back(p.name, std::string(seg.substr(0, seg.size() - p.suffix.size())));
    bool ok = find(*p.next, segs, i + 1, method, params, hit, anyLeaf);
    params.pop_back();
    if (ok) return true;
  }
  return false;
}

}  // namespace

struct Router::Tree {
  Node root;
  Handler notFound = [](Request&, Response& res) { res.writeHeader(404); };
  std::vector<Middleware> rootChain;
  bool routed = false;

  void dispatch(Request& req, Response& res) const {
    auto segs = split(req.path);
    std::vector<std::pair<std::string, std::string>> params;
    Match hit, anyLeaf;
    if (!segs.empty() && find(root, segs, 0, req.method, params, hit, anyLeaf)) {
      req.params = std::move(hit.params);
      for (auto& [m, h] : hit.node->methods)
        if (m == req.method) return h(req, res);
    }
    if (anyLeaf.node) {
      std::string allow;
      for (auto& [m, h] : anyLeaf.node->methods) allow.append(allow.empty() ? "" : ", ").append(m);
      res.headers.set("Allow", allow);
      res.writeHeader(405);
      return;
    }
    notFound(req, res);
  }
};

Router::Router() : Router(std::make_shared<Tree>(), "", {}, true) {}

Router::Router(std::shared_ptr<Tree> tree, std::string prefix, std::vector<Middleware> chain, bool root)
    : tree_(std::move(tree)), prefix_(std::move(prefix)), chain_(std::move(chain)), root_(root) {}

void Router::use(Middleware m) {
  if (root_) {
    if (tree_->routed) throw Error("root middleware added after the first route");
    tree_->rootChain.push_back(std::move(m));
  } else {
    chain_.push_back(std::move(m));
  }
}

void Router::handle(std::string_view method, std::string_view pattern, Handler h) {
  tree_->routed = true;
  std::string full = prefix_ + std::string(pattern);
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) h = (*it)(std::move(h));
  Node* n = &tree_->root;
  for (auto seg : split(full)) {
    auto open = seg.find('{');
    if (open == 0) {
      auto close = seg.find('}');
      if (close == std::string_view::npos) throw errorf("route {}: unclosed parameter", full);
      std::string name(seg.substr(1, close - 1)), suffix(seg.substr(close + 1));
      auto it = std::find_if(n->params.begin(), n->params.end(), [&](auto& p) { return p.name == name && p.suffix == suffix; });
      if (it == n->params.end()) {
        n->params.push_back({name, suffix, std::make_unique<Node>()});
        std::stable_sort(n->params.begin(), n->params.end(), [](auto& a, auto& b) { return a.suffix.size() > b.suffix.size(); });
        it = std::find_if(n->params.begin(), n->params.end(), [&](auto& p) { return p.name == name && p.suffix == suffix; });
      }
      n = it->next.get();
    } else {
      if (open != std::string_view::npos) throw errorf("route {}: a parameter must open its segment", full);
      auto& child = n->fixed[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  for (auto& [m, existing] : n->methods)
    if (m == method) throw errorf("route {} {} registered twice", method, full);
  n->methods.emplace_back(std::string(method), std::move(h));
  n->pattern = full;
}

Router Router::group() { return Router(tree_, prefix_, chain_, false); }

Router Router::mount(std::string_view prefix) { return Router(tree_, prefix_ + std::string(prefix), chain_, false); }

void Router::notFound(Handler h) { tree_->notFound = std::move(h); }

Handler Router::handler() const {
  auto tree = tree_;
  Handler h = [tree](Request& req, Response& res) { tree->dispatch(req, res); };
  for (auto it = tree->rootChain.rbegin(); it != tree->rootChain.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace sv::http
