// The runs that arrived, as the verification screen works through them: corrected, sent back,
// matched by hand, or verified into one result per lab order, with the tests quality control holds
// left waiting for a pathologist's release.
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/errors.hpp"
#include "domain/records.hpp"
#include "modules/analysers/analyser_rows.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/analysers/queries.hpp"
#include "modules/billing/printing.hpp"
#include "modules/lab/lab_qc.hpp"
#include "modules/lab/samples.hpp"
#include "modules/outpatient/clinical.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Builds the picture of a run that the verification screen shows, and carries out what is decided
// there. The method run reads the head, values, control holds and histograms anew, and the other
// methods use it to check a run or to return its latest state. Match moves an unmatched run on,
// EditValue corrects one waiting for verification, and ReleaseHeld records a reason that lifts a
// hold. Verify claims the run before reading it, then records one result per order that has
// nothing held. A run whose status no longer fits the step is refused with the error made here.
Error movedOn() { return refuse(domain::ErrRunMovedOn, 409); }

// A corrected value's number: the text without its thousands commas, read whole as a decimal;
// none for a word such as "trace".
std::optional<double> numberOf(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ',') digits.push_back(c);
  double v = 0;
  const auto* end = digits.data() + digits.size();
  auto [stop, ec] = std::from_chars(digits.data(), end, v);
  // "1,250" gives 1250, while "12 mg" stops early and gives none. The finite check is needed
  // because from_chars also reads "inf" and "nan".
  if (digits.empty() || ec != std::errc() || stop != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Turns a stored row into what the screen shows, using the machine's code where no analyte name is
// set up and the code's unit where the machine sent none.
RunValue valueOf(AnalyserRunValueRow r) {
  RunValue v{.id = r.id, .code = r.code, .value = r.valueNum, .text = std::move(r.valueText)};
  v.analyte = r.analyte.empty() ? r.code : std::move(r.analyte);
  v.unit = r.unit.empty() ? std::move(r.codeUnit) : std::move(r.unit);
  // The machine's own range when it sent any limit; the set-up code's only when it sent none.
  if (r.refLow || r.refHigh) {
    // The two sources are not mixed. If the machine sent only a low of 4 and the set-up has a high
    // of 10, there is no high limit and 12 is not flagged.
    v.refLow = r.refLow;
    v.refHigh = r.refHigh;
  } else {
    v.refLow = limit(r.codeLow);
    v.refHigh = limit(r.codeHigh);
  }
  v.panicLow = limit(r.panicLow);
  v.panicHigh = limit(r.panicHigh);
  // A value without a number, such as a word, stays normal and is not critical.
  v.flag = "normal";
  if (v.value) {
    // A value on the limit is still normal: with a low of 4.0, 4.0 passes and 3.9 is low.
    if (v.refLow && *v.value < *v.refLow) v.flag = "low";
    else if (v.refHigh && *v.value > *v.refHigh) v.flag = "high";
    // Judged by the panic limits alone, apart from the flag.
    v.critical = (v.panicLow && *v.value < *v.panicLow) || (v.panicHigh && *v.value > *v.panicHigh);
  }
  v.original = std::move(r.original);
  // Zero means no order for this code; run then lists the code as unmapped.
  if (r.orderId != 0) {
    v.orderId = r.orderId;
    v.test = std::move(r.test);
  }
  return v;
}

std::string notesFor(const Run& r, const std::vector<std::string>& releases) {
  auto notes = r.mock ? "MOCK DEVICE RESULT \u2014 not a patient result. From the mock device " + r.analyser + "."
                      : "From the analyser, " + r.analyser + ".";
  if (releases.empty()) return notes;
  auto joined = fmt::format("{}", fmt::join(releases, "; "));
  // Takes off a last full stop, since one is added below: "K: checked" and "NA: repeated." end as
  // "K: checked; NA: repeated."
  if (joined.ends_with('.')) joined.pop_back();
  return notes + " Released while its control was rejected \u2014 " + joined + ".";
}

}  // namespace

