// The modality worklist over 10,000 paid X-rays waiting, each of its own patient.
//   worklist_bench                 worklistFor on SQLite and (under scripts/pg) on PostgreSQL bound
//                                  to its clinic: p50 and p95 of a one-patient query and of the whole
//                                  list, each beside the plain statement reading the same rows
//   worklist_bench serve PORT WL   the server's listener answering worklist queries on PORT from a
//                                  SQLite clinic of the same studies, after writing the same 10,000
//                                  answers as worklist files under WL/SORVANTILE for DCMTK's wlmscpfs;
//                                  serves until its input closes
// bench/worklist_run runs both and findscu against the listener and wlmscpfs side by side.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/log.hpp"
#include "dicomenc/dicomenc.hpp"
#include "dicomnet/server.hpp"
#include "dicomnet/tcp.hpp"
#include "modules/documents/branding.hpp"
#include "modules/radiology/radiology.hpp"
#include "pg_database.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"

namespace {

using namespace sv;
using Clock = std::chrono::steady_clock;

constexpr int kStudies = 10000;
constexpr std::string_view Explicit = "1.2.840.10008.1.2.1";

constexpr const char* kStudiesSQL[] = {
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
    "INSERT INTO patients (code, name, sex) SELECT 'P-' || i, 'Patient ' || i, 'male' FROM n",
    "INSERT INTO visits (patient_id, token_date) SELECT id, '2026-03-05' FROM patients WHERE code LIKE 'P-%'",
    "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, status) "
    "SELECT id, patient_id, 'xray', 'Chest PA', 'waiting' FROM visits",
};

// A query's identifier as a machine sends it: the name to match and the keys it asks back.
std::string identifier(std::string_view name) {
  using dicomenc::Elem;
  const dicomenc::Item step = {Elem(0x00080060, "CS"), Elem(0x00400001, "AE"), Elem(0x00400002, "DA")};
  const Elem set[] = {Elem(0x00080050, "SH"), Elem(0x00100010, "PN", std::string(name)), Elem(0x00100020, "LO"),
                      Elem(0x00400100, "SQ", std::vector<dicomenc::Item>{step})};
  return dicomenc::Encode(set, true);
}

struct Clinic {
  Clinic(std::unique_ptr<store::DB> database, std::function<std::pair<Ctx, std::function<void()>>(store::DB&)> bind,
         const std::filesystem::path& dir)
      : db(std::move(database)) {
    std::tie(ctx, release) = bind(*db);
    db->InTx(ctx, [&](store::Tx& tx) {
      for (const char* sql : kStudiesSQL) tx.Exec(ctx, sql);
    });
    branding = std::make_unique<service::Branding>(*db, (dir / "branding").string());
    radiology = std::make_unique<service::Radiology>(*db, hub, (dir / "lab-reports").string(), *branding,
                                                     systemClock);
    radiology->AddImagingDevice(ctx, {.name = "X-ray room", .kind = "xray", .aeTitle = "XRAY1"}, Staff{});
  }
  ~Clinic() {
    radiology.reset();
    if (release) release();
  }
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<store::DB> db;
  Ctx ctx;
  std::function<void()> release;
  std::unique_ptr<service::Branding> branding;
  std::unique_ptr<service::Radiology> radiology;
};

struct Figures {
  double p50, p95;
};

Figures percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

template <typename F>
Figures timed(int rounds, F&& run) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return percentiles(std::move(ms));
}

