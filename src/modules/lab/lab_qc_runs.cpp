// Control runs: filing them from the analysers and by hand, placing and discarding the unplaced
// ones, the Westgard check and the run as the screens read it.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "domain/decimal.hpp"
#include "domain/errors.hpp"
#include "modules/lab/lab_qc.hpp"
#include "modules/lab/lab_rows.hpp"
#include "modules/lab/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Orders the verdicts so that check can keep the worst one as the run's; any text other than
// "rejected" and "warning" counts as low as "in".
int rank(std::string_view verdict) { return verdict == "rejected" ? 2 : verdict == "warning" ? 1 : 0; }

}  // namespace

// Judges z, the new value's distance from its target in SDs. h holds the same control's earlier z
// values and must come newest first; o holds those of the analyser's other controls. The rules are
// tried in turn and several may be listed, but a single rejecting one decides the verdict. With z
// 2.4, a newest h of 2.1 gives 2-2s and "rejected"; a newest h of 0.5 and an empty o give 1-2s and
// "warning".
Judgement Westgard(std::span<const double> h, std::span<const double> o, double z) {
  auto anyOther = [&](auto pred) { return std::any_of(o.begin(), o.end(), pred); };
  // A history shorter than n cannot break a rule that needs n values, and the size test also keeps
  // the iterator inside the span.
  auto newest = [&](std::size_t n, auto pred) { return h.size() >= n && std::all_of(h.begin(), h.begin() + n, pred); };
  // The limits are strict: a z of exactly 2 is not above 2.
  auto above = [](double limit) { return [limit](double v) { return v > limit; }; };
  auto below = [](double limit) { return [limit](double v) { return v < limit; }; };

  Judgement j;
  bool rejected = false;
  auto broke = [&](const char* rule, bool rejects) {
    j.rules.emplace_back(rule);
    rejected = rejected || rejects;
  };
  if (std::fabs(z) > 3) broke("1-3s", true);
  if ((z > 2 && (newest(1, above(2)) || anyOther(above(2)))) || (z < -2 && (newest(1, below(-2)) || anyOther(below(-2)))))
    broke("2-2s", true);
  // Only the other controls are compared here, not this control's own past: 2.3 on one and -2.1 on
  // another lie 4.4 SD apart.
  if ((z > 2 && anyOther(below(-2))) || (z < -2 && anyOther(above(2)))) broke("R-4s", true);
  // The new value is the fourth of the four, so three come from the history. This rule and the
  // next only warn.
  if ((z > 1 && newest(3, above(1))) || (z < -1 && newest(3, below(-1)))) broke("4-1s", false);
  // Nine earlier values and this one make ten on one side of the mean; a z of exactly 0 belongs to
  // neither side.
  if ((z > 0 && newest(9, above(0))) || (z < 0 && newest(9, below(0)))) broke("10x", false);
  // Named only when no other rule has explained the value, so it never stands beside another rule.
  if (std::fabs(z) > 2 && j.rules.empty()) broke("1-2s", false);
  j.verdict = rejected ? "rejected" : j.rules.empty() ? "in" : "warning";
  return j;
}

// Returns false, with nothing stored, when the message is not a control run. It is one if its
// sample name belongs to a control of the analyser, if the result is flagged as a control, or if
// the name starts with QC in either case. A run that matches no control is filed with controlId 0
// and stays unjudged until Place puts it on one.
bool LabQC::File(const Ctx& ctx, std::int64_t analyserId, std::string_view message, bool mock,
                 const analyser::Result& result) const {
  const auto sample = asciiUpper(trimSpace(result.sample));
  std::int64_t controlId = 0;
  if (!sample.empty())
    controlId = db_->Maybe<std::int64_t>(ctx, q::qc_control_by_sample_name, analyserId, sample).value_or(0);
  if (controlId == 0 && !result.control && !(sample.size() >= 2 && sample.starts_with("QC"))) return false;

  // One value per test, whatever the case it is sent in: the first spelling, the last number.
  std::vector<std::string> codes;
  std::map<std::string, double> values;
  std::map<std::string, std::string, std::less<>> spelling;
  for (const auto& v : result.values) {
    // Values without a code or a finite number are left out; the run is filed even if none remain.
    if (v.code.empty() || !v.num || !std::isfinite(*v.num)) continue;
    auto [it, first] = spelling.emplace(asciiUpper(v.code), v.code);
    if (first) codes.push_back(v.code);
    // Keyed by the first spelling, the one held in codes, because record looks each code up with
    // at(). "Glu" 5.1 followed by "GLU" 5.3 files one value, Glu 5.3.
    values[it->second] = *v.num;
  }
  record(ctx, analyserId, controlId, sample, message, mock, 0, codes, values);
  return true;
}

