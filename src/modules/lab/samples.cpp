// The sample bench: what waits to be drawn, drawing and numbering tubes, receiving, rejecting and
// writing off tubes, and their labels.
#include "modules/lab/samples.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "pdf/labels.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/printing.hpp"
#include "domain/tables.hpp"
#include "core/wrapped.hpp"
#include "modules/lab/lab_rows.hpp"
#include "modules/lab/queries.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {


// How often a draw numbers a tube again after its number was taken by another draw.
constexpr int kNumberAttempts = 5;

// "14 Dec, 9:05 PM" in local time; empty for a time that is missing or unreadable.
std::string stamp(const std::optional<std::string>& text) {
  auto t = text ? ParseSQLTime(*text) : std::nullopt;
  if (!t) return {};
  return dayMonth(*t) + ", " + clock12(*t);
}

// The ids as a JSON array, the one parameter of a statement's list of ids.
std::string idList(const std::set<std::int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

}  // namespace

std::string tubeLabel(std::string_view kind) {
  const auto& labels = tables().tubeLabels;
  auto it = labels.find(kind);
  return it == labels.end() ? std::string(kind) : it->second;
}

Samples::Samples(store::DB& db, realtime::Hub& hub, const Billing& billing)
    : Samples(db, hub, billing, systemClock) {}

// The references are kept as addresses, not copies: database, hub, billing and clock must all
// outlive the service.
Samples::Samples(store::DB& db, realtime::Hub& hub, const Billing& billing, const Clock& clock)
    : db_(&db), hub_(&hub), billing_(&billing), clock_(&clock) {}

// Called only after the write is stored. Published from inside a transaction, the event could make
// a screen reload before the commit and show the old state. It names no sample, so listeners have
// to read their lists again.
void Samples::changed(const Ctx& ctx) const {
  hub_->Publish(ctx, {.topic = realtime::topic::Lab, .kind = realtime::kind::SamplesChanged});
}

// Works in two passes: the rows become samples in the order read, then a single statement fetches
// the tests of all of them and each test is put with its tube.
std::vector<Sample> Samples::samples(const Ctx& ctx, store::On on, std::vector<SampleRow> rows) const {
  std::vector<Sample> out;
  std::map<std::int64_t, std::size_t> at;
  for (auto& r : rows) {
    // Positions, not pointers, because push_back may move the samples already in the vector.
    at[r.id] = out.size();
    // The tube is copied while other texts are moved, since tubeLabel still reads it on the next
    // line.
    out.push_back({.id = r.id,
                   .number = std::move(r.number),
                   .visitId = r.visitId,
                   .patientId = r.patientId,
                   .patientName = std::move(r.patientName),
                   .patientCode = std::move(r.patientCode),
                   .ageSex = ageSex(r.ageYears, r.sex),
                   .tube = r.tube,
                   .tubeLabel = tubeLabel(r.tube),
                   .status = std::move(r.status),
                   .home = r.home,
                   .paid = r.paid,
                   .collectedAt = stamp(r.collectedAt),
                   .collectedBy = std::move(r.collectedBy),
                   .receivedAt = stamp(r.receivedAt),
                   .rejectReason = std::move(r.rejectReason)});
  }
  if (out.empty()) return out;
  std::set<std::int64_t> ids;
  for (auto& [id, _] : at) ids.insert(id);
  for (auto& t : on.All(ctx, q::lab_sample_tests, idList(ids))) {
    auto& s = out[at[t.sampleId]];
    // A tube with three tests, one of them completed, ends with done 1 and three entries in tests.
    if (t.status == "completed") ++s.done;
    s.tests.push_back({.orderId = t.orderId, .name = std::move(t.name)});
  }
  return out;
}

