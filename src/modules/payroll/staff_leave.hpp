#pragma once
// Staff leave: asked for by the person, decided by someone else who may approve, and counted
// against balances kept by the leave year that begins on 1 April. A doctor's approved leave also
// closes the doctor's outpatient book, so that the desk and the leave agree.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "modules/payroll/staff_settings.hpp"

namespace sv {
struct Staff;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

// The refusals of leave, each answered with its sentence (respondLeave gives the status).
inline const ErrorKind ErrLeaveDecided{"that leave is already decided"};
inline const ErrorKind ErrLeaveOwn{"someone else approves your own leave"};
inline const ErrorKind ErrLeaveOverlap{"leave is already asked for or approved on one of those days"};
inline const ErrorKind ErrLeaveSpan{"leave is from a day to a day, the end not before the start, within a year"};
inline const ErrorKind ErrLeaveChooseKind{"choose a kind of leave"};
inline const ErrorKind ErrLeaveTooMuch{"that is more than is left of it"};
inline const ErrorKind ErrLeaveRefuseWhy{"say why it is refused"};
inline const ErrorKind ErrLeaveAllClosed{"those days are all holidays the clinic is closed"};

struct LeaveRequest {
  std::int64_t id = 0;
  std::int64_t staffId = 0;
  std::string name;  // whose leave
  std::int64_t kindId = 0;
  std::string kind;
  std::string from, to;  // "YYYY-MM-DD", both included
  std::int64_t days = 0;  // closed holidays not counted
  Omit<std::string> why;
  std::string status;  // "asked", "approved", "refused" or "cancelled"
  std::string askedAt;  // RFC 3339, local
  Omit<std::string> decidedBy;
  Omit<std::string> decidedWhy;
};
BOOST_DESCRIBE_STRUCT(LeaveRequest, (),
                      (id, staffId, name, kindId, kind, from, to, days, why, status, askedAt, decidedBy, decidedWhy))

struct NewLeave {
  std::int64_t kindId = 0;
  std::string from, to, why;
};
BOOST_DESCRIBE_STRUCT(NewLeave, (), (kindId, from, to, why))

struct Balance {
  std::int64_t kindId = 0;
  std::string kind;
  Omit<std::string> special;  // "comp_off", "lop" or empty
  std::int64_t allowed = 0;   // this leave year, carried days included
  Optional<std::int64_t> carried;
  std::int64_t taken = 0;  // approved days of requests starting in this leave year
  std::int64_t left = 0;
  Optional<bool> unlimited;  // loss of pay: never refused for balance
};
BOOST_DESCRIBE_STRUCT(Balance, (), (kindId, kind, special, allowed, carried, taken, left, unlimited))

struct MyLeave {
  std::vector<Balance> balances;
  std::vector<LeaveRequest> leave;
  std::vector<Holiday> holidays;
};
BOOST_DESCRIBE_STRUCT(MyLeave, (), (balances, leave, holidays))

// A day on which others of the asker's shift are away on approved leave.
struct Short {
  std::string day;
  std::string shift;
  std::vector<std::string> away;
};
BOOST_DESCRIBE_STRUCT(Short, (), (day, shift, away))

// The local midnight of 1 April that began the leave year holding `t`.
Time leaveYear(Time t);

// Who is on approved leave on the day "YYYY-MM-DD": staff id to the kind's name. A failed read
// gives an empty map, an unreadable row is passed over: the boards that ask go on without it.
std::map<std::int64_t, std::string> OnLeave(const Ctx& ctx, store::DB& db, std::string_view day, const Logger& log);

class StaffLeave {
 public:
  StaffLeave(store::DB& db, const StaffSettingsService& settings, Logger log, const Clock& clock = systemClock)
      : db_(&db), settings_(&settings), log_(std::move(log)), clock_(&clock) {}

  // One balance for each active kind of leave, in the kinds' order, for the leave year of `at`.
  std::vector<Balance> Balances(const Ctx& ctx, std::int64_t staffId, Time at) const;
  MyLeave Mine(const Ctx& ctx, std::int64_t staffId) const;
  // Every request still asked, the approver's own among them.
  std::vector<LeaveRequest> ToApprove(const Ctx& ctx) const;
  std::vector<Short> WhatItLeavesShort(const Ctx& ctx, std::int64_t staffId, std::string_view from,
                                       std::string_view to) const;
  LeaveRequest Ask(const Ctx& ctx, const Staff& member, std::int64_t kindId, std::string_view from,
                   std::string_view to, std::string_view why) const;
  void Decide(const Ctx& ctx, std::int64_t id, bool approve, std::string_view why, const Staff& by) const;
  void Cancel(const Ctx& ctx, std::int64_t id, const Staff& member) const;
  // Days given (or taken back) by hand, always to the current leave year.
  void Adjust(const Ctx& ctx, std::int64_t staffId, std::int64_t kindId, std::int64_t days, std::string_view why,
              const Staff& by) const;
  // The moment balances "now" are taken at, on the service's clock.
  Time now() const { return clock_->now(); }
  // The days from `from` to `to` inclusive that are not closed holidays; weekly offs count.
  std::int64_t countDays(const Ctx& ctx, std::string_view from, std::string_view to) const;

 private:
  std::vector<LeaveRequest> list(const Ctx& ctx, unsigned when, std::int64_t arg) const;

  store::DB* db_;
  const StaffSettingsService* settings_;
  Logger log_;
  const Clock* clock_;
};

}  // namespace sv::service
