// One send pass of 50 due messages in cloud mode, each posted to a stand-in for the WhatsApp
// Cloud API on a loopback port that accepts it, on SQLite. Queuing the 50 is left out of the time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/ctx.hpp"
#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "service/messages.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "unit/whatsapp/cloud_stub.hpp"
#include "whatsapp/whatsapp.hpp"

namespace {

using namespace sv;
using namespace std::chrono_literals;

// 10:00 in Kolkata, inside the sending window.
class TenOClock final : public Clock {
 public:
  Time now() const override { return *ParseSQLTime("2026-03-05 04:30:00"); }
};

struct Outbox {
  Outbox() {
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    dir = std::filesystem::temp_directory_path() / ("sv-bench-messages-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *db);
    // The reminder's wording names the clinic's phone: without one nothing is queued.
    db->Exec(Ctx(), "UPDATE clinic SET name = 'Sunrise Clinic', phone = '080 2345 6789'");
    patient = db->InsertID(Ctx(), nullptr,
                           "INSERT INTO patients (code, name, phone, whatsapp_consent_at) "
                           "VALUES ('P-000001', 'Asha Devi', '9845012345', '2026-01-01 00:00:00')");
    Logger quiet([](std::string_view) {});
    messages = std::make_unique<service::Messages>(
        *db, hub, quiet, stub.base() + "/v22.0",
        [quiet](const whatsapp::Config& c) { return whatsapp::New(c.APIBase, c.PhoneNumberID, c.Token, c.Client, quiet); },
        service::Sealer(std::string(32, 'k')), clock);
    auto s = messages->Settings(Ctx());
    s.mode = "cloud";
    s.phoneNumberId = "1029384756";
    s.token = std::string("EAAG-bench-token");
    messages->SaveSettings(Ctx(), s);
    settings = messages->Settings(Ctx());
  }
  ~Outbox() {
    messages.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  void queue50() {
    auto values = messages->common(Ctx(), settings);
    values.insert({{"patient", "Asha"}, {"doctor", "Dr Rao"}, {"date", "Thu 5 Mar"}});
    for (int i = 0; i < 50; ++i)
      messages->enqueue(Ctx(), settings, "follow_up", ++ref, patient, "9845012345", true, values, clock.now() - 1min);
  }

  std::filesystem::path dir;
  realtime::Hub hub{Logger([](std::string_view) {})};
  TenOClock clock;
  test::CloudStub stub{{.status = 200, .body = R"({"messages":[{"id":"wamid.bench"}]})"}};
  std::unique_ptr<store::DB> db;
  std::unique_ptr<service::Messages> messages;
  service::MessageSettings settings;
  std::int64_t patient = 0, ref = 0;
};

void BM_SendDue50_SQLite(benchmark::State& s) {
  static Outbox o;
  for (auto _ : s) {
    s.PauseTiming();
    o.queue50();
    s.ResumeTiming();
    if (o.messages->SendDue(Ctx(), o.clock.now()) != 50) s.SkipWithError("the pass did not send all 50");
  }
  s.SetItemsProcessed(s.iterations() * 50);
}
BENCHMARK(BM_SendDue50_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