Run Analysers::run(const Ctx& ctx, std::int64_t runId) const {
  auto head = db_->Maybe(ctx, q::analyser_run, runId);
  if (!head) throw Error(ErrNotFound);
  Run out{.id = head->id,
          .analyser = std::move(head->analyser),
          .sample = std::move(head->sample),
          .status = std::move(head->status),
          .remarks = std::move(head->remarks),
          .mock = head->mock,
          .analyserId = head->analyserId};
  // Zero stands for no sample, and the field is then left unset.
  if (head->sampleId != 0) out.sampleId = head->sampleId;
  out.patient = std::move(head->patient);
  out.ageSex = ageSex(head->ageYears, head->sex);
  const auto received = ParseSQLTime(head->receivedAt);
  if (received) out.receivedAt = clock12(*received);
  // Controls are looked up as of the time the run arrived, not the time it is viewed. The present
  // time steps in only when the stored time cannot be read.
  const auto at = received.value_or(clock_->now());

  std::vector<std::string> unmapped;
  for (auto& row : db_->All(ctx, q::analyser_run_values, runId)) {
    auto v = valueOf(std::move(row));
    if (!v.orderId) {
      // Only the code is kept. The value is left out of the list, so it is neither verified nor
      // counted towards critical.
      unmapped.push_back(std::move(v.code));
      continue;
    }
    out.critical = out.critical || v.critical;
    out.values.push_back(std::move(v));
  }
  if (!unmapped.empty()) out.unmapped = std::move(unmapped);

  const auto holds = qc_->holds(ctx, out.analyserId, out.id, at);
  for (auto& v : out.values) {
    // The holds are keyed by code in capitals, so the lookup has to use the same form.
    auto hold = holds.find(asciiUpper(v.code));
    if (hold == holds.end()) continue;
    v.heldWhy = hold->second.why;
    v.released = hold->second.released;
    // A hold that was released keeps its reason and the release text for display, but no longer
    // holds the value or the run.
    if (hold->second.released.empty()) {
      v.held = true;
      out.held = true;
    }
  }
  out.noQcToday = qc_->noneToday(ctx, out.analyserId, at);
  if (auto pictures = histograms(ctx, *db_, out.id, false); !pictures.empty()) out.histograms = std::move(pictures);
  return out;
}

RunLists Analysers::Runs(const Ctx& ctx) const {
  RunLists out;
  for (auto id : db_->All<std::int64_t>(ctx, q::analyser_runs_waiting)) {
    // Each run is built in full with its own queries, so the cost grows with the number waiting.
    // Any status but "to_verify" lands in the unmatched list.
    auto r = run(ctx, id);
    (r.status == "to_verify" ? out.toVerify : out.unmatched).push_back(std::move(r));
  }
  out.signOff = PathologistSignOff(ctx, *db_);
  return out;
}

// Ties an unmatched run to the sample number typed by hand, through the same match that filing
// uses.
Run Analysers::Match(const Ctx& ctx, std::int64_t runId, std::string_view sample) const {
  std::string status;
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    auto before = tx.Maybe<std::string>(ctx, q::analyser_run_status, runId);
    if (!before) throw Error(ErrNotFound);
    // Checked in the transaction that does the matching, so a run already matched is not tied
    // again.
    if (*before != "unmatched") throw movedOn();
    match(ctx, tx, runId, sample);
    // Read back because match returns nothing; the status is the only sign of whether the sample
    // was found.
    status = tx.Value<std::string>(ctx, q::analyser_run_status, runId);
  });
  if (status == "unmatched") throw refuse(ErrSampleMoved, 400);
  if (status != "to_verify") throw movedOn();
  return run(ctx, runId);
}

Run Analysers::EditValue(const Ctx& ctx, std::int64_t runId, std::int64_t valueId, std::string_view text) const {
  const auto typed = std::string(trimSpace(text));
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    // The run's row first, so that a verification either began before (and refuses this) or
    // reads the run after this commits.
    const bool open = tx.Exec(ctx, q::analyser_run_lock_for_edit, runId).rowsAffected > 0;
    auto now = tx.Maybe(ctx, q::analyser_value_for_edit, valueId, runId);
    if (!now) throw Error(ErrNotFound);
    // Comes after the lookup, so a value that does not belong to this run is reported as not found
    // even when the run is closed.
    if (!open || now->status != "to_verify") throw movedOn();
    // The first correction keeps what the machine sent; going back to it clears the mark.
    auto original = now->original.empty() ? now->valueText : now->original;
    // If the machine sent 5.1, changing it to 5.4 and then 5.6 keeps 5.1 as the original, and
    // typing 5.1 clears it. The texts are compared, so "5.10" still counts as a correction.
    if (typed == original) original.clear();
    // Text that is no number is stored with an empty number, so valueOf will give it no flag.
    auto wrote = tx.Exec(ctx, q::analyser_value_edit, typed, numberOf(typed), original, valueId, runId);
    if (wrote.rowsAffected == 0) throw movedOn();
  });
  return run(ctx, runId);
}

void Analysers::Rerun(const Ctx& ctx, std::int64_t runId) const {
  // The update itself decides whether the run may go back; no row changed means it had moved on or
  // does not exist.
  if (db_->Exec(ctx, q::analyser_run_rerun, runId).rowsAffected == 0) throw movedOn();
}

