// ASTM result messages of 14 values filed from 8 analysers at once, each on a listen link of its
// own over loopback TCP: the E1381 conversation, the reading, the keeping of the message, and each
// result filed in one transaction (its run, values and match to the received sample with its 14
// open orders), on SQLite and on PostgreSQL with each message bound to the clinic. The anchor is
// the same rows written by plain statements, one transaction per message, from 8 threads.
//
// A link hands a transmission over once its EOT is in and ACKs the next ENQ only once that message
// is filed, so each iteration is one message filed (the last is waited for outside the timing).
// PostgreSQL runs only with the URLs of scripts/pg (bench/analyser_intake_run starts it).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analyser/links.hpp"
#include "analyser/message.hpp"
#include "core/ctx.hpp"
#include "core/log.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/billing/billing.hpp"
#include "modules/lab/lab_qc.hpp"
#include "modules/outpatient/clinical.hpp"
#include "realtime/hub.hpp"
#include "service_fixture.hpp"
#include "store/db.hpp"

namespace {

using namespace sv;

constexpr int kLinks = 8;
constexpr int kValues = 14;

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// The framed records of one result message for the sample.
std::vector<std::string> transmission(int sample) {
  std::vector<std::string> records{"H|\\^&|||Haem-1", "P|1", fmt::format("O|1|S-{}||^^^T00|R||||||N", sample)};
  for (int v = 0; v < kValues; ++v) records.push_back(fmt::format("R|{}|^^^T{:02d}|{}.5|g/dL|1-20|N", v + 1, v, v));
  records.push_back("L|1|N");
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < records.size(); ++i)
    for (auto& f : analyser::FrameASTM(static_cast<int>(i + 1), records[i])) frames.push_back(std::move(f));
  return frames;
}

struct Machine {
  int fd = -1;
  std::vector<std::string> frames;
  bool byte(char want) {
    char c = 0;
    return ::recv(fd, &c, 1, 0) == 1 && c == want;
  }
  bool put(std::string_view s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  bool send() {
    if (!put(std::string(1, analyser::ENQ)) || !byte(analyser::ACK)) return false;
    for (const auto& f : frames)
      if (!put(f) || !byte(analyser::ACK)) return false;
    return put(std::string(1, analyser::EOT));
  }
  // The ACK of an ENQ comes once the message before it is filed.
  bool settled() { return put(std::string(1, analyser::ENQ)) && byte(analyser::ACK) && put(std::string(1, analyser::EOT)); }
};

struct Bench {
  std::unique_ptr<store::DB> db;
  SystemClock clock;
  Logger quiet{[](std::string_view) {}};
  realtime::Hub hub{quiet};
  std::unique_ptr<service::Billing> billing;
  std::unique_ptr<service::Clinical> clinical;
  std::unique_ptr<service::LabQC> qc;
  std::unique_ptr<analyser::Listeners> links;
  std::unique_ptr<service::Analysers> analysers;
  std::int64_t clinic = 0, staff = 0;
  std::vector<int> ports;
  std::vector<std::int64_t> ids;
  Machine machines[kLinks];

  ~Bench() {
    for (auto& m : machines)
      if (m.fd >= 0) ::close(m.fd);
    analysers.reset();
  }