QCRun LabQC::Enter(const Ctx& ctx, std::int64_t controlId, const std::map<std::string, double>& values,
                   const Staff& by) const {
  const auto c = control(ctx, *db_, controlId);
  // An inactive control is answered as if it did not exist.
  if (!c.active) throw Error(ErrNotFound);
  // The screen keys the values by the codes it was given, so they match as spelled.
  std::vector<std::string> codes;
  std::map<std::string, double> kept;
  // Walking the targets instead of the values drops each code this control has no target for.
  for (const auto& t : c.targets) {
    auto it = values.find(t.code);
    if (it == values.end() || !std::isfinite(it->second)) continue;
    codes.push_back(t.code);
    kept.emplace(t.code, it->second);
  }
  if (codes.empty()) throw refuse(ErrNoQCValue, 400);
  return Run(ctx, record(ctx, c.analyserId, c.id, c.sampleName, "", false, by.id, codes, kept));
}

// Shared by File and Enter. Each entry of codes must be a key of values, or at() throws inside the
// transaction. A controlId or enteredBy of 0 means there is none.
std::int64_t LabQC::record(const Ctx& ctx, std::int64_t analyserId, std::int64_t controlId, std::string_view sample,
                           std::string_view message, bool mock, std::int64_t enteredBy,
                           const std::vector<std::string>& codes, const std::map<std::string, double>& values) const {
  // The run, its values and its check stand or fall together: a run left unjudged on its control
  // would open no rejection and hold no patient result of a test that may be out of control.
  std::int64_t runId = 0;
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    runId = tx.InsertID(ctx, q::qc_run_insert, analyserId, store::orNull(controlId), sample, message, mock,
                        store::orNull(enteredBy), clock_->now());
    for (const auto& code : codes) tx.Exec(ctx, q::qc_value_insert, runId, code, values.at(code));
    // Comes after the inserts, since check reads the run and its values back through the same
    // transaction.
    if (controlId != 0) check(ctx, tx, runId);
  });
  changed(ctx);
  return runId;
}

// Placing and judging share one transaction, so a run whose check fails stays unplaced.
QCRun LabQC::Place(const Ctx& ctx, std::int64_t runId, std::int64_t controlId) const {
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    // Locked, so that of two placings at once the second sees the first one's verdict.
    const auto run = tx.Maybe(ctx, q::qc_run_for_update, runId);
    if (!run) throw Error(ErrNotFound);
    const auto& sample = run->sampleName;
    const auto analyser = run->analyserId;
    if (run->verdict != "unplaced") throw refuse(domain::ErrRunMovedOn, 409);
    const auto c = control(ctx, tx, controlId);
    // A control of another analyser is refused as not found, like an inactive one.
    if (c.analyserId != analyser || !c.active) throw Error(ErrNotFound);
    // Taken before the holders of the sample name are counted, so that two placings on one
    // analyser do not both find the name free.
    lockSampleNames(ctx, t, analyser);
    auto placed = tx.Exec(ctx, q::qc_run_place, c.id, runId);
    if (placed.rowsAffected == 0) throw refuse(domain::ErrRunMovedOn, 409);
    // Later results sent under this sample id then file on the control by themselves.
    if (c.sampleName.empty() && !sample.empty() &&
        tx.Value<std::int64_t>(ctx, q::qc_sample_name_holders, analyser, sample) == 0)
      tx.Exec(ctx, q::qc_control_set_sample_name, sample, c.id);
    // Must follow the placing: check takes the control from the stored run and throws if there is
    // none.
    check(ctx, tx, runId);
  });
  changed(ctx);
  return Run(ctx, runId);
}

void LabQC::Discard(const Ctx& ctx, std::int64_t runId) const {
  // Only while unplaced: a run placed a moment ago keeps its judged values.
  auto r = db_->Exec(ctx, q::qc_run_discard, runId);
  // No row changed may mean that the run was placed, already discarded or never there; all get the
  // same 409.
  if (r.rowsAffected == 0) throw refuse(domain::ErrRunMovedOn, 409);
  changed(ctx);
}