// The set drops repeats and ids of 0 or less: 7, 7, 0, 3 is asked for as [3,7]. The result follows
// the statement's order, not the caller's, and an unknown id is left out without an error, so
// callers check for an empty result.
std::vector<Sample> Samples::byIDs(const Ctx& ctx, store::On on, const std::vector<std::int64_t>& ids) const {
  std::set<std::int64_t> wanted;
  for (auto id : ids)
    if (id > 0) wanted.insert(id);
  if (wanted.empty()) return {};
  return samples(ctx, on, on.All(ctx, q::lab_samples_shown.with(q::lab_samples_shown_when::ids), idList(wanted)));
}

// Says why a kind is back on the bench, from the tube last set aside: "S-260305-0004 never reached
// the lab" or "S-260305-0004 rejected: clotted". Only without such a tube is the home visit looked
// up, and an empty text means an ordinary first draw.
std::string Samples::again(const Ctx& ctx, std::int64_t visitId, std::string_view tube) const {
  if (auto before = db_->Maybe(ctx, q::lab_sample_set_aside_before, visitId, tube))
    return before->status == "missing" ? before->number + " never reached the lab"
                                       : before->number + " rejected: " + before->rejectReason;
  return db_->Maybe<std::int64_t>(ctx, q::lab_visit_collected_at_home, visitId) ? "not drawn at the home visit" : "";
}

std::vector<CollectVisit> Samples::ToCollect(const Ctx& ctx) const {
  std::vector<CollectVisit> out;
  std::map<std::int64_t, std::size_t> visits;
  for (auto& r : db_->All(ctx, q::lab_tests_to_collect)) {
    // The map gives the visit's position in out. try_emplace stores out.size() only for a new
    // visit, which is exactly where the push_back below puts it.
    auto [it, fresh] = visits.try_emplace(r.visitId, out.size());
    if (fresh) {
      auto t = r.releasedAt ? ParseSQLTime(*r.releasedAt) : std::nullopt;
      out.push_back({.visitId = r.visitId,
                     .patientId = r.patientId,
                     .patientName = r.name,
                     .patientCode = r.code,
                     .ageSex = ageSex(r.ageYears, r.sex),
                     .token = r.token,
                     .paidAt = t ? clock12(*t) : ""});
    }
    auto& groups = out[it->second].tubes;
    // A search through the few kinds of a visit keeps them in order of first appearance: rows of
    // kinds A, B, A give group A with two tests, then B with one.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const TubeGroup& x) { return x.tube == r.tube; });
    if (g == groups.end()) g = groups.insert(groups.end(), TubeGroup{.tube = r.tube, .label = tubeLabel(r.tube)});
    g->tests.push_back({.orderId = r.orderId, .name = std::move(r.description)});
  }
  // Done after the grouping so that the reason is looked up once per visit and kind, not once per
  // test.
  for (auto& v : out)
    for (auto& g : v.tubes) g.again = again(ctx, v.visitId, g.tube);
  return out;
}

std::vector<Sample> Samples::InLab(const Ctx& ctx) const {
  return samples(ctx, *db_, db_->All(ctx, q::lab_samples_shown.with(q::lab_samples_shown_when::in_lab)));
}

Sample Samples::ByNumber(const Ctx& ctx, std::string_view number) const {
  // Numbers are stored with a capital S, so " s-260305-0001 " typed by hand still finds its tube.
  const auto wanted = asciiUpper(trimSpace(number));
  if (wanted.empty()) throw Error(ErrNotFound);
  auto found = samples(ctx, *db_, db_->All(ctx, q::lab_samples_shown.with(q::lab_samples_shown_when::number), wanted));
  if (found.empty()) throw Error(ErrNotFound);
  return found.front();
}

// The 0 marks a counter draw. draw.collectorId is not used here: the signed-in member counts as
// the one who drew.
std::vector<Sample> Samples::Collect(const Ctx& ctx, std::int64_t visitId, const Draw& draw, const Staff& by) const {
  return collect(ctx, visitId, draw.notDrawn, by.id, 0, by);
}