// Records the values that are free to go as lab results. An order with a held value waits whole,
// and a critical value needs the name of whoever was told.
void Analysers::Verify(const Ctx& ctx, std::int64_t runId, std::string_view remarks, std::string_view told,
                       const Staff& by) const {
  // Marked before it is read, so that no correction lands between what is read here and what
  // becomes the patient's result.
  const bool claimed = db_->Exec(ctx, q::analyser_run_claim, by.id, runId).rowsAffected > 0;
  Run r;
  std::set<std::int64_t> held;
  // These point into r.values, so r must not be changed or moved from once they are collected.
  std::vector<const RunValue*> release;
  const auto whom = std::string(trimSpace(told));
  try {
    r = run(ctx, runId);
    // The claim is tested only after run has read the row, so a missing run is reported as not
    // found rather than as moved on.
    if (!claimed || r.status != "to_verify" || r.values.empty()) throw movedOn();
    // One held value holds its whole order. If order 7 has a held NA and a good K, and order 8 a
    // good GLU, only GLU goes out. A separate pass is needed because the held value may come after
    // the good one.
    for (const auto& v : r.values)
      if (v.held) held.insert(*v.orderId);
    for (const auto& v : r.values)
      if (!held.contains(*v.orderId)) release.push_back(&v);
    if (release.empty()) throw refuse(ErrAllHeld, 409);
    for (const auto* v : release)
      if (v->critical && whom.empty()) throw refuse(ErrPanicUntold, 400);
  } catch (...) {
    // Refused before anything was recorded: the run takes corrections again.
    if (claimed)
      alsoTry(log_, "giving a run back to corrections", [&] { db_->Exec(ctx, q::analyser_run_unclaim, runId); });
    throw;
  }

  // Orders in the order of their first value, each with its values and its release notes.
  std::vector<std::int64_t> orders;
  std::map<std::int64_t, std::vector<const RunValue*>> valuesOf;
  std::map<std::int64_t, std::vector<std::string>> releasesOf;
  for (const auto* v : release) {
    auto& list = valuesOf[*v->orderId];
    // An empty list means the order is met for the first time, which keeps the map's sorting by id
    // out of the sequence.
    if (list.empty()) orders.push_back(*v->orderId);
    list.push_back(v);
    if (!v->released.empty()) releasesOf[*v->orderId].push_back(v->analyte + ": " + v->released);
  }

  const auto said = std::string(trimSpace(remarks));
  // Each order is its own transaction: a failure leaves those recorded before recorded, and a
  // repeat finds them no longer open and records the rest.
  for (auto order : orders) {
    // For an order without releases the lookup creates an empty list, and notesFor then gives the
    // plain note.
    ResultRequest req{.remarks = said, .notes = notesFor(r, releasesOf[order]), .mock = r.mock, .analyser = true};
    bool critical = false;
    for (const auto* v : valuesOf[order]) {
      critical = critical || v->critical;
      req.values.push_back(ResultValue{.analyte = v->analyte,
                                       .value = v->value,
                                       .text = v->text,
                                       .unit = v->unit,
                                       .refLow = v->refLow,
                                       .refHigh = v->refHigh,
                                       .original = v->original,
                                       .panicLow = v->panicLow,
                                       .panicHigh = v->panicHigh});
    }
    // The name goes only with an order that has a critical value of its own, not with the run's
    // other orders.
    if (critical) req.told = whom;
    clinical_->RecordResult(ctx, order, by, req);
  }

  // The histograms go to the order of the first released value with one of these four blood count
  // codes; zero means there is none and nothing is tied.
  std::int64_t histogramOrder = 0;
  for (const auto* v : release) {
    const auto code = asciiUpper(v->code);
    if (code == "RBC" || code == "WBC" || code == "HGB" || code == "PLT") {
      histogramOrder = *v->orderId;
      break;
    }
  }
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    for (const auto* v : release) tx.Exec(ctx, q::analyser_value_released, v->id);
    if (histogramOrder != 0) tx.Exec(ctx, q::analyser_histograms_tie, histogramOrder, runId);
    // While an order is still held, only the remarks are saved and the run is not signed as
    // verified.
    if (!held.empty()) tx.Exec(ctx, q::analyser_run_remarks, said, runId);
    else tx.Exec(ctx, q::analyser_run_verified, said, by.id, clock_->now(), runId);
  });
}

// Lets one held test through with a written reason. The hold itself stays; run finds the reason
// beside it and stops counting the value as held.
Run Analysers::ReleaseHeld(const Ctx& ctx, std::int64_t runId, std::string_view code, std::string_view reason,
                           const Staff& by) const {
  const auto why = std::string(trimSpace(reason));
  if (why.empty()) throw refuse(ErrReleaseWhy, 400);
  const auto test = asciiUpper(trimSpace(code));
  const auto r = run(ctx, runId);
  bool held = false;
  // Compared in capitals, as the holds are. A code already released is no longer held, so a second
  // release is refused as moved on.
  for (const auto& v : r.values) held = held || (v.held && asciiUpper(v.code) == test);
  if (r.status != "to_verify" || !held) throw movedOn();
  if (db_->Exec(ctx, q::analyser_qc_override_insert, runId, test, why, by.id, clock_->now()).rowsAffected == 0)
    throw movedOn();
  // Sent after the reason is stored, so a screen that reads again on hearing it finds the release.
  hub_->Publish(ctx, {.topic = realtime::topic::Lab, .kind = realtime::kind::ReleasedAnyway});
  return run(ctx, runId);
}

}  // namespace sv::service
