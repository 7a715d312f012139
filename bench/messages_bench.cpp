// The outbox's two passes of the messages loop:
// - one send pass of 50 due messages in cloud mode, each posted to a stand-in for the WhatsApp
//   Cloud API on a loopback port that accepts it, on SQLite; queuing the 50 is left out of the time;
// - one scheduler pass over a day of 10,000 bookings for tomorrow and 10,000 consultations with
//   today's review date, on SQLite and (under scripts/pg) on PostgreSQL bound to its clinic: the
//   first pass of the day, which queues a reminder for each (the outbox emptied before it, out of
//   the time), and every pass after it, which finds the same rows and queues nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "core/ctx.hpp"
#include "core/log.hpp"
#include "pg_database.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/messages.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"
#include "unit/whatsapp/cloud_stub.hpp"
#include "whatsapp/whatsapp.hpp"

namespace {

using namespace sv;
using namespace std::chrono_literals;

// 10:00 in Kolkata on 5 March 2026, inside the sending window.
class TenOClock final : public Clock {
 public:
  Time now() const override { return *ParseSQLTime("2026-03-05 04:30:00"); }
};

constexpr int kRows = 10000;

// Patients 1..10,000 who agreed, each booked tomorrow with one of 100 doctors and asked back today
// by another (a booking with the same doctor would keep the follow-up back).
constexpr const char* kDay[] = {
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
    "INSERT INTO staff (id, name, role, pin_hash) SELECT 1000 + i, 'Dr ' || i, 'doctor', 'x' FROM n",
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
    "INSERT INTO patients (id, code, name, phone, whatsapp_consent_at) "
    "SELECT i, 'P-' || i, 'Patient ' || i, '98450' || (10000 + i), '2026-01-01 00:00:00' FROM n",
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
    "INSERT INTO appointments (id, patient_id, doctor_id, day, slot, token_no) "
    "SELECT i, i, 1001 + i % 100, '2026-03-06', '10:00', 1 + i / 100 FROM n",
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
    "INSERT INTO visits (id, patient_id, token_date, status, doctor_id) "
    "SELECT i, i, '2026-02-20', 'closed', 1001 + (i + 1) % 100 FROM n",
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
    "INSERT INTO consultations (id, visit_id, doctor_id, review_on) SELECT i, i, 1001 + (i + 1) % 100, '2026-03-05' FROM n",
};

// A clinic's outbox on a database, with its context (bound to the clinic on PostgreSQL).
struct Outbox {
  using Bind = std::function<std::pair<Ctx, std::function<void()>>(store::DB&)>;
  Outbox(std::unique_ptr<store::DB> database, const Bind& bind) : db(std::move(database)) {
    std::tie(ctx, release) = bind(*db);
    // The wordings name the clinic's phone: without one nothing is queued.
    db->Exec(ctx, "UPDATE clinic SET name = 'Sunrise Clinic', phone = '080 2345 6789'");
    Logger quiet([](std::string_view) {});
    messages = std::make_unique<service::Messages>(
        *db, hub, quiet, stub.base() + "/v22.0",
        [quiet](const whatsapp::Config& c) { return whatsapp::New(c.APIBase, c.PhoneNumberID, c.Token, c.Client, quiet); },
        service::Sealer(std::string(32, 'k')), clock);
  }
  ~Outbox() {
    messages.reset();
    if (release) release();
    db.reset();
  }
  void cloudMode() {
    auto s = messages->Settings(ctx);
    s.mode = "cloud";
    s.phoneNumberId = "1029384756";
    s.token = std::string("EAAG-bench-token");
    messages->SaveSettings(ctx, s);
    settings = messages->Settings(ctx);
    patient = db->InsertID(ctx,
                           "INSERT INTO patients (code, name, phone, whatsapp_consent_at) "
                           "VALUES ('P-000001', 'Asha Devi', '9845012345', '2026-01-01 00:00:00')");
  }
  void queue50() {
    auto values = messages->common(ctx, settings);
    values.insert({{"patient", "Asha"}, {"doctor", "Dr Rao"}, {"date", "Thu 5 Mar"}});
    for (int i = 0; i < 50; ++i)
      messages->enqueue(ctx, settings, "follow_up", ++ref, patient, "9845012345", true, values, clock.now() - 1min);
  }
  void seedDay() {
    db->InTx(ctx, [&](store::Tx& tx) {
      for (const char* sql : kDay) tx.Exec(ctx, sql);
    });
  }

