// The owner's doctors' report over the last three months for 20 doctors, each with a weekly
// timetable of two sessions six days a week, over 60,000 outpatient visits (each with a paid
// consultation bill), 10,000 bookings, 5,000 follow-ups and some leave, on SQLite and on
// PostgreSQL bound to a clinic; the report is worked out with its JSON written, as the route
// answers. Beside it, the anchor: one statement reading every visit of the period with its times.
// Prints the median and the 95th percentile of each and the report's ratio to the anchor's.
//
// Usage: performance_bench [reports per case, default 10]. PostgreSQL runs only with the URLs of
// scripts/pg (bench/performance_run starts it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/reports/analytics.hpp"
#include "modules/reports/payouts.hpp"
#include "modules/reports/performance.hpp"
#include "day_clinic.hpp"

namespace {

using namespace sv;

constexpr int kVisits = 60'000;
constexpr int kDays = 91;
constexpr int kDoctors = 20;
constexpr int kPatients = 15'000;
constexpr int kPerDay = (kVisits + kDays - 1) / kDays;

service::Period threeMonths() { return service::ResolveDashboardPeriod("3months", "", "", systemClock.now()); }

void seed(store::DB& db, const Ctx& ctx) {
  const auto p = threeMonths();
  std::vector<std::int64_t> doctors;
  db.InTx(ctx, [&](store::Tx& tx) {
    for (int d = 0; d < kDoctors; ++d) {
      doctors.push_back(tx.InsertID(ctx,
                                    "INSERT INTO staff (name, role, pin_hash, speciality, session_limit) "
                                    "VALUES (?, 'doctor', '', ?, 40)",
                                    fmt::format("Dr Subramaniam {:02d}", d), d % 3 ? "General" : "ENT"));
      for (int weekday = 1; weekday <= 6; ++weekday) {
        tx.Exec(ctx, "INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends) VALUES (?, ?, '09:00', '13:00')",
                doctors.back(), weekday);
        tx.Exec(ctx, "INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends) VALUES (?, ?, '17:00', '20:00')",
                doctors.back(), weekday);
      }
      for (int l = 0; l < 6; ++l) {
        const auto day = localDay(p.from + std::chrono::hours(24 * (7 + 13 * l + d % 5)));
        tx.Exec(ctx, "INSERT INTO doctor_leave (doctor_id, from_day, to_day, part) VALUES (?, ?, ?, ?)", doctors.back(),
                day, day, l % 2 ? "morning" : "day");
      }
    }
    std::vector<std::int64_t> patients;
    for (int i = 0; i < kPatients; ++i)
      patients.push_back(tx.InsertID(ctx, "INSERT INTO patients (code, name) VALUES (?, ?)",
                                     fmt::format("P-{:06d}", i), fmt::format("Venkataraghavan Iyer {}", i)));
    for (int v = 0; v < kVisits; ++v) {
      const Time nine = p.from + std::chrono::hours(24 * (v / kPerDay) + 9);
      const auto arrived = nine + std::chrono::seconds(20 * (v % kPerDay));
      const auto doctor = doctors[v % kDoctors];
      const auto patient = patients[v % kPatients];
      const auto visit = tx.InsertID(ctx,
                                     "INSERT INTO visits (patient_id, token_date, doctor_id, arrived_at, called_at, "
                                     "status) VALUES (?, ?, ?, ?, ?, 'closed')",
                                     patient, localDay(nine), doctor, arrived,
                                     arrived + std::chrono::minutes(5 + v % 50));
      const auto bill = tx.InsertID(ctx,
                                    "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, "
                                    "total_paise, paid_at) VALUES (?, ?, ?, 'paid', 50000, 50000, ?)",
                                    fmt::format("IN-{:06d}", v), patient, visit, arrived);
      tx.Exec(ctx,
              "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, amount_paise) "
              "VALUES (?, 'Consultation', 'consultation', 50000, 50000)",
              bill);
      if (v % 12 == 0)
        tx.Exec(ctx, "INSERT INTO consultations (visit_id, doctor_id, review_on) VALUES (?, ?, ?)", visit, doctor,
                localDay(nine + std::chrono::hours(24 * 7)));
      if (v % 6 == 0)
        tx.Exec(ctx,
                "INSERT INTO appointments (patient_id, doctor_id, day, slot, token_no, status) VALUES (?, ?, ?, '', ?, ?)",
                patient, doctor, localDay(nine), v, v % 30 == 0 ? "no_show" : "arrived");
    }
  });
  const service::Payouts payouts(db);
  for (int d = 0; d < kDoctors; ++d) {
    auto terms = service::defaultRule(doctors[d], localDay(p.from - std::chrono::hours(24 * 30)));
    terms.salaried = d % 4 == 0;
    payouts.SaveRule(ctx, doctors[d], doctors[d], terms);
  }
}

void run(const char* name, store::DB& db, int n, const bench::Bind& bind) {
  realtime::Hub hub{Logger{}};
  service::Billing billing(db, hub);
  service::Reception reception(db, hub, billing);
  service::Appointments appointments(db, hub, reception);
  const service::Payouts payouts(db);
  const service::Analytics analytics(db);
  const service::Performance performance(db, appointments, payouts, analytics);
  const auto p = threeMonths();
  const auto [from, to] = std::pair{localDay(p.from), localDay(p.to)};
  std::vector<double> anchor, report;
  std::size_t bytes = 0, doctors = 0;
  // The anchor and the report in turn, in the same minute, so the machine's load does the same to both.
  for (int i = 0; i < n; ++i) {
    bench::timeOne(bind, [&](const Ctx& ctx) {
      std::size_t rows = 0;
      for (auto r = db.Query(ctx,
                             "SELECT doctor_id, token_date, patient_id, arrived_at, called_at FROM visits "
                             "WHERE token_date >= ? AND token_date < ? AND status <> 'cancelled'",
                             from, to);
           r.next();)
        ++rows;
      return rows;
    }, anchor);
    bytes = bench::timeOne(bind, [&](const Ctx& ctx) {
      const auto r = performance.Doctors(ctx, 0, p);
      doctors = r.doctors.size();
      return json::encode(r).size();
    }, report);
  }
  const auto a = bench::percentiles(anchor, 0), r = bench::percentiles(report, bytes);
  std::printf("%-9s %-8s %10.1f %10.1f %7s %7s %10s\n", name, "anchor", a.p50, a.p95, "1.00", "1.00", "-");
  std::printf("%-9s %-8s %10.1f %10.1f %7.2f %7.2f %10zu  doctors: %zu\n", name, "report", r.p50, r.p95,
              r.p50 / a.p50, r.p95 / a.p95, r.bytes, doctors);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  std::printf("%-9s %-8s %10s %10s %7s %7s %10s\n", "database", "read", "p50 ms", "p95 ms", "x p50", "x p95", "json");
  bench::onBothDatabases(
      "performance", "bench/performance_run", [&](store::DB& db, const Ctx& ctx) { seed(db, ctx); },
      [&](const char* database, store::DB& db, const bench::Bind& bind) { run(database, db, n, bind); });
}
