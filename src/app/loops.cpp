// The background loops: housekeeping, patient messages, the usage check-in, the ABDM relay and
// the ward alerts. Each pass calls services and logs what failed; no failure stops a loop, and
// in the hosted edition one clinic's failure does not keep the others from their turn. Several
// hosted servers may run the loops side by side: each clinic's piece of a loop is done under a
// turn that only one of them holds at a time, so a due message goes once, not once per server.
#include "app/loops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/app.hpp"
#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "store/db.hpp"
#include "store/postgres/turns.hpp"
#include "store/registry.hpp"

namespace sv::app {

using namespace std::chrono_literals;

namespace {

class SystemLoopClock final : public LoopClock {
 public:
  Time now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  bool sleepUntil(const Ctx& ctx, Time until) const override {
    if (ctx.done()) return false;
    struct Wake {
      std::mutex mu;
      std::condition_variable cv;
      bool cancelled = false;
    };
    auto w = std::make_shared<Wake>();
    auto reg = ctx.onCancel([w] {
      std::lock_guard lock(w->mu);
      w->cancelled = true;
      w->cv.notify_all();
    });
    std::unique_lock lock(w->mu);
    while (!w->cancelled) {
      auto left = until - now();
      if (left <= 0ns) return true;
      if (auto d = ctx.deadline()) {
        auto toDeadline = *d - std::chrono::steady_clock::now();
        if (toDeadline <= 0ns) return false;
        left = std::min<std::chrono::nanoseconds>(left, toDeadline);
      }
      // Waits in steps of at most a minute, so that a changed system clock is noticed.
      w->cv.wait_for(lock, std::min<std::chrono::nanoseconds>(left, 1min));
    }
    return false;
  }
};

// Written to a temporary name beside its place, then renamed into it: a reader never sees half
// a file, and a failed write leaves the previous one.
void writeWhole(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path.string() + ".part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw errorf("writing {}: {}", tmp, std::strerror(errno));
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    throw errorf("writing {}: {}", path.string(), std::strerror(err));
  }
}

std::chrono::year_month_day localDate(Time t) {
  auto p = localParts(t);
  return std::chrono::year{p.year} / std::chrono::month{unsigned(p.month)} / std::chrono::day{unsigned(p.day)};
}

std::string dayText(std::chrono::year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

std::string monthText(std::chrono::year_month ym) {
  return fmt::format("{:04d}-{:02d}", int(ym.year()), unsigned(ym.month()));
}

}  // namespace

const LoopClock& systemLoopClock() {
  static const SystemLoopClock clock;
  return clock;
}

Time nextTick(Time start, Time now, std::chrono::nanoseconds period) {
  if (now < start) return start + period;
  auto passed = (now - start) / period;
  return start + (passed + 1) * period;
}

void App::step(std::string_view failure, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (is(e, ErrNotBuilt)) return;  // the stand-in has said so once
    Logger.warn(failure, {{"error", e}});
  }
}

void App::every(const Ctx& ctx, std::chrono::nanoseconds period, const std::function<void()>& pass) {
  Time start = Clock->now();
  Time next = start + period;
  pass();
  while (Clock->sleepUntil(ctx, next)) {
    next = nextTick(start, Clock->now(), period);
    pass();
  }
}

