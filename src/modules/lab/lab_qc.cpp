#include "modules/lab/lab_qc.hpp"

#include <cmath>
#include <numeric>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "domain/decimal.hpp"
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

void checkForm(const QCControl& c) {
  if (c.name.empty() || (!c.useUntil.empty() && !startOfDay(c.useUntil))) throw refuse(ErrControlForm, 400);
  std::set<std::string, std::less<>> seen;
  for (const auto& t : c.targets) {
    if (t.code.empty() || !seen.insert(asciiUpper(t.code)).second) throw refuse(ErrControlForm, 400);
    if (!std::isfinite(t.mean) || !std::isfinite(t.sd) || !(t.sd > 0)) throw refuse(ErrControlForm, 400);
  }
}

}  // namespace

void LabQC::lockSampleNames(const Ctx& ctx, store::Tx& tx, std::int64_t analyserId) {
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
  if (values.size() >= 2) {
    double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    sd = std::sqrt(squares / static_cast<double>(values.size() - 1));
  }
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

// A control's own columns with its analyser's name and its number of runs, as both reads list them.
constexpr std::string_view kControlRows =
    "SELECT c.id, c.analyser_id, a.name, c.name, c.level, c.lot, c.use_until, c.sample_name, c.active, "
    "(SELECT COUNT(*) FROM qc_runs r WHERE r.control_id = c.id) "
    "FROM qc_controls c JOIN analysers a ON a.id = c.analyser_id";

QCControl controlOf(const store::Rows& rows, std::string_view today) {
  QCControl c;
  std::string analyser;
  rows.scan(c.id, c.analyserId, analyser, c.name, c.level, c.lot, c.useUntil, c.sampleName, c.active, c.runs);
  c.analyser = analyser;
  // Still good on its use-until day.
  c.expired = !c.useUntil.empty() && c.useUntil < today;
  return c;
}

}  // namespace

std::vector<QCControl> LabQC::Controls(const Ctx& ctx, std::int64_t analyserId, bool all) const {
  std::string sql(kControlRows);
  sql += " WHERE 1 = 1";
  if (analyserId != 0) sql += " AND c.analyser_id = ?";
  if (!all) sql += " AND c.active = 1";
  sql += " ORDER BY a.name, c.active DESC, c.level, c.name, c.id";
  const auto today = isoToday();
  std::vector<QCControl> out;
  store::Rows rows;
  try {
    rows = analyserId != 0 ? db_->Query(ctx, sql, analyserId) : db_->Query(ctx, sql);
  } catch (const Error& e) {
    throw wrap(e, "reading the controls");
  }
  while (rows.next()) out.push_back(controlOf(rows, today));
  for (auto& c : out) c.targets = targets(ctx, *db_, c.id, c.analyserId);
  return out;
}

QCControl LabQC::control(const Ctx& ctx, store::On on, std::int64_t id) const {
  auto rows = on.Query(ctx, std::string(kControlRows) + " WHERE c.id = ?", id);
  if (!rows.next()) throw Error(ErrNotFound);
  auto c = controlOf(rows, isoToday());
  rows.close();
  c.targets = targets(ctx, on, c.id, c.analyserId);
  return c;
}

std::vector<QCTarget> LabQC::targets(const Ctx& ctx, store::On on, std::int64_t controlId,
                                     std::int64_t analyserId) const {
  // One code of the analyser per target: its codes are unique only as spelled.
  auto rows = on.Query(ctx,
                       "SELECT t.code, COALESCE(ac.analyte, ''), COALESCE(ac.unit, ''), t.mean, t.sd, t.source "
                       "FROM qc_targets t LEFT JOIN analyser_codes ac ON ac.id = (SELECT MIN(x.id) FROM analyser_codes x "
                       "WHERE x.analyser_id = ? AND UPPER(x.code) = UPPER(t.code)) "
                       "WHERE t.control_id = ? ORDER BY t.id",
                       analyserId, controlId);
  std::vector<QCTarget> out;
  while (rows.next()) {
    QCTarget t;
    std::string analyte, unit;
    rows.scan(t.code, analyte, unit, t.mean, t.sd, t.source);
    t.analyte = analyte;
    t.unit = unit;
    out.push_back(std::move(t));
  }
  return out;
}

