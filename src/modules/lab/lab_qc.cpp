/*
 * Stores control materials with their target values, and works out the statistics of control
 * values. A save cleans the request, checks it, and then in one transaction writes the control,
 * brings its stored targets into line with the request and logs each target added or changed;
 * after that it announces the change and reads the control back. Reads turn rows into controls
 * first and fetch the targets of each afterwards. The class holds only pointers to the database,
 * hub and clock, which must outlive it.
 */
#include "modules/lab/lab_qc.hpp"

#include <cmath>
#include <numeric>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "domain/decimal.hpp"
#include "modules/lab/lab_rows.hpp"
#include "modules/lab/queries.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// A stored target with its row, keyed by the upper-cased code while a save walks the request.
struct StoredTarget {
  std::int64_t id = 0;
  QCTarget target;
};

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Expects texts already trimmed, since a name of blanks would otherwise pass as not empty. An
// empty use-until date is allowed, one that does not read is refused.
void checkForm(const QCControl& c) {
  if (c.name.empty() || (!c.useUntil.empty() && !startOfDay(c.useUntil))) throw refuse(ErrControlForm, 400);
  std::set<std::string, std::less<>> seen;
  for (const auto& t : c.targets) {
    // Codes are compared in upper case, so "glu" and "GLU" in one request count as a duplicate and
    // are refused.
    if (t.code.empty() || !seen.insert(asciiUpper(t.code)).second) throw refuse(ErrControlForm, 400);
    // The finite test is needed beside the sign test, because an infinite SD is also above zero.
    if (!std::isfinite(t.mean) || !std::isfinite(t.sd) || !(t.sd > 0)) throw refuse(ErrControlForm, 400);
  }
}

}  // namespace

void LabQC::lockSampleNames(const Ctx& ctx, store::Tx& tx, std::int64_t analyserId) {
  // The analyser's id is part of the key, so saves on different analysers do not share a lock.
  store::LockCounter(ctx, tx, fmt::format("qc_sample_name:{}", analyserId));
}

std::string controlLabel(std::string_view level, std::string_view name) {
  if (level.empty()) return std::string(name);
  return fmt::format("{} \u00b7 {}", level, name);
}

std::string dayAndClock(Time t) { return dayMonth(t) + " " + clock12(t); }

std::string dayAndClock(std::string_view stored) {
  auto t = ParseSQLTime(stored);
  return t ? dayAndClock(*t) : std::string();
}

// Pieces are kept untrimmed, and so are empty ones between commas: "a,,b" gives three pieces. A
// trailing comma adds none: "a," gives one.
std::vector<std::string> commaList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

QCStats statsOf(std::span<const double> values) {
  QCStats s;
  s.n = static_cast<std::int64_t>(values.size());
  if (values.empty()) return s;
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  double sd = 0;
  // A single value has no spread to measure, and dividing by n - 1 would divide by zero, so its SD
  // stays 0.
  if (values.size() >= 2) {
    double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    sd = std::sqrt(squares / static_cast<double>(values.size() - 1));
  }
  // Taken from the unrounded mean and SD, so it must come before or apart from their rounding. For
  // 4 and 5 the mean is 4.5 and the SD 0.7071; 0.15713 times 1000 rounds to 157, giving 15.7 per
  // cent. A mean of 0 gives 0 instead of a division by zero.
  s.cv = mean == 0 ? 0 : roundTo(sd / std::fabs(mean) * 1000, 0) / 10;
  s.mean = roundTo(mean, 4);
  s.sd = roundTo(sd, 4);
  return s;
}

LabQC::LabQC(store::DB& db, realtime::Hub& hub, const Clock& clock) : db_(&db), hub_(&hub), clock_(&clock) {}

void LabQC::changed(const Ctx& ctx) const {
  hub_->Publish(ctx, {.topic = realtime::topic::Lab, .kind = realtime::kind::QC});
}

std::string LabQC::isoToday() const { return localDay(clock_->now()); }