void App::forEachClinic(const Ctx& ctx, Work kind, const std::function<void(const Ctx&)>& work) {
  if (Config.Edition != config::Edition::SaaS) {
    work(ctx);
    return;
  }
  std::vector<std::int64_t> ids;
  try {
    ids = store::ClinicIDs(ctx, *DB);
  } catch (const std::exception& e) {
    Logger.warn("could not list the clinics for housekeeping", {{"error", e}});
    return;
  }
  // The locks of these turns: "SV" and the kind of work, then the clinic.
  const std::int32_t turn = 0x53560000 + static_cast<std::int32_t>(kind);
  for (auto id : ids) {
    if (ctx.done()) return;
    if (Turns) {
      bool mine = false;
      try {
        mine = Turns->Take(ctx, turn, id);
      } catch (const std::exception& e) {
        Logger.warn("could not take a clinic's turn at background work", {{"error", e}, {"clinic", id}});
        continue;
      }
      if (!mine) continue;  // another server is doing this clinic's share now
    }
    struct GiveBack {
      store::postgres::Turns* turns;
      std::int32_t turn;
      std::int64_t id;
      ~GiveBack() {
        if (turns) turns->GiveBack(turn, id);
      }
    } giveBack{Turns.get(), turn, id};
    std::pair<Ctx, std::function<void()>> bound;
    try {
      bound = DB->Bind(ctx, id);
    } catch (const std::exception& e) {
      Logger.warn("could not reach a clinic for housekeeping", {{"error", e}, {"clinic", id}});
      continue;
    }
    try {
      work(bound.first);
    } catch (const std::exception& e) {
      // The pieces of work log their own steps; whatever still escapes stays with this clinic.
      Logger.warn("housekeeping failed for a clinic", {{"error", e}, {"clinic", id}});
    }
    bound.second();
  }
}

// -- the loops ----------------------------------------------------------------------------------

void App::runHousekeeping(const Ctx& ctx) {
  every(ctx, 30min, [&] { housekeep(ctx); });
}

void App::runMessages(const Ctx& ctx) {
  if (!Messages) return;
  every(ctx, 5min, [&] { forEachClinic(ctx, Work::Messages, [this](const Ctx& c) { passMessages(c); }); });
}

void App::runCheckins(const Ctx& ctx) {
  if (Config.Edition == config::Edition::SaaS || !Checkins) return;
  every(ctx, 1h, [&] { step("the daily check-in was not counted", [&] { Checkins->Due(ctx, Clock->now()); }); });
}

void App::runABDM(const Ctx& ctx) {
  if (Config.Edition != config::Edition::SaaS || !ABDM) return;
  // Ten seconds after the end of each pass, not on a fixed beat.
  while (Clock->sleepUntil(ctx, Clock->now() + 10s)) {
    forEachClinic(ctx, Work::ABDM, [this](const Ctx& c) {
      step("could not collect what the ABDM relay delivered", [&] { ABDM->Collect(c); });
    });
  }
}

void App::runAlerts(const Ctx& ctx) {
  if (!Alerts) return;
  every(ctx, 30s, [&] {
    forEachClinic(ctx, Work::Alerts,
                  [this](const Ctx& c) { step("could not sweep the ward's alerts", [&] { Alerts->Sweep(c); }); });
  });
}

// -- housekeeping -------------------------------------------------------------------------------

void App::housekeep(const Ctx& ctx) {
  // Unbound: in the hosted edition one statement clears every clinic's expired sessions.
  step("could not clear expired sessions", [&] { Auth->PurgeExpired(ctx); });
  if (Config.Edition == config::Edition::SaaS)
    step("could not clear expired reset links", [&] { Auth->PurgeExpiredResets(ctx); });
  if (Config.Edition != config::Edition::SaaS) {
    autoBackup(ctx);
    writeRegisters(ctx);
  }
  forEachClinic(ctx, Work::AppointmentDays, [this](const Ctx& c) { closeAppointmentDays(c); });
  forEachClinic(ctx, Work::Roles, [this](const Ctx& c) { keepRoles(c); });
  forEachClinic(ctx, Work::Ward, [this](const Ctx& c) { keepWard(c); });
}

void App::passMessages(const Ctx& ctx) {
  Time now = Clock->now();
  step("could not queue reminders", [&] { Messages->Schedule(ctx, now); });
  step("could not send reminders", [&] { Messages->SendDue(ctx, now); });
}

void App::closeAppointmentDays(const Ctx& ctx) {
  if (!Appointments) return;
  step("could not close past appointment days", [&] { Appointments->CloseDays(ctx); });
}

void App::keepRoles(const Ctx& ctx) {
  if (Roles) {
    step("could not note new permissions", [&] { Roles->NoticeNew(ctx, ProgramVersion); });
    step("could not end roles given until a date", [&] { Roles->Expire(ctx); });
  }
  if (StaffRecords) {
    step("could not close leavers' sign-in", [&] { StaffRecords->CloseLeavers(ctx); });
    step("could not delete old clock-in photos", [&] { StaffRecords->ForgetPhotos(ctx); });
  }
}

