#pragma once
// Laboratory quality control. A control is one lot of one level of a control material on one
// analyser, with a target mean and SD per test code; every change of a target is logged. Control
// runs come from the analysers (offered to File before a result is filed as a patient's) or are
// typed in; a run whose control is known is judged at once by z-score and the Westgard rules, and
// a rejected value opens a rejection that holds that test's patient results on the analyser.
//
// Test codes are compared without regard to case everywhere here; every rounding is half away
// from zero. Each change runs in one transaction (filing a run with its values and its check,
// placing a run with its check, saving a control with its targets) and publishes one lab "qc"
// event after the commit, so a failure leaves nothing half-written and no screen reloads for it.
// Nothing is kept between calls.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analyser/message.hpp"
#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "modules/documents/branding.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
class Tx;
}  // namespace store
namespace realtime {
class Hub;
}
}  // namespace sv

namespace sv::service {

// The chart's and the month log's records, declared after the class.
struct QCChart;
struct QCMonthDoc;
struct QCMonthSpan;

// The refusals quality control answers with 400 and its own sentence. The last two belong to
// closing a rejection.
inline const ErrorKind ErrControlForm{"a control needs a name, and each test a target mean and an SD above zero"};
inline const ErrorKind ErrSampleNameTaken{"another control on this analyser is already sent with that name"};
inline const ErrorKind ErrNewLot{"a new lot is a new control: add it, and retire this one"};
inline const ErrorKind ErrLotLapsed{"that lot's use-until date has passed"};
inline const ErrorKind ErrNoQCValue{"enter a value for at least one test"};
inline const ErrorKind ErrSayWhatWasDone{"say what was done about it"};
inline const ErrorKind ErrRerunFirst{"run the control again first: it closes once a rerun is in control"};

// One sample's results as the analyser side reads them from a message.
namespace analyser = sv::analyser;

struct QCTarget {
  std::string code;
  Omit<std::string> analyte;
  Omit<std::string> unit;
  double mean = 0;
  double sd = 0;
  std::string source;  // "insert" or "own"
};
BOOST_DESCRIBE_STRUCT(QCTarget, (), (code, analyte, unit, mean, sd, source))

struct QCControl {
  std::int64_t id = 0;  // 0 in a request that adds a control
  std::int64_t analyserId = 0;
  Omit<std::string> analyser;
  std::string name;
  std::string level;
  std::string lot;
  std::string useUntil;    // YYYY-MM-DD or empty
  std::string sampleName;  // upper case
  bool active = false;
  bool expired = false;
  std::int64_t runs = 0;
  std::vector<QCTarget> targets;
};
BOOST_DESCRIBE_STRUCT(QCControl, (),
                      (id, analyserId, analyser, name, level, lot, useUntil, sampleName, active, expired, runs, targets))

struct QCStats {
  std::int64_t n = 0;
  double mean = 0;
  double sd = 0;
  double cv = 0;  // per cent
};
BOOST_DESCRIBE_STRUCT(QCStats, (), (n, mean, sd, cv))

struct QCValue {
  std::string code;
  Omit<std::string> analyte;
  Omit<std::string> unit;
  double value = 0;
  std::optional<double> z;
  std::vector<std::string> rules;
  std::string verdict;  // empty while the run is unplaced
};
BOOST_DESCRIBE_STRUCT(QCValue, (), (code, analyte, unit, value, z, rules, verdict))

struct QCRun {
  std::int64_t id = 0;
  std::int64_t analyserId = 0;
  std::string analyser;
  Optional<std::int64_t> controlId;  // left out while unplaced
  Omit<std::string> control;         // the control label
  std::string sample;
  std::string verdict;
  std::string at;  // "2 Jan 3:04 PM", local
  bool byHand = false;
  bool mock = false;
  std::vector<QCValue> values;
};
BOOST_DESCRIBE_STRUCT(QCRun, (), (id, analyserId, analyser, controlId, control, sample, verdict, at, byHand, mock, values))

// The corrective actions a rejection can be closed with, in the order the screen offers them.
inline const std::vector<std::string> qcActions{
    "Reran the control", "Fresh vial", "Recalibrated", "New reagent lot", "Cleaned \u00b7 maintenance", "Service call"};

// The latest value of the rejected test on its control after the rejected one.
struct QCRerun {
  double value = 0;
  std::string verdict;
  std::string at;  // "3:04 PM", local; empty when the time does not read
  std::int64_t valueId = 0;  // what a closing records; not sent
};
BOOST_DESCRIBE_STRUCT(QCRerun, (), (value, verdict, at))

// An open rejection as the QC screen shows it.
struct QCRejection {
  std::int64_t id = 0;
  std::int64_t analyserId = 0;
  std::string analyser;
  std::int64_t controlId = 0;
  std::string control;  // the control label
  std::string code;
  Omit<std::string> analyte;
  Omit<std::string> unit;
  double value = 0;
  double z = 0;  // 0 when none was stored
  std::vector<std::string> rules;
  std::string at;  // opened, "2 Jan 3:04 PM" local
  Optional<QCRerun> rerun;
  std::int64_t waiting = 0;  // patient runs it holds
};
BOOST_DESCRIBE_STRUCT(QCRejection, (),
                      (id, analyserId, analyser, controlId, control, code, analyte, unit, value, z, rules, at, rerun,
                       waiting))

// One held test of one patient run, as the analyser side shows it.
struct QCHold {
  std::string why;
  std::string released;  // "<reason> — <name>" once an override released it; empty while held
};

// An active control on the QC screen with the verdict of its last run today.
struct QCState : QCControl {
  std::string verdict = "none";
  Omit<std::string> lastAt;   // "3:04 PM" for a run of today
  Omit<std::string> summary;  // "GLU 1-2s · CHOL 2-2s R-4s"
};
BOOST_DESCRIBE_STRUCT(QCState, (QCControl), (verdict, lastAt, summary))

// The QC screen of the day.
struct QCToday {
  std::vector<QCState> controls;
  std::vector<QCRun> unplaced;
  std::vector<QCRejection> rejections;
  std::int64_t needs = 0;  // open rejections and unplaced runs
};

// What the Westgard rules make of one value.
struct Judgement {
  std::vector<std::string> rules;  // in the order of the rules
  std::string verdict;             // "in", "warning" or "rejected"
};

// Judges z against the control's history H and the other levels' latest values O (z-scores,
// newest first): 1-3s, 2-2s and R-4s reject; 4-1s, 10x and 1-2s (alone) warn.
Judgement Westgard(std::span<const double> history, std::span<const double> otherLevels, double z);

// n, mean, sample SD and CV of the values: mean and SD to four decimals, CV in per cent to one.
QCStats statsOf(std::span<const double> values);

// How every QC answer names a control: "2 · Chem Control", or the name alone without a level.
std::string controlLabel(std::string_view level, std::string_view name);
// "2 Jan 3:04 PM", local.
std::string dayAndClock(Time t);
// The same of a stored time; empty when it does not read.
std::string dayAndClock(std::string_view stored);

class LabQC {
 public:
  LabQC(store::DB& db, realtime::Hub& hub, const Clock& clock);

