// The tax summary, the sales register and the GSTR-1 worksheet of a month of 25,000 paid bills with
// 100,000 lines (medicines with their codes, rate-card services, a taxed room on every tenth bill,
// a credit note on every hundredth), on SQLite and on PostgreSQL bound to a clinic. Beside them,
// the anchor: the one statement that reads the month's bill lines, row by row. Each case prints
// the median and 95th percentile in seconds, their ratios to the anchor's, the peak memory it
// added (the process's peak resident size, reset before each call) and what it wrote.
//
// Usage: tax_bench [calls per case, default 10]. PostgreSQL runs only with the URLs of scripts/pg
// (bench/tax_run starts it).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "domain/period.hpp"
#include "modules/reports/tax.hpp"
#include "service_fixture.hpp"
#include "store/db.hpp"

namespace {

using namespace sv;

constexpr int kBills = 25'000;
constexpr int kDays = 30;
constexpr int kPatients = 5'000;

// A month from 1 March 2026: bills from 9 AM in Kolkata, thirty seconds apart, each of a consultation, a
// lab test and two medicine lines (12 % and 5 %, coded); every tenth has a room for two days at
// 5 % in place of the lab test; every hundredth is partly taken back the next day.
void seed(store::DB& db, const Ctx& ctx, const service::Period& month) {
  db.InTx(ctx, [&](store::Tx& tx) {
    auto staff = tx.InsertID(ctx, "INSERT INTO staff (name, role, pin_hash) VALUES ('Desk', 'receptionist', '')");
    std::vector<std::int64_t> patients;
    for (int p = 0; p < kPatients; ++p)
      patients.push_back(tx.InsertID(ctx, "INSERT INTO patients (code, name) VALUES (?, ?)",
                                     fmt::format("P-{:06d}", p), fmt::format("Venkataraghavan Iyer {}", p)));
    auto card = tx.InsertID(ctx, "INSERT INTO rate_items (code, name, category, rate_paise, hsn) "
                                 "VALUES ('BX-CBC', 'Complete blood count', 'lab', 30000, '')");
    auto tablet = tx.InsertID(ctx, "INSERT INTO medicines (name, hsn) VALUES ('Azithromycin 500', '3004')");
    auto syrup = tx.InsertID(ctx, "INSERT INTO medicines (name, hsn) VALUES ('Cough syrup', '3004')");
    for (int b = 0; b < kBills; ++b) {
      const Time nine = addDate(month.from, 0, 0, b / (kBills / kDays)) + std::chrono::hours(9);
      const auto at = SQLTime(nine + std::chrono::seconds(30 * (b % (kBills / kDays))));
      const bool room = b % 10 == 0;
      const std::int64_t total = 50000 + (room ? 1050000 : 30000) + 22400 + 10500;
      auto bill = tx.InsertID(ctx,
                              "INSERT INTO invoices (number, patient_id, status, till, subtotal_paise, total_paise, "
                              "paid_at, created_at) VALUES (?, ?, 'paid', ?, ?, ?, ?, ?)",
                              fmt::format("IN-{:07d}", b), patients[b % kPatients], b % 4 ? "reception" : "pharmacy",
                              total, total, at, at);
      auto line = [&](const char* description, const char* category, std::optional<std::int64_t> rateItem,
                      std::optional<std::int64_t> medicine, std::int64_t qty, std::int64_t unit, std::int64_t rate,
                      std::int64_t gst) {
        return tx.InsertID(ctx,
                           "INSERT INTO invoice_items (invoice_id, description, category, rate_item_id, medicine_id, "
                           "qty, unit_price_paise, amount_paise, gst_rate_bp, gst_paise, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           bill, description, category, rateItem, medicine, qty, unit, qty * unit, rate, gst, at);
      };
      line("Consultation", "consultation", std::nullopt, std::nullopt, 1, 50000, 0, 0);
      auto taken = room ? line("Private room", "bed", std::nullopt, std::nullopt, 2, 525000, 500, 50000)
                        : line("Complete blood count", "lab", card, std::nullopt, 1, 30000, 0, 0);
      line("Azithromycin 500", "medicine", std::nullopt, tablet, 2, 11200, 1200, 2400);
      line("Cough syrup", "medicine", std::nullopt, syrup, 1, 10500, 500, 500);
      if (b % 100 == 50) {
        auto r = tx.InsertID(ctx,
                             "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, "
                             "approved_by, created_at) VALUES (?, ?, 'reception', 'cash', 30000, 'not_done', ?, ?, ?)",
                             fmt::format("CN-{:07d}", b), bill, staff, staff,
                             SQLTime(*ParseSQLTime(at) + std::chrono::hours(24)));
        tx.Exec(ctx, "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise) VALUES (?, ?, 30000)", r,
                taken);
      }
    }
  });
}

// Counts what it is given and keeps none of it, as a response's bytes leave the process.
class Counted final : public std::streambuf {
 public:
  std::size_t size = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    size += static_cast<std::size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    ++size;
    return traits_type::not_eof(c);
  }
};

// The kibibytes of a line of /proc/self/status ("VmHWM:", "VmRSS:").
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string_view(key).size()));
  return 0;
}