QCControl LabQC::SaveControl(const Ctx& ctx, QCControl in, const Staff& by) const {
  in.name = trimmed(in.name);
  in.level = trimmed(in.level);
  in.lot = trimmed(in.lot);
  in.useUntil = trimmed(in.useUntil);
  in.sampleName = asciiUpper(trimSpace(in.sampleName));
  for (auto& t : in.targets) t.code = trimmed(t.code);
  checkForm(in);

  std::int64_t analysers = 0;
  db_->QueryRow(ctx, "SELECT COUNT(*) FROM analysers WHERE id = ?", in.analyserId).scan(analysers);
  if (analysers == 0) throw Error(ErrNotFound);
  const bool adding = in.id == 0;
  if (adding && !in.useUntil.empty() && in.useUntil < isoToday()) throw refuse(ErrLotLapsed, 400);
  // An added control is stored active whatever the request says, so it is tested as one.
  const bool active = adding || in.active;

  const auto now = clock_->now();
  std::int64_t id = in.id;
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    lockSampleNames(ctx, t, in.analyserId);
    if (!in.sampleName.empty() && active) {
      std::int64_t clashes = 0;
      tx.QueryRow(ctx,
                  "SELECT COUNT(*) FROM qc_controls WHERE analyser_id = ? AND active = 1 AND sample_name = ? AND id <> ?",
                  in.analyserId, in.sampleName, in.id)
          .scan(clashes);
      if (clashes > 0) throw refuse(ErrSampleNameTaken, 400);
    }
    if (!adding) {
      std::string lot;
      std::int64_t analyser = 0, runs = 0;
      if (!tx.QueryRow(ctx, "SELECT lot, analyser_id FROM qc_controls WHERE id = ? FOR UPDATE", id).found(lot, analyser))
        throw Error(ErrNotFound);
      tx.QueryRow(ctx, "SELECT COUNT(*) FROM qc_runs WHERE control_id = ?", id).scan(runs);
      if (analyser != in.analyserId || (lot != in.lot && runs > 0)) throw refuse(ErrNewLot, 400);
      tx.Exec(ctx,
              "UPDATE qc_controls SET name = ?, level = ?, lot = ?, use_until = ?, sample_name = ?, active = ? "
              "WHERE id = ?",
              in.name, in.level, in.lot, in.useUntil, in.sampleName, in.active, id);
    } else {
      try {
        id = tx.InsertID(ctx,
                         "INSERT INTO qc_controls (analyser_id, name, level, lot, use_until, sample_name, active, "
                         "added_by, added_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
                         in.analyserId, in.name, in.level, in.lot, in.useUntil, in.sampleName, by.id, now);
      } catch (const Error& e) {
        throw wrap(e, "adding the control");
      }
    }

    std::map<std::string, StoredTarget, std::less<>> stored;
    {
      auto rows = tx.Query(ctx, "SELECT id, code, mean, sd, source FROM qc_targets WHERE control_id = ?", id);
      while (rows.next()) {
        StoredTarget s;
        rows.scan(s.id, s.target.code, s.target.mean, s.target.sd, s.target.source);
        stored.emplace(asciiUpper(s.target.code), std::move(s));
      }
    }
    for (auto& want : in.targets) {
      want.source = "insert";
      auto it = stored.find(asciiUpper(want.code));
      if (it == stored.end()) {
        tx.Exec(ctx,
                "INSERT INTO qc_targets (control_id, code, mean, sd, source, set_by, set_at) "
                "VALUES (?, ?, ?, ?, 'insert', ?, ?)",
                id, want.code, want.mean, want.sd, by.id, now);
        logTarget(ctx, tx, id, want.code, std::nullopt, 0, want, by);
        continue;
      }
      const auto before = std::move(it->second);
      stored.erase(it);
      // A target the save leaves as it is keeps its source, so the lab's own survives.
      if (before.target.mean == want.mean && before.target.sd == want.sd) continue;
      tx.Exec(ctx, "UPDATE qc_targets SET mean = ?, sd = ?, source = 'insert', set_by = ?, set_at = ? WHERE id = ?",
              want.mean, want.sd, by.id, now, before.id);
      logTarget(ctx, tx, id, before.target.code, before.target, 0, want, by);
    }
    // The change log of a removed target stays.
    for (const auto& [code, gone] : stored) tx.Exec(ctx, "DELETE FROM qc_targets WHERE id = ?", gone.id);
  });
  changed(ctx);
  return control(ctx, *db_, id);
}

void LabQC::logTarget(const Ctx& ctx, store::On tx, std::int64_t controlId, std::string_view code,
                      const std::optional<QCTarget>& before, std::int64_t runs, const QCTarget& now,
                      const Staff& by) const {
  std::optional<double> oldMean, oldSD;
  if (before) oldMean = before->mean, oldSD = before->sd;
  tx.Exec(ctx,
          "INSERT INTO qc_target_changes (control_id, code, old_mean, old_sd, mean, sd, source, runs, changed_by, "
          "changed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          controlId, code, oldMean, oldSD, now.mean, now.sd, now.source, runs, by.id, clock_->now());
}

QCStats LabQC::own(const Ctx& ctx, std::int64_t controlId, std::string_view code) const {
  std::vector<double> values;
  auto rows = db_->Query(ctx,
                         "SELECT v.value FROM qc_values v JOIN qc_runs r ON r.id = v.run_id WHERE r.control_id = ? "
                         "AND UPPER(v.code) = UPPER(?) AND v.verdict IN ('in', 'warning') ORDER BY v.id",
                         controlId, code);
  while (rows.next()) values.push_back(rows.get<double>(0));
  return statsOf(values);
}

}  // namespace sv::service