  void seed(const Ctx& ctx) {
    billing = std::make_unique<service::Billing>(*db, hub);
    clinical = std::make_unique<service::Clinical>(*db, hub, *billing);
    qc = std::make_unique<service::LabQC>(*db, hub, clock);
    links = std::make_unique<analyser::Listeners>(quiet, clock, [](std::string_view) { return true; });
    analysers = std::make_unique<service::Analysers>(*db, hub, *clinical, *qc, clock, false, links.get());
    analysers->WithLogger(quiet);
    std::vector<std::int64_t> items;
    for (int v = 0; v < kValues; ++v)
      items.push_back(db->InsertID(ctx, "INSERT INTO rate_items (code, name, category, routes_to) VALUES (?, ?, 'lab', 'lab')",
                                   fmt::format("B-{:02d}", v), fmt::format("Test {}", v)));
    const auto patient = db->InsertID(ctx, "INSERT INTO patients (code, name, phone) VALUES ('P-1', 'Ravi', '9800000000')");
    const auto visit = db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-03-10')", patient);
    for (int l = 0; l < kLinks; ++l) {
      service::Analyser a{.name = fmt::format("Haem {}", l), .protocol = "astm", .port = freePort(), .active = true};
      for (int v = 0; v < kValues; ++v) a.codes.push_back({.code = fmt::format("T{:02d}", v), .rateItemId = items[v]});
      auto saved = analysers->Save(ctx, a);
      if (!saved.listening) throw Error("the bench's listen link did not start: " + std::string(saved.error));
      ids.push_back(saved.id);
      ports.push_back(static_cast<int>(saved.port));
      const auto sample = db->InsertID(
          ctx, "INSERT INTO lab_samples (number, visit_id, patient_id, status) VALUES (?, ?, ?, 'received')",
          fmt::format("S-{}", l), visit, patient);
      for (auto item : items)
        db->Exec(ctx,
                 "INSERT INTO orders (visit_id, rate_item_id, kind, description, status, released_at, sample_id) "
                 "VALUES (?, ?, 'lab', 'Test', 'in_queue', CURRENT_TIMESTAMP, ?)",
                 visit, item, sample);
      machines[l].frames = transmission(l);
      machines[l].fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<std::uint16_t>(ports.back()));
      if (::connect(machines[l].fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw Error("connect");
      // A machine's EOT and its next ENQ go out at once, as a real analyser's do.
      int on = 1;
      ::setsockopt(machines[l].fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
  }

  void link(benchmark::State& s, const Ctx& ctx) {
    auto& m = machines[s.thread_index()];
    for (auto _ : s)
      if (!m.send()) s.SkipWithError("the link stopped the conversation");
    // Past the timed loop: the last message is waited for so that the next run starts clean.
    if (!m.settled()) s.SkipWithError("the last message was not filed");
    std::int64_t unmatched = 0;
    db->QueryRow(ctx, "SELECT COUNT(*) FROM analyser_runs WHERE analyser_id = ? AND status <> 'to_verify'",
                 ids[s.thread_index()])
        .scan(unmatched);
    if (unmatched != 0) s.SkipWithError("a run was left unmatched");
  }

  void plain(benchmark::State& s, const Ctx& ctx) {
    const auto analyser = ids[s.thread_index()];
    const auto number = fmt::format("S-{}", s.thread_index());
    for (auto _ : s) {
      db->InTx(ctx, [&](store::Tx& tx) {
        const auto run = tx.InsertID(ctx, "INSERT INTO analyser_runs (analyser_id, sample_number, raw) VALUES (?, ?, ?)",
                                     analyser, number, "H|\\^&");
        for (int v = 0; v < kValues; ++v)
          tx.Exec(ctx,
                  "INSERT INTO analyser_values (run_id, code, value_num, value_text, unit, ref_low, ref_high, sort_order) "
                  "VALUES (?, ?, ?, ?, 'g/dL', 1, 20, ?)",
                  run, fmt::format("T{:02d}", v), v + 0.5, fmt::format("{}.5", v), v);
        tx.Exec(ctx, "UPDATE analyser_runs SET status = 'to_verify' WHERE id = ?", run);
      });
    }
  }
};

Bench& sqlite() {
  static bench::OnSQLite<Bench> b("sv-bench-intake-");
  return b;
}

Bench& postgres() {
  static bench::OnPostgres<Bench> b("sv_bench_intake_");
  return b;
}

using Step = void (Bench::*)(benchmark::State&, const Ctx&);

template <Bench& (*on)(), Step step, bool bind>
void run(benchmark::State& s) {
  auto& b = on();
  if constexpr (bind) {
    auto [ctx, release] = b.db->Bind(Ctx(), b.clinic);
    (b.*step)(s, ctx);
    release();
  } else {
    (b.*step)(s, Ctx());
  }
  s.SetItemsProcessed(s.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sqlite();
  benchmark::RegisterBenchmark("BM_Links_SQLite", run<sqlite, &Bench::link, false>)->Threads(kLinks)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Plain_SQLite", run<sqlite, &Bench::plain, false>)->Threads(kLinks)->UseRealTime();
  if (bench::havePostgres()) {
    postgres();
    benchmark::RegisterBenchmark("BM_Links_Postgres", run<postgres, &Bench::link, true>)
        ->Threads(kLinks)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Plain_Postgres", run<postgres, &Bench::plain, true>)
        ->Threads(kLinks)
        ->UseRealTime();
  } else {
    std::fprintf(stderr, "PostgreSQL left out: run bench/analyser_intake_run, which starts it\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