// Closing the booking, numbering the tubes and linking the tests share one transaction, so a
// refusal at any step leaves nothing half drawn. The event and the final read come after it.
std::vector<Sample> Samples::collect(const Ctx& ctx, std::int64_t visitId, const std::vector<std::string>& notDrawn,
                                     std::int64_t collectorId, std::int64_t homeId, const Staff& by) const {
  const std::set<std::string, std::less<>> skip(notDrawn.begin(), notDrawn.end());
  std::vector<std::int64_t> made;
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    // Draws number their tubes one at a time, so that two draws never count the same day's total.
    store::LockCounter(ctx, tx, "sample_number");
    // No row changed means the booking is no longer open, for instance because another draw closed
    // it first. A counter draw skips the statement.
    if (homeId > 0 &&
        tx.Exec(ctx, q::home_collection_mark_collected, clock_->now(), collectorId, homeId).rowsAffected == 0)
      throw refuse(ErrSampleMoved);
    struct Group {
      std::string tube;
      std::vector<std::int64_t> orders;
    };
    std::vector<Group> groups;
    std::int64_t patient = 0;
    const auto where = homeId > 0 ? q::lab_tests_to_draw_when::at_home : q::lab_tests_to_draw_when::at_counter;
    for (const auto& t : tx.All(ctx, q::lab_tests_to_draw.with(where), visitId)) {
      patient = t.patientId;
      // A kind that could not be drawn gets no tube and its tests no link, so they remain to be
      // drawn later.
      if (skip.contains(t.tube)) continue;
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.tube == t.tube; });
      if (g == groups.end()) g = groups.insert(groups.end(), Group{.tube = t.tube});
      g->orders.push_back(t.orderId);
    }
    // Reached when the visit has no test to draw and also when all its kinds were skipped. The
    // throw undoes the closing of a home booking too.
    if (groups.empty()) throw refuse(ErrNothingToDraw);
    for (auto& g : groups) {
      const auto id = newSample(ctx, on, visitId, patient, g.tube, homeId, collectorId, by);
      wrapped("linking the tests to their tube", [&] {
        for (auto order : g.orders) tx.Exec(ctx, q::lab_order_link_sample, id, order);
      });
      made.push_back(id);
    }
  });
  changed(ctx);
  return byIDs(ctx, *db_, made);
}

std::int64_t Samples::newSample(const Ctx& ctx, store::On tx, std::int64_t visitId, std::int64_t patientId,
                                std::string_view tube, std::int64_t homeId, std::int64_t collectorId,
                                const Staff& by) const {
  // One reading of the clock serves the number and the stored times, so a draw at midnight cannot
  // carry one day in its number and another in its times.
  const auto now = clock_->now();
  const auto day = localParts(now);
  // 5 March 2026 in local time gives "S-260305-".
  const auto prefix = fmt::format("S-{:02}{:02}{:02}-", day.year % 100, day.month, day.day);
  const bool home = homeId > 0;
  for (int attempt = 0; attempt < kNumberAttempts; ++attempt) {
    // Each attempt in a savepoint of its own: on PostgreSQL a clash on the unique number would
    // otherwise spoil the rest of the draw's transaction.
    tx.Exec(ctx, q::sample_number_savepoint);
    try {
      const auto taken = tx.Value<std::int64_t>(ctx, q::sample_numbers_taken, prefix + "%");
      // With 12 numbers taken the first attempt is 0013. After a clash the attempt is added, so
      // the next is 0014 even if the count is still 12. Four digits is a minimum width: number
      // 10000 is written in full.
      const auto number = fmt::format("{}{:04}", prefix, taken + attempt + 1);
      // A home tube is stored as "collected" with its booking and no receiver; a counter tube as
      // "received" by the signed-in member at the same moment, without a booking.
      const auto id = tx.InsertID(
          ctx, q::sample_insert, number, visitId, patientId, tube, home ? "collected" : "received",
          home ? std::optional<std::int64_t>(homeId) : std::nullopt, collectorId, now,
          home ? std::nullopt : std::optional<std::int64_t>(by.id), home ? std::nullopt : std::optional<Time>(now));
      tx.Exec(ctx, q::sample_number_release);
      return id;
    } catch (const Error& e) {
      // Only a clash on a unique value is worth another attempt; other errors end the draw.
      if (!store::IsUniqueViolation(e)) throw wrap(e, "numbering the sample");
      // Rolling back undoes the failed insert but keeps the savepoint, so it is released as well
      // before the next attempt sets its own.
      tx.Exec(ctx, q::sample_number_rollback);
      tx.Exec(ctx, q::sample_number_release);
    }
  }
  throw refuse(ErrNoSampleNumber);
}