namespace {

// Leaves targets empty for the caller to fill. Both dates are YYYY-MM-DD, so comparing them as
// text orders them by date.
QCControl controlOf(QCControlRow row, std::string_view today) {
  QCControl c{.id = row.id,
              .analyserId = row.analyserId,
              .analyser = std::move(row.analyser),
              .name = std::move(row.name),
              .level = std::move(row.level),
              .lot = std::move(row.lot),
              .useUntil = std::move(row.useUntil),
              .sampleName = std::move(row.sampleName),
              .active = row.active,
              .runs = row.runs};
  // Still good on its use-until day.
  c.expired = !c.useUntil.empty() && c.useUntil < today;
  return c;
}

}  // namespace

std::vector<QCControl> LabQC::Controls(const Ctx& ctx, std::int64_t analyserId, bool all) const {
  // The flags choose which conditions the query carries; 0 adds none. The id is bound only when
  // the analyser condition is present, so that flag and the argument must change together.
  const unsigned active = all ? 0 : q::qc_controls_when::active;
  auto rows = analyserId != 0 ? db_->All(ctx, q::qc_controls.with(q::qc_controls_when::analyser | active), analyserId)
                              : db_->All(ctx, q::qc_controls.with(active));
  // Read once, so every control in the list is judged against the same day even if midnight passes
  // meanwhile.
  const auto today = isoToday();
  std::vector<QCControl> out;
  for (auto& row : rows) out.push_back(controlOf(std::move(row), today));
  for (auto& c : out) c.targets = targets(ctx, *db_, c.id, c.analyserId);
  return out;
}

// Reads both the row and its targets through `on`, so a caller inside a transaction gets both from
// that transaction.
QCControl LabQC::control(const Ctx& ctx, store::On on, std::int64_t id) const {
  auto row = on.Maybe(ctx, q::qc_controls.with(q::qc_controls_when::id), id);
  if (!row) throw Error(ErrNotFound);
  auto c = controlOf(std::move(*row), isoToday());
  c.targets = targets(ctx, on, c.id, c.analyserId);
  return c;
}

std::vector<QCTarget> LabQC::targets(const Ctx& ctx, store::On on, std::int64_t controlId,
                                     std::int64_t analyserId) const {
  // The query takes the analyser first and the control second, the reverse of this method's
  // parameters. Both are plain integers, so a swap would still compile.
  return on.All(ctx, q::qc_targets_of_control, analyserId, controlId);
}

