// The owner's revenue and dashboard over a month of 30,000 bills with 100,000 lines (medicine
// dispensed from batches, packages opened into parts, split payments, refunds, bills still owed),
// on SQLite and on PostgreSQL bound to a clinic; each read with its JSON written, as the routes
// answer. Beside them, the anchor: the one statement that lists the month's paid bills. Prints
// the median and the 95th percentile of each and its ratio to the anchor's, run in turn.
//
// Usage: revenue_bench [reads per case, default 20]. PostgreSQL runs only with the URLs of
// scripts/pg (bench/revenue_run starts it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "domain/period.hpp"
#include "modules/reports/analytics.hpp"
#include "service_fixture.hpp"
#include "store/db.hpp"

namespace {

using namespace sv;

constexpr int kBills = 30'000;
constexpr int kDays = 30;
constexpr int kPatients = 5'000;

// A month ending today: a thousand bills a day from 9 AM in Kolkata, thirty seconds apart, of
// three lines (consultation, lab, two of a medicine) and on every third a package of two parts;
// one in twenty still owed, one in ten paid in two parts, one in a hundred partly refunded.
void seed(store::DB& db, const Ctx& ctx, const service::Period& month) {
  db.InTx(ctx, [&](store::Tx& tx) {
    std::vector<std::int64_t> doctors, patients, visits;
    for (int d = 0; d < 5; ++d)
      doctors.push_back(tx.InsertID(ctx, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'doctor', '')",
                                    fmt::format("Dr Subramaniam {}", d)));
    for (int p = 0; p < kPatients; ++p) {
      patients.push_back(tx.InsertID(ctx, "INSERT INTO patients (code, name) VALUES (?, ?)", fmt::format("P-{:06d}", p),
                                     fmt::format("Venkataraghavan Iyer {}", p)));
      visits.push_back(tx.InsertID(ctx, "INSERT INTO visits (patient_id, token_date, doctor_id) VALUES (?, ?, ?)",
                                   patients.back(), localDay(month.from), doctors[p % 5]));
    }
    auto medicine = tx.InsertID(ctx, "INSERT INTO medicines (name) VALUES ('Paracetamol 500')");
    auto batch = tx.InsertID(ctx, "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, cost_paise) "
                                  "VALUES (?, 'B1', '2030-12', 450)", medicine);
    auto package = tx.InsertID(ctx, "INSERT INTO packages (code, name) VALUES ('HC', 'Health check')");
    for (int b = 0; b < kBills; ++b) {
      const Time nine = addDate(month.from, 0, 0, b / (kBills / kDays)) + std::chrono::hours(9);
      const auto at = SQLTime(nine + std::chrono::seconds(30 * (b % (kBills / kDays))));
      const bool owed = b % 20 == 19, withPackage = b % 3 == 0;
      const std::int64_t total = 50000 + 30000 + 24000 + (withPackage ? 150000 : 0);
      auto bill = tx.InsertID(
          ctx,
          "INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, total_paise, paid_at, "
          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          fmt::format("IN-{:06d}", b), patients[b % kPatients], visits[b % kPatients], owed ? "due" : "paid",
          b % 4 ? "reception" : "pharmacy", total, total, owed ? std::optional<std::string>() : at, at);
      auto line = [&](const char* description, const char* category, std::int64_t qty, std::int64_t unit,
                      std::optional<std::int64_t> pkg = std::nullopt) {
        return tx.InsertID(ctx,
                           "INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, "
                           "amount_paise, package_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                           bill, description, category, qty, unit, qty * unit, pkg, at);
      };
      line("Consultation", "consultation", 1, 50000);
      auto lab = line("Complete blood count", "lab", 1, 30000);
      auto med = line("Paracetamol 500", "medicine", 2, 12000);
      tx.Exec(ctx, "INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) VALUES (?, ?, ?, 2)", med,
              medicine, batch);
      if (withPackage) {
        auto p = line("Health check", "package", 1, 150000, package);
        tx.Exec(ctx, "INSERT INTO invoice_item_parts (invoice_item_id, description, category, share_ppm) VALUES "
                     "(?, 'Lipid profile', 'lab', 400000), (?, 'Physician review', 'consultation', 600000)",
                p, p);
      }
      if (owed) continue;
      static constexpr const char* modes[] = {"cash", "upi", "card", "account"};
      const char* mode = modes[b % 4];
      if (b % 10 == 1) {
        tx.Exec(ctx, "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, created_at) VALUES "
                     "(?, 'cash', ?, ?, ?), (?, 'upi', ?, ?, ?)",
                bill, total / 2, doctors[0], at, bill, total - total / 2, doctors[1], at);
      } else {
        tx.Exec(ctx, "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, created_at) "
                     "VALUES (?, ?, ?, ?, ?)", bill, mode, total, doctors[b % 5], at);
      }
      if (b % 100 == 50) {
        auto r = tx.InsertID(ctx,
                             "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, "
                             "approved_by, created_at) VALUES (?, ?, 'reception', 'cash', 10000, 'not_done', ?, ?, ?)",
                             fmt::format("CN-{:06d}", b), bill, doctors[0], doctors[0], at);
        tx.Exec(ctx, "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise) VALUES (?, ?, 10000)", r,
                lab);
      }
    }
  });
}

struct Figures {
  std::vector<double> ms;
  double at(double q) const {
    auto s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(double(s.size()) * q))];
  }
};

void timed(Figures& f, const bench::Bind& bind, const std::function<std::size_t(const Ctx&)>& read) {
  auto [ctx, release] = bind();
  const auto start = std::chrono::steady_clock::now();
  volatile std::size_t size = read(ctx);
  (void)size;
  f.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  release();
}

template <class T>
std::size_t written(const T& v) {
  std::string out;
  json::Writer w(out);
  json::write(w, v);
  return out.size();
}

void run(const char* name, store::DB& db, int n, const bench::Bind& bind, const service::Period& month) {
  const service::Analytics analytics(db);
  Figures anchor, revenue, dashboard;
  // The three in turn, so the machine's load does the same to each.
  for (int i = 0; i < n; ++i) {
    timed(anchor, bind, [&](const Ctx& ctx) { return analytics.collections(ctx, month).size(); });
    timed(revenue, bind, [&](const Ctx& ctx) { return written(analytics.Revenue(ctx, month)); });
    timed(dashboard, bind, [&](const Ctx& ctx) { return written(analytics.DashboardFor(ctx, month)); });
  }
  std::printf("%-9s %-10s %10.1f %10.1f\n", name, "anchor", anchor.at(0.5), anchor.at(0.95));
  for (auto [what, f] : {std::pair{"revenue", &revenue}, std::pair{"dashboard", &dashboard}})
    std::printf("%-9s %-10s %10.1f %10.1f %7.2f %7.2f\n", name, what, f->at(0.5), f->at(0.95),
                f->at(0.5) / anchor.at(0.5), f->at(0.95) / anchor.at(0.95));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  const auto month = service::ResolveDashboardPeriod("30days", "", "", SystemClock().now());
  std::printf("%-9s %-10s %10s %10s %7s %7s\n", "database", "read", "p50 ms", "p95 ms", "x p50", "x p95");
  bench::onBothDatabases(
      "revenue", "bench/revenue_run", [&](store::DB& db, const Ctx& ctx) { seed(db, ctx, month); },
      [&](const char* database, store::DB& db, const bench::Bind& bind) { run(database, db, n, bind, month); });
}