  // The controls of the analyser (every analyser when 0), active ones only unless `all`, each
  // with its targets; by analyser, active first, level, name.
  std::vector<QCControl> Controls(const Ctx& ctx, std::int64_t analyserId, bool all) const;
  // One control, active or retired, of any analyser; ErrNotFound when there is none.
  QCControl control(const Ctx& ctx, store::On on, std::int64_t id) const;
  // The control's targets in the order they were first added.
  std::vector<QCTarget> targets(const Ctx& ctx, store::On on, std::int64_t controlId, std::int64_t analyserId) const;
  // Adds (id 0) or edits a control with its whole list of targets.
  QCControl SaveControl(const Ctx& ctx, QCControl in, const Staff& by) const;
  // Writes one change of a target (`before` none for a new one) inside the caller's transaction.
  void logTarget(const Ctx& ctx, store::On tx, std::int64_t controlId, std::string_view code,
                 const std::optional<QCTarget>& before, std::int64_t runs, const QCTarget& now, const Staff& by) const;
  // Statistics of the lab's own accepted values of the control and test, of all time.
  QCStats own(const Ctx& ctx, std::int64_t controlId, std::string_view code) const;
  // Today's local date, YYYY-MM-DD.
  std::string isoToday() const;

  // Takes a control result of the analyser (true: not a patient's result, filed here).
  bool File(const Ctx& ctx, std::int64_t analyserId, std::string_view message, bool mock,
            const analyser::Result& result) const;
  // A run typed in for the control, keyed by its target codes as spelled; judged at once.
  QCRun Enter(const Ctx& ctx, std::int64_t controlId, const std::map<std::string, double>& values,
              const Staff& by) const;
  // Files a run with its values (and, when the control is known, its check) in one transaction.
  std::int64_t record(const Ctx& ctx, std::int64_t analyserId, std::int64_t controlId, std::string_view sample,
                      std::string_view message, bool mock, std::int64_t enteredBy, const std::vector<std::string>& codes,
                      const std::map<std::string, double>& values) const;
  // Puts an unplaced run on an active control of its analyser and judges it.
  QCRun Place(const Ctx& ctx, std::int64_t runId, std::int64_t controlId) const;
  // Deletes a run that is still unplaced.
  void Discard(const Ctx& ctx, std::int64_t runId) const;
  // Judges every value of a run whose control is set, inside the caller's transaction.
  void check(const Ctx& ctx, store::On tx, std::int64_t runId) const;
  // z-scores against `target` of the control's accepted earlier values of the test, newest first,
  // at most nine.
  std::vector<double> history(const Ctx& ctx, store::On on, std::int64_t controlId, std::string_view code,
                              std::int64_t runId, const QCTarget& target) const;
  // The latest accepted value of the test of each other control of the analyser within the hour
  // before `received`, as a z-score against that control's own target, newest first.
  std::vector<double> otherLevels(const Ctx& ctx, store::On on, std::int64_t analyserId, std::int64_t controlId,
                                  std::string_view code, std::int64_t runId, Time received) const;
  // A run as the screens read it; ErrNotFound when there is none.
  QCRun Run(const Ctx& ctx, std::int64_t runId) const;