QCControl LabQC::SaveControl(const Ctx& ctx, QCControl in, const Staff& by) const {
  in.name = trimmed(in.name);
  in.level = trimmed(in.level);
  in.lot = trimmed(in.lot);
  in.useUntil = trimmed(in.useUntil);
  // Upper-cased before the clash test and the write, so both use one spelling. Target codes below
  // are only trimmed and keep the case they were typed in.
  in.sampleName = asciiUpper(trimSpace(in.sampleName));
  for (auto& t : in.targets) t.code = trimmed(t.code);

  const bool adding = in.id == 0;
  if (adding) {
    checkForm(in);
    // Applies to new controls only: one whose lot has lapsed can still be edited. A date equal to
    // today passes.
    if (!in.useUntil.empty() && in.useUntil < isoToday()) throw refuse(ErrLotLapsed, 400);
  }
  // An added control is stored active whatever the request says, so it is tested as one.
  const bool active = adding || in.active;

  const auto now = clock_->now();
  std::int64_t id = in.id;
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    // An edit that would make it another control is told so first, whatever else is wrong with it.
    if (!adding) {
      auto was = tx.Maybe(ctx, q::qc_control_lot_for_update, id);
      if (!was) throw Error(ErrNotFound);
      const auto runs = tx.Value<std::int64_t>(ctx, q::qc_control_run_count, id);
      // The analyser can never be changed, while a lot can be corrected until the first run: "A1"
      // to "A2" passes with 0 runs and is refused with 1.
      if (was->analyserId != in.analyserId || (was->lot != in.lot && runs > 0)) throw refuse(ErrNewLot, 400);
      checkForm(in);
    }
    if (tx.Value<std::int64_t>(ctx, q::qc_analyser_count, in.analyserId) == 0) throw Error(ErrNotFound);
    lockSampleNames(ctx, t, in.analyserId);
    // Controls without a sample name, and those being saved as inactive, cannot clash and skip the
    // query. The control's own id is passed along with the name; it is 0 when adding.
    if (!in.sampleName.empty() && active &&
        tx.Value<std::int64_t>(ctx, q::qc_sample_name_clashes, in.analyserId, in.sampleName, in.id) > 0)
      throw refuse(ErrSampleNameTaken, 400);
    if (!adding) {
      tx.Exec(ctx, q::qc_control_update, in.name, in.level, in.lot, in.useUntil, in.sampleName, in.active, id);
    } else {
      // Replaces the 0 in `id`, which the target statements below and the read after the
      // transaction depend on.
      id = tx.InsertID(ctx, q::qc_control_insert, in.analyserId, in.name, in.level, in.lot, in.useUntil, in.sampleName,
                       by.id, now);
    }

    // Matched entries are erased as the request is walked, so what remains was left out of it and
    // gets deleted. With GLU and CHOL stored and "glu" and "UREA" sent, GLU is matched, UREA
    // inserted and CHOL deleted.
    std::map<std::string, StoredTarget, std::less<>> stored;
    for (auto& t : tx.All(ctx, q::qc_targets_stored, id))
      stored.emplace(asciiUpper(t.code),
                     StoredTarget{t.id, {.code = t.code, .mean = t.mean, .sd = t.sd, .source = t.source}});
    for (auto& want : in.targets) {
      // Overrides whatever source the request carries: a target written by this save is always
      // logged as "insert".
      want.source = "insert";
      auto it = stored.find(asciiUpper(want.code));
      if (it == stored.end()) {
        tx.Exec(ctx, q::qc_target_insert, id, want.code, want.mean, want.sd, by.id, now);
        logTarget(ctx, tx, id, want.code, std::nullopt, 0, want, by);
        continue;
      }
      // Moved out before the erase, which destroys the entry, because the old figures are still
      // needed for the comparison and the log.
      const auto before = std::move(it->second);
      stored.erase(it);
      // A target the save leaves as it is keeps its source, so the lab's own survives.
      if (before.target.mean == want.mean && before.target.sd == want.sd) continue;
      // The code is not among the values written, so the target keeps its stored spelling even
      // when the request uses another case; the log line uses the stored one too.
      tx.Exec(ctx, q::qc_target_set_insert, want.mean, want.sd, by.id, now, before.id);
      logTarget(ctx, tx, id, before.target.code, before.target, 0, want, by);
    }
    // The change log of a removed target stays.
    for (const auto& [code, gone] : stored) tx.Exec(ctx, q::qc_target_delete, gone.id);
  });
  changed(ctx);
  // Returned from a fresh read rather than from the request, so the caller sees the stored rows
  // and a newly worked out expired flag.
  return control(ctx, *db_, id);
}

void LabQC::logTarget(const Ctx& ctx, store::On tx, std::int64_t controlId, std::string_view code,
                      const std::optional<QCTarget>& before, std::int64_t runs, const QCTarget& now,
                      const Staff& by) const {
  // Both stay empty for a target that had no earlier value, which keeps a first entry apart from a
  // change from 0.
  std::optional<double> oldMean, oldSD;
  if (before) oldMean = before->mean, oldSD = before->sd;
  tx.Exec(ctx, q::qc_target_change_insert, controlId, code, oldMean, oldSD, now.mean, now.sd, now.source, runs, by.id,
          clock_->now());
}

QCStats LabQC::own(const Ctx& ctx, std::int64_t controlId, std::string_view code) const {
  // With no values found the result is all zeros with n 0, so callers should look at n before
  // using the mean or SD.
  return statsOf(db_->All<double>(ctx, q::qc_own_values, controlId, code));
}

}  // namespace sv::service
