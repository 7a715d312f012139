#pragma once
// What the application's tests share: a loop clock the test moves by hand, and a recording
// substitute for the work of later subsystems.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/ctx.hpp"
#include "core/error.hpp"
#include "store/db.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace sv::app::testing {

using namespace std::chrono_literals;

// Time stands still until the test moves it; sleepers wake when it reaches their moment.
class ManualClock final : public LoopClock {
 public:
  explicit ManualClock(Time t) : now_(t) {}
  Time now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleepUntil(const Ctx& ctx, Time until) const override {
    if (ctx.done()) return false;
    auto reg = ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    sleepers_.push_back(until);
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until || ctx.done(); });
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), until));
    return !ctx.done();
  }
  void set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
    cv_.notify_all();
  }
  // Waits (in real time, a few seconds at most) until a loop sleeps until `until`.
  bool sleeping(Time until) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return std::count(sleepers_.begin(), sleepers_.end(), until) > 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  mutable std::vector<Time> sleepers_;
};

// One call into later work: which, the clinic the context was bound to (0 for none), and the
// time it was given (or the clock's time).
struct Call {
  std::string what;
  std::int64_t clinic = 0;
  Time at{};
};

// Records every call; `fail` names calls that throw, `hook` runs inside each call.
class Recorder final : public Backups,
                       public Registers,
                       public AppointmentDays,
                       public WardRooms,
                       public Messages,
                       public Checkins,
                       public Relay,
                       public Alerts,
                       public RoleKeeping,
                       public StaffKeeping,
                       public WardKeeping {
 public:
  explicit Recorder(const Clock& clock) : clock_(clock) {}

  std::function<bool(const Call&)> fail = [](const Call&) { return false; };
  std::function<void(const Call&)> hook = [](const Call&) {};
  BackupState backup;
  std::string pdf = "%PDF-1.7 register";

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> callsOf(const std::string& what) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.what == what) out.push_back(c);
    return out;
  }
  std::size_t count(const std::string& what) const { return callsOf(what).size(); }

  BackupState BackupInfo(const Ctx& ctx, const std::string&) override {
    record(ctx, "BackupInfo");
    return backup;
  }
  std::string Backup(const Ctx& ctx, const std::string&, const std::string&, std::string_view reason,
                     std::optional<std::int64_t> by) override {
    record(ctx, "Backup " + std::string(reason) + (by ? " by someone" : ""));
    return "/backups/sorvantile-new.svbk";
  }
  std::string OPRegister(const Ctx& ctx, std::string_view day, std::string_view by) override {
    record(ctx, "OPRegister " + std::string(day) + "|" + std::string(by));
    return pdf + " op " + std::string(day);
  }
  std::string BillRegister(const Ctx& ctx, std::string_view day, std::string_view by) override {
    record(ctx, "BillRegister " + std::string(day) + "|" + std::string(by));
    return pdf + " bills " + std::string(day);
  }
  std::string AdmissionsRegister(const Ctx& ctx, std::string_view month, std::string_view by) override {
    record(ctx, "AdmissionsRegister " + std::string(month) + "|" + std::string(by));
    return pdf + " admissions " + std::string(month);
  }
  void CloseDays(const Ctx& ctx) override { record(ctx, "CloseDays"); }
  Time ClosingTime(const Ctx& ctx, Time moment) override {
    record(ctx, "ClosingTime", moment);
    return moment + 1h;
  }
  bool HasWards(const Ctx& ctx) override {
    record(ctx, "HasWards");
    return hasWards;
  }
  void Schedule(const Ctx& ctx, Time now) override { record(ctx, "Schedule", now); }
  void SendDue(const Ctx& ctx, Time now) override { record(ctx, "SendDue", now); }
  int Due(const Ctx& ctx, Time now) override {
    record(ctx, "Due", now);
    return 0;
  }
  void Collect(const Ctx& ctx) override { record(ctx, "Collect"); }
  void Sweep(const Ctx& ctx) override { record(ctx, "Sweep"); }
  void NoticeNew(const Ctx& ctx, std::string_view version) override { record(ctx, "NoticeNew " + std::string(version)); }
  void Expire(const Ctx& ctx) override { record(ctx, "Expire"); }
  void CloseLeavers(const Ctx& ctx) override { record(ctx, "CloseLeavers"); }
  void ForgetPhotos(const Ctx& ctx) override { record(ctx, "ForgetPhotos"); }
  void RecordCensus(const Ctx& ctx) override { record(ctx, "RecordCensus"); }
  void PostBedDays(const Ctx& ctx) override { record(ctx, "PostBedDays"); }

  bool hasWards = false;

 private:
  void record(const Ctx& ctx, std::string what, std::optional<Time> at = std::nullopt) {
    Call c{std::move(what), store::ClinicFrom(ctx).value_or(0), at.value_or(clock_.now())};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
    }
    hook(c);
    if (fail(c)) throw Error("the " + c.what + " broke");
  }
  const Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

using sv::test::Lines;

// A temporary folder named for these tests.
class TempDir : public sv::test::TempDir {
 public:
  TempDir() : sv::test::TempDir("sv-app") {}
};

// Gives the application the recorder as the later work that the loops of both editions call.
inline void useRecorder(App& app, Recorder& work) {
  app.Setup = &work;
  app.Printing = &work;
  app.Appointments = &work;
  app.ABDM = &work;
  app.Roles = &work;
  app.StaffRecords = &work;
  app.Admissions = &work;
}

}  // namespace sv::app::testing