  realtime::Hub hub{Logger([](std::string_view) {})};
  TenOClock clock;
  test::CloudStub stub{{.status = 200, .body = R"({"messages":[{"id":"wamid.bench"}]})"}};
  std::unique_ptr<store::DB> db;
  Ctx ctx;
  std::function<void()> release;
  std::unique_ptr<service::Messages> messages;
  service::MessageSettings settings;
  std::int64_t patient = 0, ref = 0;
};

struct SQLiteFile {
  explicit SQLiteFile(const char* name) {
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    dir = std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  ~SQLiteFile() { std::filesystem::remove_all(dir); }
  std::unique_ptr<store::DB> open() const {
    auto db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *db);
    return db;
  }
  std::filesystem::path dir;
};

struct SQLiteOutbox {
  explicit SQLiteOutbox(const char* name)
      : file(name), outbox(file.open(), [](store::DB&) { return std::pair{Ctx(), std::function<void()>()}; }) {}
  SQLiteFile file;
  Outbox outbox;
};

// A database of its own with one registered clinic; the pass binds to it as the loop does.
struct PostgresOutbox {
  PostgresOutbox()
      : database("sv_bench_messages_"), outbox(database.app(), [](store::DB& db) {
          return db.Bind(Ctx(), store::Register(Ctx(), db, "Bench Clinic", "Owner", "owner@example.in", "").first);
        }) {}
  bench::PgDatabase database;
  Outbox outbox;
};

void BM_SendDue50_SQLite(benchmark::State& s) {
  static SQLiteOutbox st("sv-bench-messages-");
  static bool ready = (st.outbox.cloudMode(), true);
  (void)ready;
  auto& o = st.outbox;
  for (auto _ : s) {
    s.PauseTiming();
    o.queue50();
    s.ResumeTiming();
    if (o.messages->SendDue(o.ctx, o.clock.now()) != 50) s.SkipWithError("the pass did not send all 50");
  }
  s.SetItemsProcessed(s.iterations() * 50);
}

// The first pass of the day empties the outbox before each run; the passes after it find the
// same rows with their messages already queued.
void schedulePass(benchmark::State& s, Outbox& o, bool first) {
  if (!first) o.messages->Schedule(o.ctx, o.clock.now());
  for (auto _ : s) {
    if (first) {
      s.PauseTiming();
      o.db->Exec(o.ctx, "DELETE FROM messages");
      s.ResumeTiming();
    }
    if (o.messages->Schedule(o.ctx, o.clock.now()) != (first ? 2 * kRows : 0))
      s.SkipWithError("the pass did not queue what it should");
  }
  s.SetItemsProcessed(s.iterations() * 2 * kRows);
}

Outbox& sqliteDay() {
  static SQLiteOutbox st("sv-bench-schedule-");
  static bool seeded = (st.outbox.seedDay(), true);
  (void)seeded;
  return st.outbox;
}

Outbox& postgresDay() {
  static PostgresOutbox st;
  static bool seeded = (st.outbox.seedDay(), true);
  (void)seeded;
  return st.outbox;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto add = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("BM_SendDue50_SQLite", BM_SendDue50_SQLite);
  add("BM_ScheduleFirst_SQLite", [](benchmark::State& s) { schedulePass(s, sqliteDay(), true); });
  add("BM_ScheduleAgain_SQLite", [](benchmark::State& s) { schedulePass(s, sqliteDay(), false); });
  if (bench::havePostgres()) {
    add("BM_ScheduleFirst_Postgres", [](benchmark::State& s) { schedulePass(s, postgresDay(), true); });
    add("BM_ScheduleAgain_Postgres", [](benchmark::State& s) { schedulePass(s, postgresDay(), false); });
  } else {
    std::fprintf(stderr, "PostgreSQL left out: run bench/messages_run, which starts it\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