// Resets the process's peak resident size to what it holds now, once the heap has given back what
// earlier calls freed, so that a call's own growth is not hidden in memory they left behind.
void resetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Figures {
  std::vector<double> seconds;
  long peakKiB = 0;
  std::size_t size = 0;
  double at(double q) const {
    auto s = seconds;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(double(s.size()) * q))];
  }
};

void timed(Figures& f, const bench::Bind& bind, const std::function<std::size_t(const Ctx&)>& call) {
  auto [ctx, release] = bind();
  resetPeak();
  const long before = statusKiB("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  f.size = call(ctx);
  f.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  f.peakKiB = std::max(f.peakKiB, statusKiB("VmHWM:") - before);
  release();
}

void run(const char* name, store::DB& db, int n, const bench::Bind& bind, const service::Period& month) {
  const SystemClock clock;
  const service::Tax tax(db, clock);
  const auto [from, to] = service::Args(month);
  auto file = [&](service::TaxExport e) {
    return [&tax, e, &month](const Ctx& ctx) {
      Counted sink;
      std::ostream out(&sink);
      (tax.*e)(ctx, out, month);
      return sink.size;
    };
  };
  struct Case {
    const char* what;
    std::function<std::size_t(const Ctx&)> call;
    Figures f;
  } cases[] = {
      {"anchor",
       [&](const Ctx& ctx) {
         auto rows = db.Query(ctx,
                              "SELECT i.paid_at, i.number, ii.description, ii.qty, ii.amount_paise, ii.gst_paise "
                              "FROM invoices i JOIN invoice_items ii ON ii.invoice_id = i.id "
                              "WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ?",
                              from, to);
         std::size_t count = 0;
         while (rows.next()) ++count;
         return count;
       }},
      {"summary",
       [&](const Ctx& ctx) {
         std::string out;
         json::Writer w(out);
         json::write(w, tax.Summary(ctx, month));
         return out.size();
       }},
      {"sales register", file(&service::Tax::ExportSalesRegister)},
      {"GSTR-1", file(&service::Tax::ExportGSTR1)},
  };
  // In turn, so the machine's load does the same to each.
  for (int i = 0; i < n; ++i)
    for (auto& c : cases) timed(c.f, bind, c.call);
  const auto& anchor = cases[0].f;
  for (const auto& c : cases)
    std::printf("%-9s %-15s %9.3f %9.3f %7.2f %7.2f %9.1f %11zu\n", name, c.what, c.f.at(0.5), c.f.at(0.95),
                c.f.at(0.5) / anchor.at(0.5), c.f.at(0.95) / anchor.at(0.95), double(c.f.peakKiB) / 1024, c.f.size);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  const auto month = service::ResolvePeriod("custom", "2026-03-01", "2026-03-31", SystemClock().now());
  std::printf("%-9s %-15s %9s %9s %7s %7s %9s %11s\n", "database", "case", "p50 s", "p95 s", "x p50", "x p95",
              "peak MiB", "size");
  bench::onBothDatabases(
      "tax", "bench/tax_run", [&](store::DB& db, const Ctx& ctx) { seed(db, ctx, month); },
      [&](const char* database, store::DB& db, const bench::Bind& bind) { run(database, db, n, bind, month); });
}
