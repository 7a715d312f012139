// What happens to a rejection after it opens: the list of open ones with their latest rerun and
// the patient runs they hold, closing one, the holds the analyser side reads on a patient run,
// the test for an analyser without QC today, and the QC screen of the day.
//
// The reads here go statement by statement without a transaction: a screen or a patient run read
// a moment before a closing shows the hold it had then, and the next read shows it lifted.
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "domain/errors.hpp"
#include "modules/lab/lab_qc.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

std::string timeOf(std::string_view stored) {
  auto t = ParseSQLTime(stored);
  return t ? clock12(*t) : std::string();
}

// The latest value of the code on the control after the rejected value, by its run's time.
std::optional<QCRerun> latestRerun(const Ctx& ctx, store::DB& db, std::int64_t controlId, std::string_view code,
                                   std::int64_t rejectedValueId) {
  QCRerun r;
  std::string receivedAt;
  if (!db.QueryRow(ctx,
                   "SELECT v.id, v.value, v.verdict, r.received_at FROM qc_values v JOIN qc_runs r ON r.id = v.run_id "
                   "WHERE r.control_id = ? AND UPPER(v.code) = UPPER(?) AND v.id > ? "
                   "ORDER BY r.received_at DESC, v.id DESC LIMIT 1",
                   controlId, code, rejectedValueId)
           .found(r.valueId, r.value, r.verdict, receivedAt))
    return std::nullopt;
  r.at = timeOf(receivedAt);
  return r;
}

// The rejection's own columns that a rerun is looked for by.
struct Rejected {
  std::int64_t controlId = 0;
  std::string code;
  std::int64_t valueId = 0;
  std::optional<std::string> closedAt;
};

bool readRejection(const Ctx& ctx, store::DB& db, std::int64_t id, Rejected& out) {
  return db.QueryRow(ctx, "SELECT control_id, code, value_id, closed_at FROM qc_rejections WHERE id = ?", id)
      .found(out.controlId, out.code, out.valueId, out.closedAt);
}

}  // namespace

std::vector<QCRejection> LabQC::openRejections(const Ctx& ctx) const {
  struct Open {
    QCRejection r;
    std::int64_t valueId = 0;
  };
  std::vector<Open> open;
  {
    // The waiting count: distinct patient runs of the analyser from the opening on, still to be
    // verified, with a value of the code neither verified nor released by an override.
    auto rows = db_->Query(
        ctx,
        "SELECT j.id, j.analyser_id, a.name, j.control_id, c.level, c.name, j.code, COALESCE(ac.analyte, ''), "
        "COALESCE(ac.unit, ''), v.value, v.z, j.rules, j.opened_at, j.value_id, "
        "(SELECT COUNT(DISTINCT p.id) FROM analyser_runs p JOIN analyser_values pv ON pv.run_id = p.id "
        "WHERE p.analyser_id = j.analyser_id AND p.status = 'to_verify' AND p.received_at >= j.opened_at "
        "AND UPPER(pv.code) = UPPER(j.code) AND pv.released = 0 AND NOT EXISTS (SELECT 1 FROM qc_overrides o "
        "WHERE o.run_id = p.id AND UPPER(o.code) = UPPER(j.code))) "
        "FROM qc_rejections j JOIN analysers a ON a.id = j.analyser_id JOIN qc_controls c ON c.id = j.control_id "
        "JOIN qc_values v ON v.id = j.value_id "
        "LEFT JOIN analyser_codes ac ON ac.id = (SELECT MIN(x.id) FROM analyser_codes x "
        "WHERE x.analyser_id = j.analyser_id AND UPPER(x.code) = UPPER(j.code)) "
        "WHERE j.closed_at IS NULL ORDER BY j.opened_at, j.id");
    while (rows.next()) {
      Open o;
      std::string level, name, analyte, unit, rules, openedAt;
      std::optional<double> z;
      rows.scan(o.r.id, o.r.analyserId, o.r.analyser, o.r.controlId, level, name, o.r.code, analyte, unit, o.r.value,
                z, rules, openedAt, o.valueId, o.r.waiting);
      o.r.control = controlLabel(level, name);
      o.r.analyte = analyte;
      o.r.unit = unit;
      o.r.z = z.value_or(0);
      o.r.rules = commaList(rules);
      o.r.at = dayAndClock(openedAt);
      open.push_back(std::move(o));
    }
  }
  std::vector<QCRejection> out;
  out.reserve(open.size());
  for (auto& o : open) {
    o.r.rerun = latestRerun(ctx, *db_, o.r.controlId, o.r.code, o.valueId);
    out.push_back(std::move(o.r));
  }
  return out;
}

std::optional<QCRerun> LabQC::rerun(const Ctx& ctx, std::int64_t rejectionId) const {
  Rejected j;
  if (!readRejection(ctx, *db_, rejectionId, j)) throw Error(ErrNotFound);
  return latestRerun(ctx, *db_, j.controlId, j.code, j.valueId);
}

