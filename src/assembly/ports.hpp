#pragma once
// What serving and the background loops ask of subsystems: one small interface per piece of work,
// one stand-in that answers every one of them until its module is built, and Ports, the record of
// which object answers each.
//
// The stand-in does nothing at all: it says once in the log which work is not built yet and then
// throws ErrNotBuilt, so that no caller can take its answer for a success (no backup is claimed,
// no register written, no message counted). The loops and the start-up steps pass over
// ErrNotBuilt silently; every other failure is logged as its step's failure. When a subsystem
// lands, its module's assembly step puts its service (or a thin adapter over it) in the stand-in's
// place in Ports.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
}

namespace sv::app {

inline const ErrorKind ErrNotBuilt{"this part of Sorvantile is not built yet"};

// Setup, backup and updates: what runs at start before storage is opened.
class StartSteps {
 public:
  virtual ~StartSteps() = default;
  // A staged program update; when a new version installs, it is started and this process ends.
  virtual void ApplyPendingUpdate(const std::string& dataDir, const Logger& log) = 0;
  // A staged restore of a backup.
  virtual void ApplyPendingRestore(const std::string& dataDir, const Logger& log) = 0;
};

// The backup state that housekeeping reads.
struct BackupState {
  std::string BackupDir;  // the setting storage.backup_dir
  std::string LastAt;     // the newest backup's stored time; empty when there is none
};

// Setup, backup and updates: the daily backup.
class Backups {
 public:
  virtual ~Backups() = default;
  virtual BackupState BackupInfo(const Ctx& ctx, const std::string& dbPath) = 0;
  // The archive written.
  virtual std::string Backup(const Ctx& ctx, const std::string& dbPath, const std::string& dataDir,
                             std::string_view reason, std::optional<std::int64_t> takenBy) = 0;
};

// Reports and wards: the registers housekeeping keeps as PDF files. `printedBy` is empty.
class Registers {
 public:
  virtual ~Registers() = default;
  virtual std::string OPRegister(const Ctx& ctx, std::string_view day, std::string_view printedBy) = 0;
  virtual std::string BillRegister(const Ctx& ctx, std::string_view day, std::string_view printedBy) = 0;
  virtual std::string AdmissionsRegister(const Ctx& ctx, std::string_view month, std::string_view printedBy) = 0;
};

// Appointments: past appointment days closed; the clinic's closing time.
class AppointmentDays {
 public:
  virtual ~AppointmentDays() = default;
  virtual void CloseDays(const Ctx& ctx) = 0;
  // The closing moment on the day of `moment`; throws when there is none or it cannot be read.
  virtual Time ClosingTime(const Ctx& ctx, Time moment) = 0;
};

// Wards: whether the clinic has an open ward.
class WardRooms {
 public:
  virtual ~WardRooms() = default;
  virtual bool HasWards(const Ctx& ctx) = 0;
};

// Patient messages: reminders queued and due messages sent.
class Messages {
 public:
  virtual ~Messages() = default;
  virtual void Schedule(const Ctx& ctx, Time now) = 0;
  virtual void SendDue(const Ctx& ctx, Time now) = 0;
};

// The daily usage check-in.
class Checkins {
 public:
  virtual ~Checkins() = default;
  // Makes today's check-in when it is due; how many were made.
  virtual int Due(const Ctx& ctx, Time now) = 0;
};

// ABDM: the relay inbox of one clinic drained, kept, acknowledged, Scan and Share answered.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual void Collect(const Ctx& ctx) = 0;
};

// Inpatient records: the ward alert sweep.
class Alerts {
 public:
  virtual ~Alerts() = default;
  virtual void Sweep(const Ctx& ctx) = 0;
};

// Roles: permissions new in this version announced, holdings past their last day ended.
class RoleKeeping {
 public:
  virtual ~RoleKeeping() = default;
  virtual void NoticeNew(const Ctx& ctx, std::string_view version) = 0;
  virtual void Expire(const Ctx& ctx) = 0;
};

// Staff records and attendance: leavers' sign-in closed, old clock-in photos removed.
class StaffKeeping {
 public:
  virtual ~StaffKeeping() = default;
  virtual void CloseLeavers(const Ctx& ctx) = 0;
  virtual void ForgetPhotos(const Ctx& ctx) = 0;
};