  // The open rejections, oldest first, each with its latest rerun and the patient runs it holds.
  std::vector<QCRejection> openRejections(const Ctx& ctx) const;
  // The latest rerun of the rejection, whatever its verdict; none when there is none yet.
  std::optional<QCRerun> rerun(const Ctx& ctx, std::int64_t rejectionId) const;
  // Records what was done about a rejection and closes it once a rerun is in control.
  void Close(const Ctx& ctx, std::int64_t rejectionId, const std::vector<std::string>& actions,
             std::string_view note, const Staff& by) const;
  // The held tests of a patient run of the analyser received at `received`, by upper-cased code.
  std::map<std::string, QCHold> holds(const Ctx& ctx, std::int64_t analyserId, std::int64_t runId,
                                      Time received) const;
  // Whether the analyser has an active control but no QC run on the local day of `t`.
  bool noneToday(const Ctx& ctx, std::int64_t analyserId, Time t) const;
  // The QC screen: the active controls with today's verdicts, the unplaced runs, the open rejections.
  QCToday Today(const Ctx& ctx) const;

  // The Levey-Jennings chart of the control's test for the local month "YYYY-MM" (empty: this
  // month). ErrNotFound for an unknown control or a month that does not read.
  QCChart Chart(const Ctx& ctx, std::int64_t controlId, std::string_view code, std::string_view month) const;
  // The same for a control already read and a month already found.
  QCChart chartOf(const Ctx& ctx, QCControl control, std::string_view code, const QCMonthSpan& span) const;
  // Takes the lab's own mean and SD of the control's test as its target, once 20 accepted values
  // with a spread are there (ErrOwnTooFew before); this month's chart of the pair.
  QCChart UseOwn(const Ctx& ctx, std::int64_t controlId, std::string_view code, const Staff& by) const;
  // The month's QC log on the letterhead for "reports" (or the one asked for by id), for the web
  // client to lay out. ErrNotFound for a month that does not read or when no letterhead is set up.
  QCMonthDoc Month(const Ctx& ctx, std::string_view month, std::int64_t letterheadId, const Staff& by) const;

 private:
  void changed(const Ctx& ctx) const;
  // Changes of one analyser's sample names take turns, so that a test for a clash and the write
  // that follows it see the same controls.
  static void lockSampleNames(const Ctx& ctx, store::Tx& tx, std::int64_t analyserId);