void App::keepWard(const Ctx& ctx) {
  if (!Admissions) return;
  step("could not write the ward's midnight count", [&] { Admissions->RecordCensus(ctx); });
  step("could not post the bed-days", [&] { Admissions->PostBedDays(ctx); });
}

void App::autoBackup(const Ctx& ctx) {
  if (!Setup) return;
  BackupState state;
  try {
    state = Setup->BackupInfo(ctx, Config.DBPath());
  } catch (const std::exception& e) {
    if (!is(e, ErrNotBuilt)) Logger.warn("could not check when the clinic was last backed up", {{"error", e}});
    return;
  }
  if (trimSpace(state.BackupDir, " \t\r\n").empty()) return;  // only once the clinic has chosen a folder
  Time now = Clock->now();
  // A newest backup stamped later than now (the machine's clock was wrong and has been put
  // right) is no reason to skip: waiting for that moment could leave the clinic without a
  // backup for as long.
  if (auto last = ParseSQLTime(state.LastAt); last && *last <= now && now - *last < 24h) return;
  try {
    auto path = Setup->Backup(ctx, Config.DBPath(), Config.DataDir, "scheduled", std::nullopt);
    Logger.info("daily backup written", {{"path", path}});
  } catch (const std::exception& e) {
    if (!is(e, ErrNotBuilt)) Logger.error("the daily backup did not run", {{"error", e}});
  }
}

void App::writeRegisters(const Ctx& ctx) {
  if (!Printing) return;
  std::filesystem::path dir = Config.RegistersDir();
  // Private like the rest of the data folder: the registers name patients and what they paid.
  try {
    config::makePrivateDir(dir.string());
  } catch (const std::exception& e) {
    Logger.warn("could not create the registers folder", {{"error", e}, {"path", dir.string()}});
    return;
  }

  auto write = [&](const std::filesystem::path& path, const std::string& pdf, std::string_view failure) {
    try {
      writeWhole(path, pdf, 0644);
    } catch (const std::exception& e) {
      Logger.warn(failure, {{"error", e}, {"path", path.string()}});
    }
  };

  Time now = Clock->now();
  auto today = localDate(now);
  auto yesterday = std::chrono::year_month_day{std::chrono::sys_days{today} - std::chrono::days{1}};
  for (auto day : {yesterday, today}) {
    std::string d = dayText(day);
    for (std::string_view kind : {"op", "bills"}) {
      std::string pdf;
      try {
        pdf = kind == "op" ? Printing->OPRegister(ctx, d, "") : Printing->BillRegister(ctx, d, "");
      } catch (const std::exception& e) {
        if (!is(e, ErrNotBuilt))
          Logger.warn("could not draw a day register", {{"error", e}, {"register", kind}, {"day", d}});
        continue;
      }
      write(dir / (d + "-" + std::string(kind) + ".pdf"), pdf, "could not write a day register");
    }
  }

  bool wards = false;
  try {
    wards = wardsExist(ctx);
  } catch (const Error&) {
    return;
  }
  if (!wards) return;
  std::chrono::year_month thisMonth{today.year(), today.month()};
  for (auto month : {thisMonth - std::chrono::months{1}, thisMonth}) {
    std::string m = monthText(month);
    std::string pdf;
    try {
      pdf = Printing->AdmissionsRegister(ctx, m, "");
    } catch (const std::exception& e) {
      if (!is(e, ErrNotBuilt)) Logger.warn("could not draw the admissions register", {{"error", e}, {"month", m}});
      continue;
    }
    write(dir / (m + "-admissions.pdf"), pdf, "could not write the admissions register");
  }
}

bool App::wardsExist(const Ctx& ctx) {
  std::int64_t n = 0;
  DB->QueryRow(ctx, "SELECT COUNT(*) FROM wards").scan(n);
  return n > 0;
}

}  // namespace sv::app
