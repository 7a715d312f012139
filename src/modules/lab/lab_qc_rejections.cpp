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
#include "modules/lab/lab_rows.hpp"
#include "modules/lab/queries.hpp"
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
  auto r = db.Maybe(ctx, q::qc_latest_rerun, controlId, code, rejectedValueId);
  if (!r) return std::nullopt;
  return QCRerun{
      .value = r->value, .verdict = std::move(r->verdict), .at = timeOf(r->receivedAt), .valueId = r->valueId};
}

}  // namespace

std::vector<QCRejection> LabQC::openRejections(const Ctx& ctx) const {
  std::vector<QCRejection> out;
  for (auto& j : db_->All(ctx, q::qc_open_rejections)) {
    QCRejection r{.id = j.id,
                  .analyserId = j.analyserId,
                  .analyser = std::move(j.analyser),
                  .controlId = j.controlId,
                  .control = controlLabel(j.level, j.name),
                  .code = std::move(j.code),
                  .analyte = std::move(j.analyte),
                  .unit = std::move(j.unit),
                  .value = j.value,
                  .z = j.z.value_or(0),
                  .rules = commaList(j.rules),
                  .at = dayAndClock(j.openedAt),
                  .waiting = j.waiting};
    r.rerun = latestRerun(ctx, *db_, r.controlId, r.code, j.valueId);
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<QCRerun> LabQC::rerun(const Ctx& ctx, std::int64_t rejectionId) const {
  const auto j = db_->Maybe(ctx, q::qc_rejection_by_id, rejectionId);
  if (!j) throw Error(ErrNotFound);
  return latestRerun(ctx, *db_, j->controlId, j->code, j->valueId);
}

void LabQC::Close(const Ctx& ctx, std::int64_t rejectionId, const std::vector<std::string>& actions,
                  std::string_view note, const Staff& by) const {
  // A failed read is passed on as it is: only a missing row is "no longer exists".
  const auto found = db_->Maybe(ctx, q::qc_rejection_by_id, rejectionId);
  if (!found) throw Error(ErrNotFound);
  const auto& j = *found;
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
  auto closed = db_->Exec(ctx, q::qc_rejection_close, joined, said, by.id, clock_->now(), again->valueId, rejectionId);
  if (closed.rowsAffected > 0) changed(ctx);
}

std::map<std::string, QCHold> LabQC::holds(const Ctx& ctx, std::int64_t analyserId, std::int64_t runId,
                                           Time received) const {
  std::map<std::string, QCHold> out;
  for (const auto& j : db_->All(ctx, q::qc_holds_of_analyser, analyserId, received)) {
    // The oldest rejection of a code names the hold; the test stays held until all are closed.
    auto key = asciiUpper(j.code);
    if (out.contains(key)) continue;
    out.emplace(std::move(key),
                QCHold{.why = fmt::format("{} control rejected at {} ({})", controlLabel(j.level, j.name),
                                          timeOf(j.openedAt), fmt::join(commaList(j.rules), ", "))});
  }
  if (out.empty()) return out;

  for (const auto& o : db_->All(ctx, q::qc_overrides_of_run, runId)) {
    auto it = out.find(asciiUpper(o.code));
    if (it != out.end()) it->second.released = o.reason + " \u2014 " + o.name;
  }
  return out;
}

bool LabQC::noneToday(const Ctx& ctx, std::int64_t analyserId, Time t) const {
  if (db_->Value<std::int64_t>(ctx, q::qc_active_control_count, analyserId) == 0) return false;
  const auto from = midnight(t);
  return db_->Value<std::int64_t>(ctx, q::qc_placed_run_count, analyserId, from, addDate(from, 0, 0, 1)) == 0;
}

QCToday LabQC::Today(const Ctx& ctx) const {
  QCToday out;
  const auto now = clock_->now();
  const auto today = dayMonth(now) + " ";
  for (auto& c : Controls(ctx, 0, false)) {
    QCState s;
    static_cast<QCControl&>(s) = std::move(c);
    if (auto last = db_->Maybe<std::int64_t>(ctx, q::qc_last_run_since, s.id, startOfToday(*clock_))) {
      auto run = Run(ctx, *last);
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

  for (auto id : db_->All<std::int64_t>(ctx, q::qc_unplaced_runs)) {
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
