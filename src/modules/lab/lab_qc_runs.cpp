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
#include "store/db.hpp"

namespace sv::service {

namespace {

std::optional<std::int64_t> orNull(std::int64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}

int rank(std::string_view verdict) { return verdict == "rejected" ? 2 : verdict == "warning" ? 1 : 0; }

}  // namespace

Judgement Westgard(std::span<const double> h, std::span<const double> o, double z) {
  auto anyOther = [&](auto pred) { return std::any_of(o.begin(), o.end(), pred); };
  auto newest = [&](std::size_t n, auto pred) { return h.size() >= n && std::all_of(h.begin(), h.begin() + n, pred); };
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
  if ((z > 2 && anyOther(below(-2))) || (z < -2 && anyOther(above(2)))) broke("R-4s", true);
  if ((z > 1 && newest(3, above(1))) || (z < -1 && newest(3, below(-1)))) broke("4-1s", false);
  if ((z > 0 && newest(9, above(0))) || (z < 0 && newest(9, below(0)))) broke("10x", false);
  if (std::fabs(z) > 2 && j.rules.empty()) broke("1-2s", false);
  j.verdict = rejected ? "rejected" : j.rules.empty() ? "in" : "warning";
  return j;
}

bool LabQC::File(const Ctx& ctx, std::int64_t analyserId, std::string_view message, bool mock,
                 const analyser::Result& result) const {
  const auto sample = asciiUpper(trimSpace(result.sample));
  std::int64_t controlId = 0;
  if (!sample.empty())
    db_->QueryRow(ctx,
                  "SELECT id FROM qc_controls WHERE analyser_id = ? AND active = 1 AND sample_name = ? "
                  "ORDER BY id LIMIT 1",
                  analyserId, sample)
        .found(controlId);
  if (controlId == 0 && !result.control && !(sample.size() >= 2 && sample.starts_with("QC"))) return false;

  // One value per test, whatever the case it is sent in: the first spelling, the last number.
  std::vector<std::string> codes;
  std::map<std::string, double> values;
  std::map<std::string, std::string, std::less<>> spelling;
  for (const auto& v : result.values) {
    if (v.code.empty() || !v.num || !std::isfinite(*v.num)) continue;
    auto [it, first] = spelling.emplace(asciiUpper(v.code), v.code);
    if (first) codes.push_back(v.code);
    values[it->second] = *v.num;
  }
  record(ctx, analyserId, controlId, sample, message, mock, 0, codes, values);
  return true;
}

QCRun LabQC::Enter(const Ctx& ctx, std::int64_t controlId, const std::map<std::string, double>& values,
                   const Staff& by) const {
  const auto c = control(ctx, *db_, controlId);
  if (!c.active) throw Error(ErrNotFound);
  // The screen keys the values by the codes it was given, so they match as spelled.
  std::vector<std::string> codes;
  std::map<std::string, double> kept;
  for (const auto& t : c.targets) {
    auto it = values.find(t.code);
    if (it == values.end() || !std::isfinite(it->second)) continue;
    codes.push_back(t.code);
    kept.emplace(t.code, it->second);
  }
  if (codes.empty()) throw refuse(ErrNoQCValue, 400);
  return Run(ctx, record(ctx, c.analyserId, c.id, c.sampleName, "", false, by.id, codes, kept));
}

std::int64_t LabQC::record(const Ctx& ctx, std::int64_t analyserId, std::int64_t controlId, std::string_view sample,
                           std::string_view message, bool mock, std::int64_t enteredBy,
                           const std::vector<std::string>& codes, const std::map<std::string, double>& values) const {
  // The run, its values and its check stand or fall together: a run left unjudged on its control
  // would open no rejection and hold no patient result of a test that may be out of control.
  std::int64_t runId = 0;
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    try {
      runId = tx.InsertID(ctx,
                          "INSERT INTO qc_runs (analyser_id, control_id, sample_name, raw, mock, entered_by, "
                          "received_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          analyserId, orNull(controlId), sample, message, mock, orNull(enteredBy), clock_->now());
    } catch (const Error& e) {
      throw wrap(e, "filing the control run");
    }
    for (const auto& code : codes)
      tx.Exec(ctx, "INSERT INTO qc_values (run_id, code, value) VALUES (?, ?, ?)", runId, code, values.at(code));
    if (controlId != 0) check(ctx, tx, runId);
  });
  changed(ctx);
  return runId;
}

