// One sweep of the ward's alerts over 300 bedded stays beside one over 30 (the anchor), on SQLite
// and on PostgreSQL (each sweep bound to its clinic, as the alert loop binds it), the two wards
// swept in turn. Each stay has a day of vitals (a set every four hours, the last at 10:00 and
// calm) and four scheduled orders at 08:00, 10:00, 14:00 and 20:00 with yesterday's doses marked;
// the clock stands at 10:20, so every order has a late and a due dose. The first sweep raises
// those alerts (on PostgreSQL the tables are then analysed, as autovacuum would soon after); the
// measured ones find everything in place and must write nothing: a measured sweep that publishes
// (it changed something) ends the run with an error.
// Prints the median and the 95th percentile of each, and the large ward's as a ratio of the
// anchor's. Usage: alert_sweep_bench [sweeps of each ward, default 30]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "core/time.hpp"
#include "modules/inpatient/alerts.hpp"
#include "modules/inpatient/chart.hpp"
#include "modules/inpatient/medchart.hpp"
#include "pg_database.hpp"
#include "realtime/hub.hpp"
#include "service_fixture.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"

namespace sv::bench {
namespace {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(Time t) : t_(t) {}
  Time now() const override { return t_; }

 private:
  Time t_;
};

// 10:20 today in the clinic's zone, and times of the day before and of today.
Time at(int dayOffset, int hour, int minute) {
  return addDate(midnight(systemClock.now()), 0, 0, dayOffset) + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

class Publications final : public realtime::Outlet {
 public:
  void Published(const realtime::Event&, const realtime::Message&) noexcept override { ++count; }
  std::atomic<int> count{0};
};

// One ward of `stays` stays on its own handle (or its own clinic), with the services a sweep runs.
struct Ward {
  Ward(std::unique_ptr<store::DB> handle, std::int64_t clinicId, std::int64_t staffId, int stays)
      : db(std::move(handle)), clinic(clinicId) {
    hub.RelayTo(published);
    auto [ctx, release] = bind();
    seed(ctx, staffId, stays);
    release();
    medCharts = std::make_unique<service::MedCharts>(*db, &hub, clock);
    charts = std::make_unique<service::Charts>(*db, &hub, Logger([](std::string_view) {}), clock);
    alerts = std::make_unique<service::Alerts>(*db, &hub, *charts, *medCharts, Logger([](std::string_view) {}),
                                               clock);
  }
  std::pair<Ctx, std::function<void()>> bind() const {
    if (clinic) return db->Bind(Ctx(), clinic);
    return {Ctx(), [] {}};
  }
  void seed(const Ctx& ctx, std::int64_t staff, int stays) {
    db->InTx(ctx, [&](store::Tx& t) {
      store::On tx(*db, t);
      const auto ward = tx.InsertID(ctx, "INSERT INTO wards (name) VALUES ('General')");
      for (int i = 0; i < stays; ++i) {
        const auto n = std::to_string(i);
        const auto bed = tx.InsertID(ctx, "INSERT INTO beds (ward_id, label) VALUES (?, ?)", ward, "B" + n);
        const auto patient =
            tx.InsertID(ctx, "INSERT INTO patients (code, name, sex) VALUES (?, ?, 'male')", "P-" + n, "Patient " + n);
        const auto visit = tx.InsertID(ctx, "INSERT INTO visits (patient_id, token_date, kind) VALUES (?, ?, 'ip')",
                                       patient, localDay(at(-1, 6, 0)));
        const auto stay = tx.InsertID(
            ctx,
            "INSERT INTO admissions (visit_id, number, patient_id, bed_id, consultant_id, from_kind, attendant_name, "
            "attendant_phone, admitted_by, admitted_at) VALUES (?, ?, ?, ?, ?, 'direct', 'Sita', '9800000000', ?, ?)",
            visit, "IP-" + n, patient, bed, staff, staff, at(-1, 6, 0));
        for (int h = 14; h <= 34; h += 4)
          tx.Exec(ctx,
                  "INSERT INTO vitals (visit_id, recorded_at, resp_rate, spo2, on_oxygen, bp_systolic, pulse, avpu, "
                  "temp_f, recorded_by) VALUES (?, ?, 16, 97, 0, 120, 70, 'A', 98.6, ?)",
                  visit, at(-1, h, 0), staff);
        for (int k = 1; k <= 4; ++k) {
          const auto order = tx.InsertID(
              ctx,
              "INSERT INTO med_orders (admission_id, drug, dose, route, kind, times, starts_at, ordered_by) "
              "VALUES (?, ?, '1 g', 'iv', 'scheduled', '08:00,10:00,14:00,20:00', ?, ?)",
              stay, "Inj. Medicine " + std::to_string(k), at(-1, 6, 0), staff);
          for (int h : {8, 10, 14, 20})
            tx.Exec(ctx, "INSERT INTO med_doses (order_id, due_at, status, at, given_by) VALUES (?, ?, 'given', ?, ?)",
                    order, at(-1, h, 0), at(-1, h, 0), staff);
        }
      }
    });
  }
  // Milliseconds of one bound sweep.
  double sweep() const {
    auto [ctx, release] = bind();
    const auto start = std::chrono::steady_clock::now();
    alerts->Sweep(ctx);
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    release();
    return ms;
  }

  std::unique_ptr<store::DB> db;
  std::int64_t clinic = 0;
  FixedClock clock{at(0, 10, 20)};
  std::shared_ptr<Publications> published = std::make_shared<Publications>();
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<service::MedCharts> medCharts;
  std::unique_ptr<service::Charts> charts;
  std::unique_ptr<service::Alerts> alerts;
};

struct Cut {
  double p50, p95;
};
Cut cut(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// The two wards swept in turn, after `afterRaise` (when given) has run on the raised alerts; false
// when a measured sweep wrote anything.
bool run(const char* name, Ward& small, Ward& large, int n, std::function<void()> afterRaise = {}) {
  for (Ward* w : {&small, &large}) w->sweep();  // raises every alert
  if (afterRaise) afterRaise();
  std::int64_t raised = 0;
  {
    auto [ctx, release] = large.bind();
    large.db->QueryRow(ctx, "SELECT COUNT(*) FROM ward_alerts WHERE cleared_at IS NULL").scan(raised);
    release();
  }
  const int before = small.published->count + large.published->count;
  std::vector<double> a, b;
  for (int i = 0; i < n; ++i) {
    a.push_back(small.sweep());
    b.push_back(large.sweep());
  }
  const bool quiet = small.published->count + large.published->count == before;
  const auto x = cut(a), y = cut(b);
  std::printf("%-9s %-10s %9.2f %9.2f %7s %7s %8s\n", name, "30 stays", x.p50, x.p95, "1.00", "1.00", "");
  std::printf("%-9s %-10s %9.2f %9.2f %7.2f %7.2f %8lld\n", name, "300 stays", y.p50, y.p95, y.p50 / x.p50,
              y.p95 / x.p95, static_cast<long long>(raised));
  std::printf("%-9s the measured sweeps %s\n", name, quiet ? "wrote nothing" : "WROTE SOMETHING");
  return quiet;
}

}  // namespace
}  // namespace sv::bench

int main(int argc, char** argv) {
  using namespace sv;
  using namespace sv::bench;
  const int n = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  std::printf("%-9s %-10s %9s %9s %7s %7s %8s\n", "database", "ward", "p50 ms", "p95 ms", "x p50", "x p95", "alerts");
  bool quiet = true;
  {
    TempFolder small("sv-sweep-30-"), large("sv-sweep-300-");
    auto open = [](const TempFolder& f) {
      auto db = store::sqlite::Open(Ctx(), (f.path / "bench.db").string());
      store::sqlite::Migrate(Ctx(), *db);
      const auto staff = db->InsertID(Ctx(), "INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Rao', 'doctor', '')");
      return std::pair{std::move(db), staff};
    };
    auto [a, sa] = open(small);
    auto [b, sb] = open(large);
    Ward w30(std::move(a), 0, sa, 30), w300(std::move(b), 0, sb, 300);
    quiet = run("SQLite", w30, w300, n) && quiet;
  }
  if (havePostgres()) {
    PgDatabase pg("sv_bench_sweep_");
    auto clinicOf = [&](const char* name, const char* email) {
      auto db = pg.app();
      const auto [clinic, staff] = store::Register(Ctx(), *db, name, "Dr Rao", email, "");
      return std::tuple{std::move(db), clinic, staff};
    };
    auto [a, ca, sa] = clinicOf("Small Clinic", "small@example.in");
    auto [b, cb, sb] = clinicOf("Large Clinic", "large@example.in");
    Ward w30(std::move(a), ca, sa, 30), w300(std::move(b), cb, sb, 300);
    // Statistics as autovacuum leaves them within its minute of the first sweep's inserts: a plan a
    // connection made while ward_alerts was empty scans the table for each key until then.
    quiet = run("Postgres", w30, w300, n, [&] { pg.migration()->Exec(Ctx(), "ANALYZE"); }) && quiet;
  }
  return quiet ? 0 : 1;
}
