// Routing over the whole route table: matches per second for a mix of paths like a clinic's day
// (queues, patients, bills and prints far more often than settings, plus the web client's files
// and a few unknown addresses), beside a plain hash lookup of the same method-and-path texts.
// The hash lookup knows no parameters, so it is the floor of any router, not a rival.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/router.hpp"
#include "http/routes.hpp"

namespace {

using namespace sv::http;

std::string concrete(std::string_view pattern, int n) {
  std::string out;
  while (!pattern.empty()) {
    auto open = pattern.find('{');
    out.append(pattern.substr(0, open));
    if (open == std::string_view::npos) break;
    auto close = pattern.find('}', open);
    auto name = pattern.substr(open + 1, close - open - 1);
    if (name == "month")
      out += "2026-05";
    else if (name == "date")
      out += "2026-05-04";
    else if (name == "kind" || name == "key")
      out += "lab";
    else
      out += std::to_string(1000 + n);
    pattern.remove_prefix(close + 1);
  }
  return out;
}

struct Target {
  std::string method, path;
};

// Every route once; the busy ones of the day many times over; and what is not a route.
std::vector<Target> dayMix() {
  static const std::unordered_map<std::string_view, int> busy = {
      {"/api/ws", 20},
      {"/api/queue/today", 40},
      {"/api/patients/{id}", 40},
      {"/api/patients/by-phone", 30},
      {"/api/visits/{id}", 40},
      {"/api/lab/queue", 30},
      {"/api/nurse/queue", 20},
      {"/api/doctor/desk", 30},
      {"/api/visits/{id}/consultation", 20},
      {"/api/billing/invoices/{id}", 30},
      {"/api/billing/invoices/{id}/pay", 20},
      {"/api/print/invoice/{id}.pdf", 20},
      {"/api/print/token/{id}.pdf", 20},
      {"/api/ward/stays/{id}/medicines", 15},
      {"/api/ward/stays/{id}/chart", 15},
      {"/api/auth/me", 10},
      {"/api/health", 10},
      {"/api/branding", 5},
  };
  std::vector<Target> mix;
  int n = 0;
  for (auto& s : routeSections())
    for (auto& r : s.routes) {
      int times = 1;
      if (auto it = busy.find(r.path); it != busy.end()) times = it->second;
      for (int i = 0; i < times; ++i) mix.push_back({std::string(r.method), concrete(r.path, n++)});
    }
  for (int i = 0; i < 40; ++i) mix.push_back({"GET", "/assets/index-" + std::to_string(i) + ".js"});
  for (int i = 0; i < 10; ++i) mix.push_back({"GET", "/api/no-such/" + std::to_string(i)});
  std::mt19937 rng(9);
  std::shuffle(mix.begin(), mix.end(), rng);
  return mix;
}

void Routing_Ours(benchmark::State& state) {
  Router router;
  int hits = 0;
  Handler count = [&hits](Request&, Response&) { ++hits; };
  for (auto& s : routeSections())
    for (auto& r : s.routes) router.handle(r.method, r.path, count);
  router.notFound(count);
  auto h = router.handler();

  std::vector<Request> reqs;
  for (auto& t : dayMix()) {
    Request req;
    req.method = t.method;
    req.target = t.path;
    req.parseTarget();
    reqs.push_back(std::move(req));
  }
  Response res;
  size_t i = 0;
  for (auto _ : state) {
    h(reqs[i], res);
    if (++i == reqs.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["paths"] = double(reqs.size());
}
BENCHMARK(Routing_Ours);

void Routing_HashLookup(benchmark::State& state) {
  int hits = 0;
  Handler count = [&hits](Request&, Response&) { ++hits; };
  auto mix = dayMix();
  std::unordered_map<std::string, Handler> table;
  std::vector<std::string> keys;
  for (auto& t : mix) {
    keys.push_back(t.method + " " + t.path);
    table.emplace(keys.back(), count);
  }
  Request req;
  Response res;
  size_t i = 0;
  for (auto _ : state) {
    auto it = table.find(keys[i]);
    if (it != table.end()) it->second(req, res);
    if (++i == keys.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["paths"] = double(keys.size());
}
BENCHMARK(Routing_HashLookup);

}  // namespace

BENCHMARK_MAIN();