QCRun LabQC::Place(const Ctx& ctx, std::int64_t runId, std::int64_t controlId) const {
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    std::string verdict, sample;
    std::int64_t analyser = 0;
    // Locked, so that of two placings at once the second sees the first one's verdict.
    if (!tx.QueryRow(ctx, "SELECT verdict, sample_name, analyser_id FROM qc_runs WHERE id = ? FOR UPDATE", runId)
             .found(verdict, sample, analyser))
      throw Error(ErrNotFound);
    if (verdict != "unplaced") throw refuse(domain::ErrRunMovedOn, 409);
    const auto c = control(ctx, tx, controlId);
    if (c.analyserId != analyser || !c.active) throw Error(ErrNotFound);
    lockSampleNames(ctx, t, analyser);
    auto placed = tx.Exec(ctx, "UPDATE qc_runs SET control_id = ? WHERE id = ? AND verdict = 'unplaced'", c.id, runId);
    if (placed.rowsAffected == 0) throw refuse(domain::ErrRunMovedOn, 409);
    // Later results sent under this sample id then file on the control by themselves.
    if (c.sampleName.empty() && !sample.empty()) {
      std::int64_t holders = 0;
      tx.QueryRow(ctx, "SELECT COUNT(*) FROM qc_controls WHERE analyser_id = ? AND active = 1 AND sample_name = ?",
                  analyser, sample)
          .scan(holders);
      if (holders == 0) tx.Exec(ctx, "UPDATE qc_controls SET sample_name = ? WHERE id = ?", sample, c.id);
    }
    check(ctx, tx, runId);
  });
  changed(ctx);
  return Run(ctx, runId);
}

void LabQC::Discard(const Ctx& ctx, std::int64_t runId) const {
  // Only while unplaced: a run placed a moment ago keeps its judged values.
  auto r = db_->Exec(ctx, "DELETE FROM qc_runs WHERE id = ? AND verdict = 'unplaced'", runId);
  if (r.rowsAffected == 0) throw refuse(domain::ErrRunMovedOn, 409);
  changed(ctx);
}