  store::DB* db_;
  realtime::Hub* hub_;
  const Clock* clock_;
};

// -- the chart, the lab's own target and the month's QC log ------------------------------------

// The lab's own mean and SD are taken from at least this many accepted values.
inline constexpr std::int64_t kOwnTargetRuns = 20;
inline const ErrorKind ErrOwnTooFew{"the lab's own mean and SD need 20 runs in control or warning first"};

// A local calendar month: its text "YYYY-MM" and its stored-time bounds, from its first instant
// up to, not including, the next month's. Empty text is the month of `now`; any text not of that
// form ("2026-3"), or of a year outside 1900 to 2199, is ErrNotFound.
struct QCMonthSpan {
  std::string month;
  Time from{};
  Time to{};
};
QCMonthSpan qcMonth(std::string_view text, Time now);

// A stored comma-separated list of names (rules, actions); the empty text is the empty list.
std::vector<std::string> commaList(std::string_view text);

// One control value on the chart.
struct QCPoint {
  std::int64_t runId = 0;
  std::string at;   // the run's received time, RFC 3339 local; empty when the stored time does not read
  std::string day;  // the same as "2 Jan 3:04 PM"
  double value = 0;
  std::optional<double> z;
  std::vector<std::string> rules;
  std::string verdict;
  bool byHand = false;  // typed in by a person
};
BOOST_DESCRIBE_STRUCT(QCPoint, (), (runId, at, day, value, z, rules, verdict, byHand))

struct QCTargetChange {
  std::string at;  // "2 Jan 2006"
  double mean = 0;
  double sd = 0;
  std::string source;    // "insert" or "own"
  std::int64_t runs = 0;  // the values the lab's own was taken from; 0 for the insert sheet
  std::string by;
};
BOOST_DESCRIBE_STRUCT(QCTargetChange, (), (at, mean, sd, source, runs, by))

struct QCChart {
  QCControl control;
  std::string code;  // as the matching target writes it, else as asked
  std::string analyte;
  std::string unit;
  std::string month;
  std::optional<QCTarget> target;
  std::vector<QCPoint> points;  // by received time, then run
  QCStats stats;                // the month's "in" and "warning" values
  QCStats own;                  // the same of all time
  bool canOwn = false;
  std::vector<QCTargetChange> changes;  // of all time, newest first
};
BOOST_DESCRIBE_STRUCT(QCChart, (),
                      (control, code, analyte, unit, month, target, points, stats, own, canOwn, changes))

struct QCMonthRow {
  std::string control;  // the control label
  std::string lot;
  std::string code;
  std::string analyte;
  std::string unit;
  QCStats stats;
  std::optional<QCTarget> target;
  std::int64_t runs = 0;  // points of any verdict
  std::int64_t warnings = 0;
  std::int64_t rejected = 0;
  std::vector<QCPoint> points;
};
BOOST_DESCRIBE_STRUCT(QCMonthRow, (),
                      (control, lot, code, analyte, unit, stats, target, runs, warnings, rejected, points))

struct QCMonthMachine {
  std::string analyser;
  std::vector<QCMonthRow> rows;
};
BOOST_DESCRIBE_STRUCT(QCMonthMachine, (), (analyser, rows))

struct QCMonthRejection {
  std::string at;  // opened, "2 Jan 3:04 PM"
  std::string analyser;
  std::string control;
  std::string code;
  double value = 0;
  double z = 0;  // 0 when the value has none
  std::vector<std::string> rules;
  std::vector<std::string> actions;
  std::string note;
  std::string closedBy;  // empty while open
  std::string closedAt;  // "2 Jan 3:04 PM", empty while open
  std::optional<double> rerun;  // the closing rerun's value
};
BOOST_DESCRIBE_STRUCT(QCMonthRejection, (),
                      (at, analyser, control, code, value, z, rules, actions, note, closedBy, closedAt, rerun))

struct QCMonthNote {
  std::string at;  // "2 Jan 3:04 PM"
  std::string what;
  std::string by;
};
BOOST_DESCRIBE_STRUCT(QCMonthNote, (), (at, what, by))

struct QCMonthDoc {
  Letterhead letterhead;
  std::string creditLine;
  std::string month;
  std::string label;  // "January 2006"
  std::vector<QCMonthMachine> machines;
  std::vector<QCMonthRejection> rejections;
  std::vector<QCMonthNote> targets;
  std::vector<QCMonthNote> released;
  std::string printedBy;
  std::string printedAt;  // RFC 3339, local
};
BOOST_DESCRIBE_STRUCT(QCMonthDoc, (),
                      (letterhead, creditLine, month, label, machines, rejections, targets, released, printedBy,
                       printedAt))

}  // namespace sv::service
