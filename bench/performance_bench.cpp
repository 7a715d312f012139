// The owner's doctors' report over the last three months for 20 doctors, each with a weekly
// timetable of two sessions six days a week, over 60,000 outpatient visits (each with a paid
// consultation bill), 10,000 bookings, 5,000 follow-ups and some leave, on SQLite and on
// PostgreSQL bound to a clinic; the report is worked out with its JSON written, as the route
// answers. Beside it, the anchor: one statement reading every visit of the period with its times.
// And the services report over the last 30 days of those visits, with 20,000 lab orders and
// radiology studies (2,000 of them the pieces of 500 health-check packages), a sample and an
// analyser run for each lab order, 200 panic calls, a payment for every bill and a year of 30
// companies' account months; its anchor reads the month's finished orders and studies.
// Prints the median and the 95th percentile of each and each report's ratio to its anchor's.
//
// Usage: performance_bench [reports per case, default 10]. PostgreSQL runs only with the URLs of
// scripts/pg (bench/performance_run starts it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/reports/analytics.hpp"
#include "modules/reports/payouts.hpp"
#include "modules/reports/performance.hpp"
#include "day_clinic.hpp"

namespace {

using namespace sv;

// The sizes below fix the amount of data, and the modulo patterns in the two seeding functions
// lean on them: another number of doctors or patients also changes who gets follow-ups, bookings
// and returning patients.
constexpr int kVisits = 60'000;
constexpr int kDays = 91;
constexpr int kDoctors = 20;
constexpr int kPatients = 15'000;
// Rounded up, so that the visits fit into kDays days: 60,090 / 91 gives 660 a day, which fills
// days 0 to 89 and leaves 600 visits for day 90. Rounding down could push the remainder into a day
// past the last.
constexpr int kPerDay = (kVisits + kDays - 1) / kDays;
constexpr int kServiceItems = 20'000;
constexpr int kPackageLines = 500;  // the first 2,000 items: three lab orders and a study each
constexpr int kPayers = 30;

// Both the seeding and the timed reads ask here for the period, so that the rows lie where the
// report looks. It is worked out from the clock at each call.
service::Period threeMonths() { return service::ResolveDashboardPeriod("3months", "", "", systemClock.now()); }
service::Period lastMonth() { return service::ResolveDashboardPeriod("30days", "", "", systemClock.now()); }

// Fills staff, patients and visits in one transaction, each step using the ids the one before it
// collected. Everything is derived from the loop counters, so both databases get the same pattern
// of rows.
void seed(store::DB& db, const Ctx& ctx) {
  const auto p = threeMonths();
  // Declared outside the transaction because the payout rules after it need the same ids.
  std::vector<std::int64_t> doctors;
  db.InTx(ctx, [&](store::Tx& tx) {
    for (int d = 0; d < kDoctors; ++d) {
      doctors.push_back(tx.InsertID(ctx,
                                    "INSERT INTO staff (name, role, pin_hash, speciality, session_limit) "
                                    "VALUES (?, 'doctor', '', ?, 40)",
                                    fmt::format("Dr Subramaniam {:02d}", d), d % 3 ? "General" : "ENT"));
      // The seventh day of the week gets no sessions, while the visits below run through every
      // day, so some of them fall on days without a timetable.
      for (int weekday = 1; weekday <= 6; ++weekday) {
        tx.Exec(ctx, "INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends) VALUES (?, ?, '09:00', '13:00')",
                doctors.back(), weekday);
        tx.Exec(ctx, "INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends) VALUES (?, ?, '17:00', '20:00')",
                doctors.back(), weekday);
      }
      for (int l = 0; l < 6; ++l) {
        // Six single days of leave for each doctor, 13 days apart and shifted by up to four days
        // between doctors: doctor 7 is away on days 9, 22, 35, 48, 61 and 74. The latest possible
        // is day 76, inside the seeded days. Odd ones take only the morning.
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
      // This is nine in the morning only if the period starts at local midnight. Steps of 24 hours
      // keep to the same local hour because main sets a time zone without summer time.
      const Time nine = p.from + std::chrono::hours(24 * (v / kPerDay) + 9);
      // One arrival every 20 seconds, so the last of 660 comes at 12:39:40, within the morning
      // session. Visit 1,000 is number 340 of day 1: it arrives at 10:53:20 and, waiting 5 + 1,000
      // % 50 = 5 minutes, is called at 10:58:20.
      const auto arrived = nine + std::chrono::seconds(20 * (v % kPerDay));
      // A full day of 660 visits gives each doctor 33. Since 20 divides 15,000, a patient's four
      // visits all go to the same doctor.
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
      // Multiples of 12 reach only doctors 0, 4, 8, 12 and 16. The review is due in 7 days, but
      // the patient's next visit comes 22 or 23 days later, so none of these patients has a visit
      // on the review day itself.
      if (v % 12 == 0)
        tx.Exec(ctx, "INSERT INTO consultations (visit_id, doctor_id, review_on) VALUES (?, ?, ?)", visit, doctor,
                localDay(nine + std::chrono::hours(24 * 7)));
      // Only the even-numbered doctors get bookings. Those divisible by 30 are the no-shows, 2,000
      // in all, and they are the whole of the bookings of doctors 0 and 10.
      if (v % 6 == 0)
        tx.Exec(ctx,
                "INSERT INTO appointments (patient_id, doctor_id, day, slot, token_no, status) VALUES (?, ?, ?, '', ?, ?)",
                patient, doctor, localDay(nine), v, v % 30 == 0 ? "no_show" : "arrived");
    }
  });
  // Payouts works through the database handle rather than the transaction, so the rules are saved
  // after the doctors they refer to are committed.
  const service::Payouts payouts(db);
  for (int d = 0; d < kDoctors; ++d) {
    // Dated 30 days before the period, so that the rule is older than the first visit. Every
    // fourth doctor is then made salaried, five of the 20.
    auto terms = service::defaultRule(doctors[d], localDay(p.from - std::chrono::hours(24 * 30)));
    terms.salaried = d % 4 == 0;
    payouts.SaveRule(ctx, doctors[d], doctors[d], terms);
  }
}

// The month's lab and radiology work on the visits of the last 30 days, and a year of company accounts.
void seedServices(store::DB& db, const Ctx& ctx) {
  using std::chrono::minutes;
  // Needs the rows of seed: the visits are read back from the database, and there must be at least
  // kPayers of them in the month, since the company bills index the list by company.
  const auto p = lastMonth();
  struct Seen {
    std::int64_t visit = 0, patient = 0;
    Time arrived{};
  };
  std::vector<Seen> visits;
  // The whole list is read into memory and the cursor closed before the writing starts. Ordering
  // by id makes item i fall on the same visit in the sequence on either database.
  for (auto r = db.Query(ctx, "SELECT id, patient_id, arrived_at FROM visits WHERE token_date >= ? AND token_date < ? "
                              "ORDER BY id",
                         localDay(p.from), localDay(p.to));
       r.next();) {
    Seen v;
    std::string arrived;
    r.scan(v.visit, v.patient, arrived);
    // The parsed time is used without a check, which holds because seed gives every visit an
    // arrival time.
    v.arrived = *ParseSQLTime(arrived);
    visits.push_back(v);
  }
  const char* tests[] = {"CBC", "Lipid profile", "HbA1c", "TSH", "LFT", "KFT", "Urine routine", "Blood sugar"};
  db.InTx(ctx, [&](store::Tx& tx) {
    std::int64_t staff = 0;
    tx.QueryRow(ctx, "SELECT MIN(id) FROM staff").scan(staff);
    const auto analyser = tx.InsertID(ctx, "INSERT INTO analysers (name) VALUES ('Mindray BC-30')");
    const std::int64_t packages[] = {
        tx.InsertID(ctx, "INSERT INTO packages (code, name, kind) VALUES ('HC-1', 'Executive Health Check', "
                         "'health_check')"),
        tx.InsertID(ctx, "INSERT INTO packages (code, name, kind) VALUES ('HC-2', 'Basic Check', 'health_check')")};
    for (std::size_t v = 0; v < visits.size(); v += 10)
      tx.Exec(ctx, "INSERT INTO home_collections (patient_id, visit_id, day, slot, address) VALUES (?, ?, ?, '07:00', "
                   "'12 MG Road')",
              visits[v].patient, visits[v].visit, localDay(visits[v].arrived));
    // Lives outside the loop because the package line made for one item is shared by the three
    // items after it.
    std::optional<std::int64_t> line;
    for (int i = 0; i < kServiceItems; ++i) {
      // Strides of seven spread the work over the month and wrap round at the end: with 19,800
      // visits, item 3,000 would take visit 21,000 % 19,800 = 1,200.
      const auto& v = visits[(i * 7) % visits.size()];
      const auto released = v.arrived + minutes(10);
      const bool piece = i < kPackageLines * 4;
      // Every fourth piece opens a new package bill, 500 in all, and i % 8 makes them alternate
      // between the two packages.
      if (piece && i % 4 == 0) {
        const auto bill = tx.InsertID(ctx,
                                      "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, "
                                      "total_paise, paid_at) VALUES (?, ?, ?, 'paid', 250000, 250000, ?)",
                                      fmt::format("HC-{:06d}", i), v.patient, v.visit, v.arrived);
        const bool executive = i % 8 == 0;
        line = tx.InsertID(ctx,
                           "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, "
                           "amount_paise, package_id) VALUES (?, ?, 'package', 250000, 250000, ?)",
                           bill, executive ? "Executive Health Check" : "Basic Check", packages[executive ? 0 : 1]);
      }
      // From item 2,000 on, the work belongs to no package. Without the reset the remaining 18,000
      // items would all hang on the last package line.
      if (!piece) line.reset();
      // The fourth piece of each package is a study, and so are three in ten of the other items:
      // 500 + 5,400 studies, leaving 14,100 lab orders.
      if (piece ? i % 4 == 3 : i % 10 >= 7) {
        // Waiting implies not reported, as 15 is a multiple of 3. Items outside packages that
        // become studies end in 7, 8 or 9 and so are never waiting; that leaves 34 package
        // studies, items 15, 75 and so on to 1,995.
        const bool reported = i % 3 != 0, waiting = i % 15 == 0;
        // A waiting study has neither time, and a done one has no report time. A report never
        // precedes the taking: i % 40 and i % 90 end in the same digit, so the first exceeds the
        // second by at most 30, the difference between the bases 45 and 15. Item 271 has both at
        // 46 minutes.
        tx.Exec(ctx,
                "INSERT INTO radiology_studies (visit_id, patient_id, invoice_item_id, modality, description, status, "
                "released_at, taken_at, reported_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                v.visit, v.patient, line, i % 2 ? "xray" : "usg", i % 2 ? "Chest X-ray" : "USG abdomen",
                waiting ? "waiting" : reported ? "reported" : "done", released,
                waiting ? std::nullopt : std::optional<Time>(released + minutes(15 + i % 40)),
                waiting || !reported ? std::nullopt : std::optional<Time>(released + minutes(45 + i % 90)));
        continue;
      }
      const auto sample = tx.InsertID(ctx,
                                      "INSERT INTO lab_samples (number, visit_id, patient_id, status, collected_at) "
                                      "VALUES (?, ?, ?, ?, ?)",
                                      fmt::format("S-{:06d}", i), v.visit, v.patient,
                                      i % 50 == 1 ? "rejected" : "received", released);
      // One item in 20 stays in the queue with no completion time, and all 1,000 of these are lab
      // orders. The others finish 30 to 329 minutes after release, later than the analyser run at
      // 20 minutes.
      const bool done = i % 20 != 5;
      const auto order = tx.InsertID(ctx,
                                     "INSERT INTO orders (visit_id, invoice_item_id, kind, description, status, "
                                     "released_at, completed_at, sample_id) VALUES (?, ?, 'lab', ?, ?, ?, ?, ?)",
                                     v.visit, line, tests[i % 8], done ? "completed" : "in_queue", released,
                                     done ? std::optional<Time>(released + minutes(30 + i % 300)) : std::nullopt,
                                     sample);
      tx.Exec(ctx, "INSERT INTO analyser_runs (analyser_id, sample_id, received_at) VALUES (?, ?, ?)", analyser, sample,
              released + minutes(20));
      // Multiples of 70 are even, so they always reach this lab branch, and none of them is a
      // queued order.
      if (i % 70 == 0)
        tx.Exec(ctx,
                "INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by, told_at) "
                "VALUES (?, 'K', '7.1', 'Dr Subramaniam', ?, ?)",
                order, staff, released + minutes(35 + i % 20));
    }
    // The payments are copied from the bills already present, consultations and packages alike.
    // This must stay ahead of the company bills below, which are settled through account receipts
    // and get no payment row.
    const auto [from, to] = service::Args(p);
    tx.Exec(ctx,
            "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, created_at) "
            "SELECT id, CASE id % 3 WHEN 0 THEN 'cash' WHEN 1 THEN 'upi' ELSE 'card' END, total_paise, ?, paid_at "
            "FROM invoices WHERE paid_at >= ? AND paid_at < ?",
            staff, from, to);
    for (int c = 0; c < kPayers; ++c) {
      const auto payer = tx.InsertID(ctx, "INSERT INTO payers (name) VALUES (?)", fmt::format("Company {:02d}", c));
      for (int m = 0; m < 12; ++m) {
        // Counts back m months from now, so m = 0 is the current month, and the bills and the
        // receipt of a month share this one date.
        const auto first = addDate(systemClock.now(), 0, -m, 0);
        const auto month = localDay(first).substr(0, 7);
        for (int b = 0; b < 4; ++b)
          tx.Exec(ctx,
                  "INSERT INTO invoices (number, patient_id, status, subtotal_paise, total_paise, paid_at, payer_id, "
                  "account_month) VALUES (?, ?, 'paid', 50000, 50000, ?, ?, ?)",
                  fmt::format("AC-{:02d}-{:02d}-{}", c, m, b), visits[c].patient, first, payer, month);
        // Four bills make 200,000 paise a month. The current month has no receipt, last month's is
        // 100,000 and leaves half open, and older months are settled in full by 180,000 plus
        // 20,000 in tax deducted.
        if (m >= 1)
          tx.Exec(ctx,
                  "INSERT INTO account_receipts (payer_id, month, amount_paise, tds_paise, mode, received_on, "
                  "recorded_by) VALUES (?, ?, ?, ?, 'neft', ?, ?)",
                  payer, month, m == 1 ? 100000 : 180000, m == 1 ? 0 : 20000, localDay(first), staff);
      }
    }
  });
}

// The anchor and the report in turn, `n` times in the same minute, so that the machine's load does
// the same to both; a line for each, the report's with its ratios to the anchor.
void sideBySide(const char* database, int n, const bench::Bind& bind, const char* anchorName, const bench::Call& anchor,
                const char* reportName, const bench::Call& report) {
  std::vector<double> anchorMs, reportMs;
  // Keeps the size from the last report only; what the anchor returns is dropped, as it has no
  // JSON to measure.
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    bench::timeOne(bind, anchor, anchorMs);
    bytes = bench::timeOne(bind, report, reportMs);
  }
  const auto a = bench::percentiles(anchorMs, 0), r = bench::percentiles(reportMs, bytes);
  std::printf("%-9s %-8s %10.1f %10.1f %7s %7s %10s\n", database, anchorName, a.p50, a.p95, "1.00", "1.00", "-");
  // The ratios divide one percentile by the other, not the paired runs: a report at 30 ms over an
  // anchor at 12 ms prints 2.50.
  std::printf("%-9s %-8s %10.1f %10.1f %7.2f %7.2f %10zu\n", database, reportName, r.p50, r.p95, r.p50 / a.p50,
              r.p95 / a.p95, r.bytes);
}

void run(const char* name, store::DB& db, int n, const bench::Bind& bind) {
  // Each service is built from those above it, so this order is needed, and they are destroyed in
  // reverse.
  realtime::Hub hub{Logger{}};
  service::Billing billing(db, hub);
  service::Reception reception(db, hub, billing);
  service::Appointments appointments(db, hub, reception);
  const service::Payouts payouts(db);
  const service::Analytics analytics(db);
  const service::Performance performance(db, appointments, payouts, analytics);
  // Steps through to the last row without scanning the columns, so that the anchor's time includes
  // fetching the full result.
  auto count = [&](const Ctx& ctx, std::string_view sql, const auto&... args) {
    std::size_t rows = 0;
    for (auto r = db.Query(ctx, sql, args...); r.next();) ++rows;
    return rows;
  };

  const auto p = threeMonths();
  // Days as text, because the anchor filters on token_date; the services anchor further down
  // compares timestamps and takes its bounds from Args instead.
  const auto [from, to] = std::pair{localDay(p.from), localDay(p.to)};
  std::size_t doctors = 0;
  sideBySide(
      name, n, bind, "anchor",
      [&](const Ctx& ctx) {
        return count(ctx,
                     "SELECT doctor_id, token_date, patient_id, arrived_at, called_at FROM visits "
                     "WHERE token_date >= ? AND token_date < ? AND status <> 'cancelled'",
                     from, to);
      },
      "report",
      [&](const Ctx& ctx) {
        const auto r = performance.Doctors(ctx, 0, p);
        doctors = r.doctors.size();
        // Encoding happens inside the timed call, so its cost counts towards the report.
        return json::encode(r).size();
      });
  std::printf("%-9s doctors in the report: %zu\n", name, doctors);

  const auto month = lastMonth();
  const auto [start, end] = service::Args(month);
  std::size_t finished = 0;
  sideBySide(
      name, n, bind, "orders",
      [&](const Ctx& ctx) {
        // Rows with no completion or taking time fail the comparison, so queued orders and waiting
        // studies are left out.
        return count(ctx, "SELECT released_at, completed_at FROM orders WHERE completed_at >= ? AND completed_at < ?",
                     start, end) +
               count(ctx,
                     "SELECT released_at, taken_at, reported_at FROM radiology_studies WHERE taken_at >= ? AND "
                     "taken_at < ?",
                     start, end);
      },
      "services",
      [&](const Ctx& ctx) {
        const auto r = performance.Services(ctx, month);
        // Reset on each repeat, as the loop adds to it; otherwise ten repeats would print ten
        // times the count. A report without turnaround figures counts as zero.
        finished = 0;
        for (const auto& t : r.turnaround.value_or(std::vector<service::Turnaround>{})) finished += t.done;
        return json::encode(r).size();
      });
  std::printf("%-9s timed in the services report: %zu orders and studies\n", name, finished);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and, like a negative number, is raised to one report.
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // Must come before the first period or local day is worked out, since the seeded days and the
  // timed reads depend on the same zone.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  std::printf("%-9s %-8s %10s %10s %7s %7s %10s\n", "database", "read", "p50 ms", "p95 ms", "x p50", "x p95", "json");
  bench::onBothDatabases(
      "performance", "bench/performance_run",
      [&](store::DB& db, const Ctx& ctx) {
        // The order matters: seedServices hangs its orders and studies on the visits and staff
        // that seed has written.
        seed(db, ctx);
        seedServices(db, ctx);
      },
      [&](const char* database, store::DB& db, const bench::Bind& bind) { run(database, db, n, bind); });
}