// Wards and stay billing: the midnight census and the bed-days.
class WardKeeping {
 public:
  virtual ~WardKeeping() = default;
  virtual void RecordCensus(const Ctx& ctx) = 0;
  virtual void PostBedDays(const Ctx& ctx) = 0;
};

// Analysers and radiology: the listeners of the clinic edition.
class Listeners {
 public:
  virtual ~Listeners() = default;
  virtual void Listen(const Ctx& ctx) = 0;  // analyser links
  virtual void StopAll() = 0;
  virtual void ListenPACS(const Ctx& ctx) = 0;  // the DICOM listener
  virtual void ClosePACS() = 0;
};

// Every interface above, answered with ErrNotBuilt after one log line per piece of work.
class NotBuilt final : public StartSteps,
                       public Backups,
                       public Registers,
                       public AppointmentDays,
                       public WardRooms,
                       public Messages,
                       public Checkins,
                       public Relay,
                       public Alerts,
                       public RoleKeeping,
                       public StaffKeeping,
                       public WardKeeping,
                       public Listeners {
 public:
  explicit NotBuilt(Logger log) : log_(std::move(log)) {}

  void ApplyPendingUpdate(const std::string&, const Logger&) override { say("staged program updates"); }
  void ApplyPendingRestore(const std::string&, const Logger&) override { say("staged restores"); }
  BackupState BackupInfo(const Ctx&, const std::string&) override { say("the daily backup"); }
  std::string Backup(const Ctx&, const std::string&, const std::string&, std::string_view,
                     std::optional<std::int64_t>) override {
    say("the daily backup");
  }
  std::string OPRegister(const Ctx&, std::string_view, std::string_view) override { say("the day registers"); }
  std::string BillRegister(const Ctx&, std::string_view, std::string_view) override { say("the day registers"); }
  std::string AdmissionsRegister(const Ctx&, std::string_view, std::string_view) override {
    say("the admissions register");
  }
  void CloseDays(const Ctx&) override { say("closing past appointment days"); }
  Time ClosingTime(const Ctx&, Time) override { say("the clinic's closing time"); }
  bool HasWards(const Ctx&) override { say("wards"); }
  void Schedule(const Ctx&, Time) override { say("patient messages"); }
  void SendDue(const Ctx&, Time) override { say("patient messages"); }
  int Due(const Ctx&, Time) override { say("the daily check-in"); }
  void Collect(const Ctx&) override { say("the ABDM relay"); }
  void Sweep(const Ctx&) override { say("the ward alert sweep"); }
  void NoticeNew(const Ctx&, std::string_view) override { say("role notices and expiries"); }
  void Expire(const Ctx&) override { say("role notices and expiries"); }
  void CloseLeavers(const Ctx&) override { say("closing leavers' sign-in"); }
  void ForgetPhotos(const Ctx&) override { say("removing old clock-in photos"); }
  void RecordCensus(const Ctx&) override { say("the ward census"); }
  void PostBedDays(const Ctx&) override { say("bed-day posting"); }
  void Listen(const Ctx&) override { say("analyser links"); }
  void StopAll() override { throw Error(ErrNotBuilt); }
  void ListenPACS(const Ctx&) override { say("the DICOM listener"); }
  void ClosePACS() override { throw Error(ErrNotBuilt); }

 private:
  [[noreturn]] void say(std::string_view work) {
    bool first;
    {
      std::lock_guard lock(mu_);
      first = said_.emplace(work).second;
    }
    if (first) log_.info("not built yet, so skipped", {{"work", work}});
    throw Error(ErrNotBuilt);
  }

  Logger log_;
  std::mutex mu_;
  std::set<std::string, std::less<>> said_;
};

// The work of subsystems that serving and the loops call: the stand-in until a module's assembly
// step puts its own object here. A null one is work this edition does not do.
struct Ports {
  Backups* Setup = nullptr;
  Registers* Printing = nullptr;  // no registers are written while this is absent
  AppointmentDays* Appointments = nullptr;
  app::Messages* Messages = nullptr;  // no message loop while absent
  app::Checkins* Checkins = nullptr;  // no check-in loop while absent
  Relay* ABDM = nullptr;              // no relay loop while absent
  app::Alerts* Alerts = nullptr;      // no alert loop while absent
  RoleKeeping* Roles = nullptr;
  StaffKeeping* StaffRecords = nullptr;
  WardKeeping* Admissions = nullptr;
  app::Listeners* Listeners = nullptr;
  WardRooms* Wards = nullptr;
};

}  // namespace sv::app
