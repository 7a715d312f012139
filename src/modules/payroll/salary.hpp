#pragma once
// Pay: each person's salary structure from a month on, advances recovered a fixed amount a
// month, and the monthly salary sheet worked out from the structures, attendance and leave, with
// the checker's one-offs; the month is locked and its lines marked paid. A locked month is never
// edited: a wrong figure is put right in a later month. Every read and change of pay goes to the
// pay log, written after the change commits.
//
// Every figure is whole paise; rounding to the rupee halves away from zero (toRupee).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"

namespace sv {
class Ctx;
struct Staff;
namespace store {
class DB;
class On;
}  // namespace store
namespace pdf {
struct Doc;
}
}  // namespace sv

namespace sv::service {

class Branding;

// The refusals of pay, each answered with its sentence (respondSalary gives the status). A blank
// why is ErrSayWhy of the staff records.
inline const ErrorKind ErrPayLocked{"that month is locked: put it right in the next"};
inline const ErrorKind ErrPayNoRun{"work out the month's sheet first"};
inline const ErrorKind ErrPayNotLocked{"lock the month before it is paid"};
inline const ErrorKind ErrPayMonth{"a month is like 2026-10"};
inline const ErrorKind ErrPayAmount{"amounts are in rupees, none below zero"};
inline const ErrorKind ErrPayMode{"paid by cash, UPI or bank"};
inline const ErrorKind ErrPayAdvance{"an advance and what is recovered a month are amounts above zero"};
inline const ErrorKind ErrPayNoLine{"that person is not on the month's sheet"};

struct Structure {
  std::int64_t id = 0;
  std::string fromMonth;  // "YYYY-MM"
  Paise basicPaise, daPaise, hraPaise, conveyancePaise, specialPaise, otherPaise;
  Paise nightPaise;     // for a night worked
  Paise overtimePaise;  // for an hour beyond the shift
  Omit<std::string> setBy;