Sample Samples::Receive(const Ctx& ctx, std::int64_t sampleId, const Staff& by) const {
  auto found = byIDs(ctx, *db_, {sampleId});
  if (found.empty()) throw Error(ErrNotFound);
  // Only a tube on its way from a home visit can be received; counter tubes already are, and
  // rejected or missing ones are out of use.
  if (found.front().status != "collected") throw refuse(ErrSampleMoved);
  if (!found.front().paid) throw refuse(ErrSampleUnpaid);
  // Of two receipts at once only the first says who received the tube; both answer it received.
  db_->Exec(ctx, q::sample_receive, by.id, clock_->now(), sampleId);
  changed(ctx);
  // Read again so that the answer shows the receiver's stored time, also when another receipt came
  // first.
  found = byIDs(ctx, *db_, {sampleId});
  if (found.empty()) throw Error(ErrNotFound);
  return found.front();
}

void Samples::Reject(const Ctx& ctx, std::int64_t sampleId, std::string_view reason, const Staff& by) const {
  const auto why = trimSpace(reason);
  if (why.empty()) throw refuse(ErrRejectReason);
  // The true lets a tube be rejected after it was received as well as before.
  setAside(ctx, sampleId, "rejected", why, true, by);
}

void Samples::Missing(const Ctx& ctx, std::int64_t sampleId, const Staff& by) const {
  // The false limits this to tubes not yet received: one that the lab has received cannot have
  // gone missing on the way.
  setAside(ctx, sampleId, "missing", "never reached the lab", false, by);
}

void Samples::setAside(const Ctx& ctx, std::int64_t sampleId, std::string_view status, std::string_view reason,
                       bool received, const Staff& by) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    const auto set = q::sample_set_aside.with(received ? q::sample_set_aside_when::received : 0);
    // The status is checked by the update itself, so of two calls at once only one succeeds. An
    // unknown id is refused the same way.
    if (tx.Exec(ctx, set, status, reason, by.id, clock_->now(), sampleId).rowsAffected == 0)
      throw refuse(ErrSampleMoved);
    // The tests keep their status and bill lines: they come back to be drawn, not billed again.
    tx.Exec(ctx, q::sample_free_tests, sampleId);
  });
  changed(ctx);
}

// Ids without a sample are passed over, and the labels of the others are still printed.
pdf::Doc Samples::Labels(const Ctx& ctx, const std::vector<std::int64_t>& sampleIds) const {
  const auto found = byIDs(ctx, *db_, sampleIds);
  if (found.empty()) throw Error(ErrNotFound);
  std::vector<pdf::SampleLabel> labels;
  for (auto& s : found) {
    std::string tests;
    // The separator goes before each name but the first: "CBC, ESR".
    for (auto& t : s.tests) tests += (tests.empty() ? "" : ", ") + t.name;
    labels.push_back({.Name = s.patientName,
                      .AgeSex = s.ageSex,
                      .Number = s.number,
                      .Tube = s.tubeLabel,
                      .Tests = tests,
                      .When = s.collectedAt});
  }
  return pdf::SampleLabels(labels);
}

}  // namespace sv::service