// The figures of one database, each beside the statement that reads the same rows.
void measure(const char* name, Clinic& c) {
  const auto one = identifier("PATIENT^5000");
  if (c.radiology->worklistFor(c.ctx, "XRAY1", one, Explicit).size() != 1 ||
      c.radiology->worklistFor(c.ctx, "XRAY1", "", Explicit).size() != kStudies) {
    std::fprintf(stderr, "%s: the worklist does not hold what was made\n", name);
    std::exit(1);
  }
  // The anchor: the same rows read to the end, nothing made of them.
  const auto plain = [&] {
    auto rows = c.db->Query(c.ctx,
                            "SELECT r.id, p.name, p.code, p.sex, r.description FROM radiology_studies r "
                            "JOIN patients p ON p.id = r.patient_id WHERE r.modality = 'xray' AND r.status IN "
                            "('waiting', 'in_room') ORDER BY r.id");
    int n = 0;
    while (rows.next()) ++n;
    if (n != kStudies) std::exit(1);
  };
  for (int round = 0; round < 2; ++round) {
    const auto query = timed(200, [&] { c.radiology->worklistFor(c.ctx, "XRAY1", one, Explicit); });
    const auto rows = timed(200, plain);
    const auto whole = timed(30, [&] { c.radiology->worklistFor(c.ctx, "XRAY1", "", Explicit); });
    std::printf("%-9s one patient of 10,000: p50 %7.2f ms  p95 %7.2f ms   the rows' statement p50 %7.2f ms  "
                "ratio %.2f\n",
                name, query.p50, query.p95, rows.p50, query.p50 / rows.p50);
    std::printf("%-9s all 10,000 answered:   p50 %7.2f ms  p95 %7.2f ms   ratio to the statement %.2f\n", name,
                whole.p50, whole.p95, whole.p50 / rows.p50);
  }
}

std::filesystem::path tempDir(const char* prefix) {
  auto dir = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

std::unique_ptr<Clinic> sqliteClinic(const std::filesystem::path& dir) {
  auto db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
  store::sqlite::Migrate(Ctx(), *db);
  return std::make_unique<Clinic>(
      std::move(db), [](store::DB&) { return std::pair{Ctx(), std::function<void()>()}; }, dir);
}

int serve(int port, const std::filesystem::path& wl) {
  const auto dir = tempDir("sv-bench-worklist-serve-");
  auto clinic = sqliteClinic(dir);
  // The same answers, as DCMTK's worklist server reads them from its folder.
  const auto folder = wl / "SORVANTILE";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "lockfile");
  int n = 0;
  for (const auto& set : clinic->radiology->worklistFor(clinic->ctx, "XRAY1", "", Explicit)) {
    std::ofstream(folder / fmt::format("{:05d}.wl", ++n), std::ios::binary)
        << dicomenc::Part10("1.2.840.10008.5.1.4.31", fmt::format("2.25.{}", n), Explicit, set);
  }
  dicomnet::Listener ln("127.0.0.1", port);
  dicomnet::Server s;
  s.AETitle = "SORVANTILE";
  s.Worklist = [&](const std::string& ae, std::string_view id, const std::string& syntax) {
    return clinic->radiology->worklistFor(clinic->ctx, ae, id, syntax);
  };
  std::thread serving([&] { s.Serve(ln); });
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ln.close();
  serving.join();
  clinic.reset();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  if (argc == 4 && std::string(argv[1]) == "serve") return serve(std::atoi(argv[2]), argv[3]);
  {
    const auto dir = tempDir("sv-bench-worklist-");
    auto clinic = sqliteClinic(dir);
    measure("SQLite", *clinic);
    clinic.reset();
    std::filesystem::remove_all(dir);
  }
  if (!bench::havePostgres()) {
    std::printf("PostgreSQL: not measured (run under scripts/pg)\n");
    return 0;
  }
  bench::PgDatabase database("sv_bench_worklist_");
  const auto dir = tempDir("sv-bench-worklist-pg-");
  Clinic clinic(database.app(),
                [](store::DB& db) {
                  return db.Bind(Ctx(), store::Register(Ctx(), db, "Bench Clinic", "Owner", "owner@example.in", "")
                                            .first);
                },
                dir);
  measure("Postgres", clinic);
  std::filesystem::remove_all(dir);
  return 0;
}