  // The six heads; the night and overtime rates are not part of it.
  Paise Gross() const {
    return basicPaise + daPaise + hraPaise + conveyancePaise + specialPaise + otherPaise;
  }
};
BOOST_DESCRIBE_STRUCT(Structure, (),
                      (id, fromMonth, basicPaise, daPaise, hraPaise, conveyancePaise, specialPaise, otherPaise,
                       nightPaise, overtimePaise, setBy))

struct Advance {
  std::int64_t id = 0;
  std::string givenOn;  // "YYYY-MM-DD"
  Paise amountPaise;
  Paise monthlyPaise;
  std::string mode;  // "cash", "upi" or "bank"
  Omit<std::string> note;
  Paise recoveredPaise;
  Paise leftPaise;
};
BOOST_DESCRIBE_STRUCT(Advance, (), (id, givenOn, amountPaise, monthlyPaise, mode, note, recoveredPaise, leftPaise))

// A one-off on a month's sheet: an addition or deduction in paise, or loss-of-pay days.
struct Extra {
  std::int64_t id = 0;
  std::int64_t staffId = 0;
  std::string name;
  std::string kind;  // "addition", "deduction" or "lop_days"
  std::int64_t amount = 0;
  std::string why;
  std::string by;
};
BOOST_DESCRIBE_STRUCT(Extra, (), (id, staffId, name, kind, amount, why, by))

struct SheetLine {
  std::int64_t staffId = 0;
  std::string name;
  std::int64_t daysInMonth = 0;
  std::int64_t lopDays = 0;
  std::int64_t lopFromLeave = 0;
  std::int64_t absentDays = 0;  // for the checker; no amount depends on it
  Paise grossPaise;
  Paise earnedPaise;
  std::int64_t nights = 0;
  Paise nightPaise;
  std::int64_t overtimeMinutes = 0;
  Paise overtimePaise;
  Paise advancePaise;
  Paise additionsPaise;
  Paise deductionsPaise;
  Paise netPaise;
  Structure parts;
  Omit<std::string> paidMode;
  Omit<std::string> paidOn;
};
BOOST_DESCRIBE_STRUCT(SheetLine, (),
                      (staffId, name, daysInMonth, lopDays, lopFromLeave, absentDays, grossPaise, earnedPaise, nights,
                       nightPaise, overtimeMinutes, overtimePaise, advancePaise, additionsPaise, deductionsPaise,
                       netPaise, parts, paidMode, paidOn))

struct Sheet {
  std::string month;
  std::string status;  // "none", "draft" or "locked"
  std::vector<SheetLine> lines;
  std::vector<Extra> extras;
  Paise totalPaise;
  Omit<std::string> lockedBy;
  Omit<std::string> lockedAt;  // RFC 3339
};
BOOST_DESCRIBE_STRUCT(Sheet, (), (month, status, lines, extras, totalPaise, lockedBy, lockedAt))

// One locked month of a person's payslips.
struct Payslip {
  std::string month;
  Paise netPaise;
  Omit<std::string> paid;  // the paid-on date
};
BOOST_DESCRIBE_STRUCT(Payslip, (), (month, netPaise, paid))

struct PayRecord {
  std::int64_t staffId = 0;
  std::string name;
  Optional<Structure> current;  // in force this month
  std::vector<Structure> structures;  // newest first
  std::vector<Advance> advances;
  std::vector<Payslip> payslips;
  std::int64_t wageShare = 0;  // basic and DA as a whole percentage of the gross
  Omit<std::string> bankLast4;
  Omit<std::string> bankIfsc;
};
BOOST_DESCRIBE_STRUCT(PayRecord, (),
                      (staffId, name, current, structures, advances, payslips, wageShare, bankLast4, bankIfsc))

// --- the arithmetic of one line, apart from the database ------------------------------------------

// Whole rupees, halves away from zero: 33,750 paise is 33,800 and -150 is -200.
Paise toRupee(Paise p);

// "YYYY-MM" with a month from 01 to 12.
bool isMonth(std::string_view s);

// The structure in force in `month`: the first of `newestFirst` whose month is not after it.
const Structure* structureFor(const std::vector<Structure>& newestFirst, std::string_view month);

// The month's calendar: its days in order, and for each whether the clinic is closed.
struct PayMonth {
  std::vector<std::string> days;  // "YYYY-MM-DD"
  std::vector<bool> closed;
  std::int64_t daysInMonth = 0;
};

struct PayLeaveSpan {
  std::string from, to;  // both included
  bool lop = false;      // a kind of leave without pay
};

// One attendance row; no minutes when it has no clock-out yet.
struct WorkedRow {
  std::string day;
  std::optional<std::int64_t> minutes;
};

struct ShiftSpan {
  std::int64_t minutes = 0;  // its length, across midnight included
  bool night = false;
};

// What one person's line is worked from.
struct PayInputs {
  Structure parts;
  std::vector<PayLeaveSpan> leave;  // approved requests reaching into the month
  std::optional<ShiftSpan> shift;
  std::vector<WorkedRow> attendance;
  std::vector<bool> weeklyOff;  // per day of the month
  std::int64_t lopExtra = 0;    // the "lop_days" one-offs
  Paise additions, deductions;
  Paise due;  // advances to recover this month
};

// A shift's length in minutes from its "HH:MM" ends; one that ends at or before its start runs
// past midnight. A time that does not read counts as 00:00.
std::int64_t shiftMinutes(std::string_view starts, std::string_view ends);

// Basic and DA as a whole percentage of the gross, the fraction dropped; 0 without a gross.
std::int64_t wageShare(const Structure& s);

// The line's figures (not the name, paid marks or staff id).
SheetLine workLine(const PayMonth& month, const PayInputs& in, std::string_view today);

// An advance as stored.
struct AdvanceRow {
  std::int64_t staffId = 0;
  std::int64_t id = 0;
  std::string givenOn;
  Paise amountPaise, monthlyPaise;
  std::string mode, note;
};
BOOST_DESCRIBE_STRUCT(AdvanceRow, (), (staffId, id, givenOn, amountPaise, monthlyPaise, mode, note))

// What pay reads of the employment record.
struct PayEmployment {
  std::string employeeCode, designation, bankAccount, bankIfsc;
};
BOOST_DESCRIBE_STRUCT(PayEmployment, (), (employeeCode, designation, bankAccount, bankIfsc))

// The advances in their order with what `recovered` pays off of each, oldest first.
std::vector<Advance> layAdvances(const std::vector<AdvanceRow>& rows, Paise recovered);

// What the month recovers of the laid advances: of each given before the next month's first day
// with some left, the monthly amount or what is left when that is less.
Paise advanceDue(const std::vector<Advance>& laid, std::string_view nextFirst);

// The whys of the person's one-offs of a kind on the sheet, in its order: " · a; b", or nothing.
std::string whys(const Sheet& sheet, std::int64_t staffId, std::string_view kind);

// Rupees from paise as "%.2f" writes them, without a floating-point step: -150 is "-1.50".
std::string rupeeText(Paise p);

class Salary {
 public:
  Salary(store::DB& db, const Branding* branding, Logger log, const Clock& clock = systemClock)
      : db_(&db), branding_(branding), log_(std::move(log)), clock_(&clock) {}

