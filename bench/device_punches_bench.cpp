// An attendance device's push of 2 MiB: 60,000 ATTLOG lines of numbers nobody has yet, taken by
// TakePunches (read, stored once each, then the filing pass that finds none of them known), on
// SQLite and on PostgreSQL bound to a clinic. Beside it, the anchor: the same 60,000 inserts (the
// same statement) made here in one transaction, with nothing read or filed. Each round pushes a
// day of its own, the anchor and the push in turn, each going first every other round, so that
// both meet a table of the same size and the same work left behind.
// Prints lines stored per second for each (median of the rounds) and the push's ratio to the anchor.
//
// Usage: device_punches_bench [rounds, default 6]. PostgreSQL runs only with the URLs of scripts/pg
// (bench/device_punches_run starts it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/queries.hpp"
#include "modules/payroll/staff_settings.hpp"
#include "service_fixture.hpp"

namespace {

using namespace sv;

constexpr int kLines = 60'000;

// A day's punches: one of each of 60,000 numbers, a second apart, as (number, device time).
std::vector<std::pair<std::string, std::string>> punchesOf(int round) {
  const auto day = addDate(*startOfDay("2026-03-10"), 0, 0, round);
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < kLines; ++i)
    out.emplace_back(std::to_string(100'000 + i), localSQLTime(day + std::chrono::seconds(i)));
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(const char* name, store::DB& db, int rounds, const bench::Bind& bind) {
  const Logger quiet([](std::string_view) {});
  service::StaffSettingsService settings(db, quiet);
  const service::Attendance attendance(db, "", settings, quiet);
  std::int64_t pushed = 0, anchored = 0;
  {
    auto [ctx, release] = bind();
    attendance.AddDevice(ctx, "PUSH0001", "Front gate", Staff{});
    attendance.AddDevice(ctx, "ANCHOR01", "Anchor", Staff{});
    db.QueryRow(ctx, "SELECT id FROM attendance_devices WHERE serial = 'PUSH0001'").scan(pushed);
    db.QueryRow(ctx, "SELECT id FROM attendance_devices WHERE serial = 'ANCHOR01'").scan(anchored);
    settings.Get(ctx);  // its first read writes the built-in kinds of leave
    release();
  }
  std::vector<double> pushRates, anchorRates;
  for (int round = 0; round < rounds; ++round) {
    // The anchor inserts the punches already split; the device sends them as ATTLOG lines.
    const auto lines = punchesOf(round);
    std::string body;
    for (const auto& [user, at] : lines) body += fmt::format("{}\t{}\t0\t1\t0\n", user, at);
    auto timed = [&](auto&& call) {
      auto [ctx, release] = bind();
      const auto start = std::chrono::steady_clock::now();
      call(ctx);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      release();
      return kLines / s;
    };
    const auto anchor = [&] {
      anchorRates.push_back(timed([&](const Ctx& ctx) {
        db.InTx(ctx, [&](store::Tx& tx) {
          for (const auto& [user, at] : lines) tx.Exec(ctx, service::q::device_punch_insert, anchored, user, at, 1);
        });
      }));
    };
    const auto push = [&] {
      pushRates.push_back(timed([&](const Ctx& ctx) {
        if (attendance.TakePunches(ctx, pushed, body) != kLines) std::fprintf(stderr, "a push lost lines\n");
      }));
    };
    // Whichever goes second finds the first one's log of changes to fold into the database: they
    // take turns at going first.
    if (round % 2 == 0) {
      anchor();
      push();
    } else {
      push();
      anchor();
    }
    if (round == 0) std::printf("%-9s body: %zu bytes, %d lines\n", name, body.size(), kLines);
  }
  const double a = median(anchorRates), p = median(pushRates);
  std::printf("%-9s %-7s %14.0f %7s\n", name, "anchor", a, "1.00");
  std::printf("%-9s %-7s %14.0f %7.2f\n", name, "push", p, p / a);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 6;
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  std::printf("%-9s %-7s %14s %7s\n", "database", "stored", "lines/s", "x");
  bench::onBothDatabases(
      "device_punches", "bench/device_punches_run", [](store::DB&, const Ctx&) {},
      [&](const char* database, store::DB& db, const bench::Bind& bind) { run(database, db, rounds, bind); });
}
