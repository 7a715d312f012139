// The patient directory (GET /api/patients) searched by name, phone, code and today's token over
// 100,000 patients, and the record page (GET /api/patients/{id}) of a patient with 500 visits,
// each read and written as JSON as the route answers it, on SQLite and on PostgreSQL bound to a
// clinic. Prints the median, the 95th and the 99th percentile of each read.
//
// Usage: reads_bench [reads per case, default 200]. PostgreSQL runs only with the URLs of
// scripts/pg (bench/reads_run starts it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/records/reads.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"
#include "pg_database.hpp"

namespace {

using namespace sv;
using sv::store::DB;

constexpr int kPatients = 100'000;
// Token t goes to patient number t * 300, so the last one needs patient 90,000: kTokens * 300 must
// not pass kPatients, or the INSERT ... SELECT finds no patient and silently adds no visit.
constexpr int kTokens = 300;  // today's visits
constexpr int kVisits = 500;  // of the patient whose record page is read

struct Clinic {
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<DB> db;
  std::unique_ptr<service::Billing> billing;
  std::unique_ptr<service::Reads> reads;
  std::int64_t heavy = 0;  // the patient with 500 visits

  // `patients` fills the register in one statement of the database's own SQL; the rest is
  // written once for both.
  void setUp(const Ctx& ctx, const std::string& patients) {
    // Must give the patients the codes P-000001 up to kPatients, because the tokens and the heavy
    // patient below are found by code.
    db->Exec(ctx, patients);
    const std::string today = localDay(SystemClock().now());
    db->InTx(ctx, [&](store::Tx& tx) {
      auto doctor = tx.InsertID(ctx, "INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Rao', 'doctor', '')");
      // The visits take today's date, as the directory is searched for today's token. T-150, the
      // one run() looks for, belongs to P-045000.
      for (int t = 1; t <= kTokens; ++t)
        tx.Exec(ctx,
                "INSERT INTO visits (patient_id, token, token_date, doctor_id, status) "
                "SELECT id, ?, ?, ?, 'waiting' FROM patients WHERE code = ?",
                fmt::format("T-{:03d}", t), today, doctor, fmt::format("P-{:06d}", t * 300));
      // 50,000 is not a multiple of 300, so this patient holds no token today and has exactly the
      // kVisits visits written below.
      tx.QueryRow(ctx, "SELECT id FROM patients WHERE code = 'P-050000'").scan(heavy);
      for (int v = 0; v < kVisits; ++v) {
        // One visit a day going backwards: v = 0 is yesterday and v = 499 is 500 days ago.
        const auto day = localDay(SystemClock().now() - std::chrono::hours(24 * (v + 1)));
        auto visit = tx.InsertID(
            ctx, "INSERT INTO visits (patient_id, token_date, doctor_id, status) VALUES (?, ?, ?, 'closed')", heavy,
            day, doctor);
        tx.Exec(ctx, "INSERT INTO consultations (visit_id, doctor_id, diagnosis) VALUES (?, ?, ?)", visit, doctor,
                fmt::format("Problem {}", v % 30));
        // Neighbouring visits share a drug: the first has Drug 0 and Drug 1, the second Drug 1 and
        // Drug 2. The 1,000 prescriptions thus repeat 40 names.
        for (int d = 0; d < 2; ++d)
          tx.Exec(ctx,
                  "INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, prescribed_by, sort_order) "
                  "VALUES (?, ?, '1 tab', 'twice a day', 5, ?, ?)",
                  visit, fmt::format("Drug {}", (v + d) % 40), doctor, d);
        auto bill = tx.InsertID(ctx,
                                "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, "
                                "total_paise, paid_at) VALUES (?, ?, ?, 'paid', 30000, 30000, '2026-01-01 10:00:00')",
                                fmt::format("IN-{:06d}", v), heavy, visit);
        // The line carries the bill's whole 30,000 paise, so the totals agree. Its id goes into
        // the order, the order's into the result and the result's into the two values, which fixes
        // the sequence of these inserts.
        auto line = tx.InsertID(ctx,
                                "INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, "
                                "amount_paise) VALUES (?, 'Haemogram', 'lab', 1, 30000, 30000)",
                                bill);
        auto order = tx.InsertID(ctx,
                                 "INSERT INTO orders (visit_id, invoice_item_id, kind, description, status, "
                                 "released_at, completed_at) VALUES (?, ?, 'lab', 'Haemogram', 'completed', "
                                 "'2026-01-01 10:00:00', '2026-01-01 11:00:00')",
                                 visit, line);
        auto result = tx.InsertID(ctx, "INSERT INTO lab_results (order_id, number) VALUES (?, ?)", order,
                                  fmt::format("LB-{:06d}", v));
        for (int a = 0; a < 2; ++a)
          tx.Exec(ctx,
                  "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, sort_order) VALUES (?, ?, ?, ?)",
                  result, a ? "WBC" : "Hb", 10.0 + v % 5, a);
      }
    });
    // Reads takes the billing service, so billing comes first. Neither exists before setUp() has
    // filled the database.
    billing = std::make_unique<service::Billing>(*db, hub);
    reads = std::make_unique<service::Reads>(*db, *billing);
  }
};

// Writes the value as the route would and gives back the length of the text, which the record page
// reports in place of a row count.
template <typename T>
std::size_t asJSON(const T& v) {
  std::string body;
  json::Writer w(body);
  json::write(w, v);
  return body.size();
}

// `rows` is whatever the timed read returned last: patients found for the directory, bytes of JSON
// for the record page.
struct Figures {
  double p50 = 0, p95 = 0, p99 = 0;
  std::size_t rows = 0;
};

// `n` reads, each on a context `bind` gives and gives back.
Figures timed(int n, const std::function<std::pair<Ctx, std::function<void()>>()>& bind,
              const std::function<std::size_t(const Ctx&)>& read) {
  std::vector<double> ms;
  Figures f;
  // The clock starts after the bind and stops before the release, so neither is in the figures.
  // The read's own work, JSON included, is.
  for (int i = 0; i < n; ++i) {
    auto [ctx, release] = bind();
    const auto start = std::chrono::steady_clock::now();
    f.rows = read(ctx);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    release();
  }
  // The percentiles are places in the sorted times: 200 reads take the indexes 100, 190 and 198.
  // There must be at least one read, which main() sees to, or there would be nothing to index.
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

void run(const char* name, Clinic& c, int n, const std::function<std::pair<Ctx, std::function<void()>>()>& bind) {
  struct Case {
    const char* what;
    std::string q;
  };
  // The anchor: one patient read by id on the same handle, to which the machine's load does
  // the same.
  auto anchor = timed(n, bind, [&](const Ctx& ctx) {
    std::string patient;
    c.db->QueryRow(ctx, "SELECT name FROM patients WHERE id = ?", c.heavy).scan(patient);
    return std::size_t(1);
  });
  std::printf("%-10s %-28s %8.2f %8.2f %8.2f %6zu\n", name, "anchor: a patient by id", anchor.p50, anchor.p95,
              anchor.p99, anchor.rows);
  // The data decides how much each search can match. "patient 4242" begins eleven names, 4242 and
  // 42420 to 42429; "98000424" begins the phones of the hundred patients 42400 to 42499; the code
  // and the token each belong to one patient. The letters are in lower case although the stored
  // ones are capitals.
  const Case cases[] = {{"name", "patient 4242"}, {"phone", "98000424"}, {"code", "p-004242"}, {"token", "t-150"}};
  for (const auto& k : cases) {
    auto f = timed(n, bind, [&](const Ctx& ctx) {
      auto page = c.reads->Directory(ctx, k.q, "", 1, 50, std::nullopt);
      // The length is dropped, but writing the JSON belongs to the timed read; the row column gets
      // the patients on the page.
      asJSON(page);
      return page.patients.size();
    });
    std::printf("%-10s %-28s %8.2f %8.2f %8.2f %6zu\n", name, ("directory by " + std::string(k.what)).c_str(), f.p50,
                f.p95, f.p99, f.rows);
  }
  auto f = timed(n, bind, [&](const Ctx& ctx) { return asJSON(c.reads->Patient(ctx, c.heavy)); });
  // Here the last column is the size of the JSON in thousands of bytes, rounded down: 345,678
  // bytes print as 345k.
  std::printf("%-10s %-28s %8.2f %8.2f %8.2f %6s\n", name, "record page of 500 visits", f.p50, f.p95, f.p99,
              fmt::format("{}k", f.rows / 1000).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max lifts that to 1, so timed() never gets an
  // empty run.
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::printf("%-10s %-28s %8s %8s %8s %6s\n", "database", "read", "p50 ms", "p95 ms", "p99 ms", "rows");
  {
    // The process id in the name keeps two runs at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("sv-bench-reads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Clinic c;
    c.db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *c.db);
    // The recursion adds 1 while i is below the limit, so the last row made is 100,000 itself.
    c.setUp(Ctx(), fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                               "INSERT INTO patients (code, name, phone) SELECT printf('P-%06d', i), 'Patient ' || i, "
                               "printf('98%08d', i) FROM n",
                               kPatients));
    // SQLite has no clinic to bind to: an empty context and a release that does nothing fit the
    // same timed().
    run("SQLite", c, n, [] { return std::pair<Ctx, std::function<void()>>(Ctx(), [] {}); });
    // The reads go before the database they were built on, and the database is closed before its
    // directory is removed.
    c.reads.reset();
    c.db.reset();
    std::filesystem::remove_all(dir);
  }
  // Going without PostgreSQL is no failure: the SQLite figures are already printed, so the exit
  // code is 0.
  if (!bench::havePostgres()) {
    std::fprintf(stderr, "PostgreSQL left out: run bench/reads_run, which starts it\n");
    return 0;
  }
  bench::PgDatabase database("sv_bench_reads_");
  Clinic c;
  c.db = database.app();
  std::int64_t clinic = 0;
  std::tie(clinic, std::ignore) = store::Register(Ctx(), *c.db, "Bench Clinic", "Desk", "desk@example.in", "");
  {
    // The rows are written under the clinic that run() later binds to for every read.
    auto [ctx, release] = c.db->Bind(Ctx(), clinic);
    c.setUp(ctx, fmt::format("INSERT INTO patients (code, name, phone) SELECT 'P-' || lpad(i::text, 6, '0'), "
                             "'Patient ' || i, '98' || lpad(i::text, 8, '0') FROM generate_series(1, {}) i",
                             kPatients));
    release();
  }
  // The statistics autovacuum would gather; without them the planner takes the tables for empty.
  database.migration()->Exec(Ctx(), "ANALYZE");
  run("Postgres", c, n, [&] { return c.db->Bind(Ctx(), clinic); });
  c.reads.reset();
  c.db.reset();
}