  // Operations named as the pay screens name them; their records are written service:: here,
  // where `Sheet` and `Payslip` are also the operations.
  PayRecord Record(const Ctx& ctx, std::int64_t staffId, const Staff& actor) const;
  void SetStructure(const Ctx& ctx, std::int64_t staffId, const Structure& s, const Staff& actor) const;
  void GiveAdvance(const Ctx& ctx, std::int64_t staffId, const Advance& a, const Staff& actor) const;
  // The person's locked months, newest first; not logged.
  std::vector<service::Payslip> MyPayslips(const Ctx& ctx, std::int64_t staffId) const;
  service::Sheet Sheet(const Ctx& ctx, std::string_view month, const Staff& actor) const;
  service::Sheet WorkOut(const Ctx& ctx, std::string_view month, const Staff& actor) const;
  service::Sheet AddExtra(const Ctx& ctx, std::string_view month, Extra e, const Staff& actor) const;
  service::Sheet Lock(const Ctx& ctx, std::string_view month, const Staff& actor) const;
  void MarkPaid(const Ctx& ctx, std::string_view month, std::int64_t staffId, std::string_view mode,
                const Staff& actor) const;

  // The person's payslip of the month as a PDF on the letterhead of bills.
  pdf::Doc Payslip(const Ctx& ctx, std::string_view month, std::int64_t staffId, const Staff& actor) const;
  // The month's salary sheet as CSV, made whole into `out` before anything is answered.
  void CSV(const Ctx& ctx, std::string_view month, std::string& out, const Staff& actor) const;

 private:
  struct RunState {
    std::int64_t id = 0;
    std::string status = "none";
  };
  // Writes one pay log row; a failure is logged and passed over.
  void log(const Ctx& ctx, std::int64_t staffId, std::string_view action, std::string_view detail,
           const Staff& actor) const;
  std::vector<Structure> structures(const Ctx& ctx, std::int64_t staffId) const;
  std::vector<service::Payslip> payslips(const Ctx& ctx, std::int64_t staffId) const;
  std::vector<Advance> advances(store::On on, const Ctx& ctx, std::int64_t staffId,
                                std::optional<std::string_view> month) const;
  RunState run(const Ctx& ctx, std::string_view month) const;
  // The transaction of a work-out: takes the month's run (made when `create`), refuses a locked
  // one, writes every line anew, and locks the month when `lock`.
  void write(const Ctx& ctx, std::string_view month, bool create, bool lock, const Staff& actor,
             const Extra* extra) const;
  std::string today() const;

  store::DB* db_;
  const Branding* branding_;
  Logger log_;
  const Clock* clock_;
};

}  // namespace sv::service