void LabQC::Close(const Ctx& ctx, std::int64_t rejectionId, const std::vector<std::string>& actions,
                  std::string_view note, const Staff& by) const {
  // A failed read is passed on as it is: only a missing row is "no longer exists".
  Rejected j;
  if (!readRejection(ctx, *db_, rejectionId, j)) throw Error(ErrNotFound);
  if (j.closedAt) throw refuse(domain::ErrRunMovedOn, 409);

  std::vector<std::string> kept;
  for (const auto& a : actions)
    if (std::find(qcActions.begin(), qcActions.end(), a) != qcActions.end()) kept.push_back(a);
  const auto said = std::string(trimSpace(note));
  if (kept.empty() && said.empty()) throw refuse(ErrSayWhatWasDone, 400);

  const auto again = latestRerun(ctx, *db_, j.controlId, j.code, j.valueId);
  if (!again || (again->verdict != "in" && again->verdict != "warning")) throw refuse(ErrRerunFirst, 400);

  // Of two closings at once both succeed and the first one's record stands.
  const auto joined = fmt::format("{}", fmt::join(kept, ","));
  auto closed = db_->Exec(ctx,
                          "UPDATE qc_rejections SET actions = ?, note = ?, closed_by = ?, closed_at = ?, "
                          "closing_value_id = ? WHERE id = ? AND closed_at IS NULL",
                          joined, said, by.id, clock_->now(), again->valueId, rejectionId);
  if (closed.rowsAffected > 0) changed(ctx);
}

std::map<std::string, QCHold> LabQC::holds(const Ctx& ctx, std::int64_t analyserId, std::int64_t runId,
                                           Time received) const {
  std::map<std::string, QCHold> out;
  {
    auto rows = db_->Query(ctx,
                           "SELECT j.code, j.rules, j.opened_at, c.level, c.name FROM qc_rejections j "
                           "JOIN qc_controls c ON c.id = j.control_id "
                           "WHERE j.analyser_id = ? AND j.closed_at IS NULL AND j.opened_at <= ? "
                           "ORDER BY j.opened_at, j.id",
                           analyserId, received);
    while (rows.next()) {
      std::string code, rules, openedAt, level, name;
      rows.scan(code, rules, openedAt, level, name);
      // The oldest rejection of a code names the hold; the test stays held until all are closed.
      auto key = asciiUpper(code);
      if (out.contains(key)) continue;
      out.emplace(std::move(key),
                  QCHold{.why = fmt::format("{} control rejected at {} ({})", controlLabel(level, name),
                                            timeOf(openedAt), fmt::join(commaList(rules), ", "))});
    }
  }
  if (out.empty()) return out;

  auto rows = db_->Query(ctx,
                         "SELECT o.code, o.reason, COALESCE(s.name, '') FROM qc_overrides o "
                         "LEFT JOIN staff s ON s.id = o.by_staff WHERE o.run_id = ?",
                         runId);
  while (rows.next()) {
    std::string code, reason, name;
    rows.scan(code, reason, name);
    auto it = out.find(asciiUpper(code));
    if (it != out.end()) it->second.released = reason + " \u2014 " + name;
  }
  return out;
}

bool LabQC::noneToday(const Ctx& ctx, std::int64_t analyserId, Time t) const {
  std::int64_t active = 0;
  db_->QueryRow(ctx, "SELECT COUNT(*) FROM qc_controls WHERE analyser_id = ? AND active = 1", analyserId).scan(active);
  if (active == 0) return false;
  const auto from = midnight(t);
  std::int64_t runs = 0;
  db_->QueryRow(ctx,
                "SELECT COUNT(*) FROM qc_runs WHERE analyser_id = ? AND control_id IS NOT NULL "
                "AND received_at >= ? AND received_at < ?",
                analyserId, from, addDate(from, 0, 0, 1))
      .scan(runs);
  return runs == 0;
}

QCToday LabQC::Today(const Ctx& ctx) const {
  QCToday out;
  const auto now = clock_->now();
  const auto today = dayMonth(now) + " ";
  for (auto& c : Controls(ctx, 0, false)) {
    QCState s;
    static_cast<QCControl&>(s) = std::move(c);
    std::int64_t last = 0;
    if (db_->QueryRow(ctx,
                      "SELECT id FROM qc_runs WHERE control_id = ? AND received_at >= ? "
                      "ORDER BY received_at DESC, id DESC LIMIT 1",
                      s.id, startOfToday(*clock_))
            .found(last)) {
      auto run = Run(ctx, last);
      s.verdict = run.verdict;
      s.lastAt = run.at.starts_with(today) ? run.at.substr(today.size()) : run.at;
      std::string summary;
      for (const auto& v : run.values) {
        if (v.rules.empty()) continue;
        if (!summary.empty()) summary += " \u00b7 ";
        summary += v.code;
        for (const auto& rule : v.rules) summary += " " + rule;
      }
      s.summary = summary;
    }
    out.controls.push_back(std::move(s));
  }

  std::vector<std::int64_t> unplaced;
  {
    auto rows = db_->Query(ctx, "SELECT id FROM qc_runs WHERE verdict = 'unplaced' ORDER BY received_at, id");
    while (rows.next()) unplaced.push_back(rows.get<std::int64_t>(0));
  }
  for (auto id : unplaced) {
    // One discarded since the list was read is no longer to be shown.
    try {
      out.unplaced.push_back(Run(ctx, id));
    } catch (const Error& e) {
      if (!is(e, ErrNotFound)) throw;
    }
  }

  out.rejections = openRejections(ctx);
  out.needs = static_cast<std::int64_t>(out.rejections.size() + out.unplaced.size());
  return out;
}

}  // namespace sv::service