// Judges each value of a placed run, opens a rejection for each rejected one and stores the worst
// verdict on the run. Uses the caller's transaction, so an error here undoes the caller's writes
// too.
void LabQC::check(const Ctx& ctx, store::On tx, std::int64_t runId) const {
  const auto run = tx.Maybe(ctx, q::qc_run_to_check, runId);
  if (!run) throw Error(ErrNotFound);
  const auto& controlId = run->controlId;
  const auto analyser = run->analyserId;
  const auto& receivedAt = run->receivedAt;
  if (!controlId) throw Error(fmt::format("control run {} has no control to be checked against", runId));
  const auto received = ParseSQLTime(receivedAt);
  if (!received) throw Error(fmt::format("control run {} was received at \"{}\", which does not read", runId, receivedAt));

  std::map<std::string, QCTarget, std::less<>> byCode;
  for (auto& t : targets(ctx, tx, *controlId, analyser)) byCode.emplace(asciiUpper(t.code), std::move(t));
  std::string runVerdict = "in";
  for (const auto& v : tx.All(ctx, q::qc_values_of_run, runId)) {
    auto it = byCode.find(asciiUpper(v.code));
    // A value without a target has no say in the run's verdict: a run holding only such values
    // ends as "in".
    if (it == byCode.end()) {
      tx.Exec(ctx, q::qc_value_no_target, v.id);
      continue;
    }
    const auto& target = it->second;
    const auto h = history(ctx, tx, *controlId, v.code, runId, target);
    const auto o = otherLevels(ctx, tx, analyser, *controlId, v.code, runId, *received);
    const double z = (v.value - target.mean) / target.sd;
    const auto j = Westgard(h, o, z);
    const auto rules = fmt::format("{}", fmt::join(j.rules, ","));
    // Only the stored z is rounded; the rules saw the full one. A z of 2.004 breaks 1-2s although
    // it is stored as 2.
    tx.Exec(ctx, q::qc_value_judge, roundTo(z, 2), rules, j.verdict, v.id);
    if (j.verdict == "rejected")
      tx.Exec(ctx, q::qc_rejection_insert, v.id, *controlId, analyser, v.code, rules, *received);
    // Values judged "in", "rejected" and "warning" leave the run "rejected", whatever their order.
    if (rank(j.verdict) > rank(runVerdict)) runVerdict = j.verdict;
  }
  tx.Exec(ctx, q::qc_run_set_verdict, runVerdict, runId);
}

// Works the z values out again from the raw values and the present target, so after a target
// change old and new values are measured alike. The query's order is kept, and Westgard relies on
// it.
std::vector<double> LabQC::history(const Ctx& ctx, store::On on, std::int64_t controlId, std::string_view code,
                                   std::int64_t runId, const QCTarget& target) const {
  auto z = on.All<double>(ctx, q::qc_history_values, controlId, runId, code);
  for (auto& v : z) v = (v - target.mean) / target.sd;
  return z;
}

// Takes one z per other control of the analyser, from an hour before the run onwards: for a run
// received at 09:30, from 08:30. Each is measured against its own mean and SD, since controls of
// different levels share no target.
std::vector<double> LabQC::otherLevels(const Ctx& ctx, store::On on, std::int64_t analyserId, std::int64_t controlId,
                                       std::string_view code, std::int64_t runId, Time received) const {
  std::vector<double> z;
  std::vector<std::int64_t> seen;
  for (const auto& v : on.All(ctx, q::qc_other_level_values, code, analyserId, controlId, runId,
                              received - std::chrono::hours(1), code)) {
    if (std::find(seen.begin(), seen.end(), v.controlId) != seen.end()) continue;  // only its latest
    seen.push_back(v.controlId);
    z.push_back((v.value - v.mean) / v.sd);
  }
  return z;
}

// Throws ErrNotFound for a run that is gone; Today relies on this to skip one discarded while it
// reads the list.
QCRun LabQC::Run(const Ctx& ctx, std::int64_t runId) const {
  auto row = db_->Maybe(ctx, q::qc_run_by_id, runId);
  if (!row) throw Error(ErrNotFound);
  QCRun run{.id = row->id,
            .analyserId = row->analyserId,
            .analyser = std::move(row->analyser),
            .sample = std::move(row->sample),
            .verdict = std::move(row->verdict),
            .at = dayAndClock(row->receivedAt),
            .byHand = row->enteredBy.has_value(),
            .mock = row->mock};
  if (row->controlId) {
    run.controlId = *row->controlId;
    run.control = controlLabel(row->level.value_or(""), row->name.value_or(""));
  }
  const bool unplaced = !row->controlId;
  for (auto& r : db_->All(ctx, q::qc_values_shown, run.analyserId, runId)) {
    QCValue v{.code = std::move(r.code),
              .analyte = std::move(r.analyte),
              .unit = std::move(r.unit),
              .value = r.value,
              .z = r.z,
              .rules = commaList(r.rules),
              .verdict = std::move(r.verdict)};
    // An unplaced run's stored default means nothing yet.
    if (unplaced) v.verdict.clear();
    run.values.push_back(std::move(v));
  }
  return run;
}

}  // namespace sv::service