void LabQC::check(const Ctx& ctx, store::On tx, std::int64_t runId) const {
  std::optional<std::int64_t> controlId;
  std::int64_t analyser = 0;
  std::string receivedAt;
  if (!tx.QueryRow(ctx, "SELECT control_id, analyser_id, received_at FROM qc_runs WHERE id = ?", runId)
           .found(controlId, analyser, receivedAt))
    throw Error(ErrNotFound);
  if (!controlId) throw Error(fmt::format("control run {} has no control to be checked against", runId));
  const auto received = ParseSQLTime(receivedAt);
  if (!received) throw Error(fmt::format("control run {} was received at \"{}\", which does not read", runId, receivedAt));

  std::map<std::string, QCTarget, std::less<>> byCode;
  for (auto& t : targets(ctx, tx, *controlId, analyser)) byCode.emplace(asciiUpper(t.code), std::move(t));
  struct Stored {
    std::int64_t id = 0;
    std::string code;
    double value = 0;
  };
  std::vector<Stored> values;
  {
    auto rows = tx.Query(ctx, "SELECT id, code, value FROM qc_values WHERE run_id = ? ORDER BY id", runId);
    while (rows.next()) {
      Stored v;
      rows.scan(v.id, v.code, v.value);
      values.push_back(std::move(v));
    }
  }

  std::string runVerdict = "in";
  for (const auto& v : values) {
    auto it = byCode.find(asciiUpper(v.code));
    if (it == byCode.end()) {
      tx.Exec(ctx, "UPDATE qc_values SET z = NULL, rules = '', verdict = 'no_target' WHERE id = ?", v.id);
      continue;
    }
    const auto& target = it->second;
    const auto h = history(ctx, tx, *controlId, v.code, runId, target);
    const auto o = otherLevels(ctx, tx, analyser, *controlId, v.code, runId, *received);
    const double z = (v.value - target.mean) / target.sd;
    const auto j = Westgard(h, o, z);
    const auto rules = fmt::format("{}", fmt::join(j.rules, ","));
    tx.Exec(ctx, "UPDATE qc_values SET z = ?, rules = ?, verdict = ? WHERE id = ?", roundTo(z, 2), rules, j.verdict,
            v.id);
    if (j.verdict == "rejected")
      tx.Exec(ctx,
              "INSERT INTO qc_rejections (value_id, control_id, analyser_id, code, rules, opened_at) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              v.id, *controlId, analyser, v.code, rules, *received);
    if (rank(j.verdict) > rank(runVerdict)) runVerdict = j.verdict;
  }
  tx.Exec(ctx, "UPDATE qc_runs SET verdict = ? WHERE id = ?", runVerdict, runId);
}

std::vector<double> LabQC::history(const Ctx& ctx, store::On on, std::int64_t controlId, std::string_view code,
                                   std::int64_t runId, const QCTarget& target) const {
  std::vector<double> z;
  auto rows = on.Query(ctx,
                       "SELECT v.value FROM qc_values v JOIN qc_runs r ON r.id = v.run_id "
                       "WHERE r.control_id = ? AND r.id < ? AND UPPER(v.code) = UPPER(?) "
                       "AND v.verdict IN ('in', 'warning') ORDER BY r.received_at DESC, r.id DESC LIMIT 9",
                       controlId, runId, code);
  while (rows.next()) z.push_back((rows.get<double>(0) - target.mean) / target.sd);
  return z;
}

std::vector<double> LabQC::otherLevels(const Ctx& ctx, store::On on, std::int64_t analyserId, std::int64_t controlId,
                                       std::string_view code, std::int64_t runId, Time received) const {
  std::vector<double> z;
  std::vector<std::int64_t> seen;
  auto rows = on.Query(ctx,
                       "SELECT r.control_id, v.value, t.mean, t.sd FROM qc_values v JOIN qc_runs r ON r.id = v.run_id "
                       "JOIN qc_targets t ON t.control_id = r.control_id AND UPPER(t.code) = UPPER(?) "
                       "WHERE r.analyser_id = ? AND r.control_id <> ? AND r.id < ? AND r.received_at >= ? "
                       "AND UPPER(v.code) = UPPER(?) AND v.verdict IN ('in', 'warning') "
                       "ORDER BY r.received_at DESC, r.id DESC",
                       code, analyserId, controlId, runId, received - std::chrono::hours(1), code);
  while (rows.next()) {
    std::int64_t other = 0;
    double value = 0, mean = 0, sd = 0;
    rows.scan(other, value, mean, sd);
    if (std::find(seen.begin(), seen.end(), other) != seen.end()) continue;  // only its latest
    seen.push_back(other);
    z.push_back((value - mean) / sd);
  }
  return z;
}

QCRun LabQC::Run(const Ctx& ctx, std::int64_t runId) const {
  QCRun run;
  std::optional<std::int64_t> controlId, enteredBy;
  std::optional<std::string> level, name;
  std::string receivedAt;
  if (!db_->QueryRow(ctx,
                     "SELECT r.id, r.analyser_id, a.name, r.control_id, c.level, c.name, r.sample_name, r.verdict, "
                     "r.received_at, r.entered_by, r.mock FROM qc_runs r JOIN analysers a ON a.id = r.analyser_id "
                     "LEFT JOIN qc_controls c ON c.id = r.control_id WHERE r.id = ?",
                     runId)
           .found(run.id, run.analyserId, run.analyser, controlId, level, name, run.sample, run.verdict, receivedAt,
                  enteredBy, run.mock))
    throw Error(ErrNotFound);
  if (controlId) {
    run.controlId = *controlId;
    run.control = controlLabel(level.value_or(""), name.value_or(""));
  }
  run.at = dayAndClock(receivedAt);
  run.byHand = enteredBy.has_value();
  const bool unplaced = !controlId;

  auto rows = db_->Query(ctx,
                         "SELECT v.code, COALESCE(ac.analyte, ''), COALESCE(ac.unit, ''), v.value, v.z, v.rules, "
                         "v.verdict FROM qc_values v LEFT JOIN analyser_codes ac ON ac.id = (SELECT MIN(x.id) FROM "
                         "analyser_codes x WHERE x.analyser_id = ? AND UPPER(x.code) = UPPER(v.code)) "
                         "WHERE v.run_id = ? ORDER BY v.id",
                         run.analyserId, runId);
  while (rows.next()) {
    QCValue v;
    std::string analyte, unit, rules;
    rows.scan(v.code, analyte, unit, v.value, v.z, rules, v.verdict);
    v.analyte = analyte;
    v.unit = unit;
    v.rules = commaList(rules);
    // An unplaced run's stored default means nothing yet.
    if (unplaced) v.verdict.clear();
    run.values.push_back(std::move(v));
  }
  return run;
}

}  // namespace sv::service
