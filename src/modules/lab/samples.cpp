// The sample bench: what waits to be drawn, drawing and numbering tubes, receiving, rejecting and
// writing off tubes, and their labels.
#include "modules/lab/samples.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "pdf/labels.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/printing.hpp"
#include "domain/tables.hpp"
#include "core/wrapped.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {


// How often a draw numbers a tube again after its number was taken by another draw.
constexpr int kNumberAttempts = 5;

constexpr std::string_view kSampleColumns =
    "SELECT s.id, s.number, s.visit_id, s.patient_id, p.name, p.code, p.age_years, p.sex, s.tube, s.status, "
    "CASE WHEN s.home_collection_id IS NULL THEN 0 ELSE 1 END, "
    "CASE WHEN EXISTS (SELECT 1 FROM orders o WHERE o.sample_id = s.id AND o.status = 'pending_payment') "
    "THEN 0 ELSE 1 END, "
    "CAST(s.collected_at AS TEXT), COALESCE(c.name, ''), CAST(s.received_at AS TEXT), s.reject_reason "
    "FROM lab_samples s JOIN patients p ON p.id = s.patient_id LEFT JOIN staff c ON c.id = s.collected_by ";

// "14 Dec, 9:05 PM" in local time; empty for a time that is missing or unreadable.
std::string stamp(const std::optional<std::string>& text) {
  auto t = text ? ParseSQLTime(*text) : std::nullopt;
  if (!t) return {};
  return dayMonth(*t) + ", " + clock12(*t);
}

std::string idList(const std::set<std::int64_t>& ids) {
  std::string out;
  for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

}  // namespace

std::string tubeLabel(std::string_view kind) {
  const auto& labels = tables().tubeLabels;
  auto it = labels.find(kind);
  return it == labels.end() ? std::string(kind) : it->second;
}

Samples::Samples(store::DB& db, realtime::Hub& hub, const Billing& billing)
    : Samples(db, hub, billing, systemClock) {}

Samples::Samples(store::DB& db, realtime::Hub& hub, const Billing& billing, const Clock& clock)
    : db_(&db), hub_(&hub), billing_(&billing), clock_(&clock) {}

void Samples::changed(const Ctx& ctx) const {
  hub_->Publish(ctx, {.topic = realtime::topic::Lab, .kind = realtime::kind::SamplesChanged});
}

std::vector<Sample> Samples::samples(const Ctx& ctx, store::On on, std::string_view where,
                                     std::vector<store::Value> args) const {
  std::vector<Sample> out;
  std::map<std::int64_t, std::size_t> at;
  try {
    const auto sql = std::string(kSampleColumns) + "WHERE " + std::string(where) + " ORDER BY s.collected_at, s.id";
    auto rows = on.QueryArgs(ctx, sql, args);
    while (rows.next()) {
      Sample s;
      std::optional<std::int64_t> age;
      std::string sex, rejectReason;
      std::optional<std::string> collected, received;
      rows.scan(s.id, s.number, s.visitId, s.patientId, s.patientName, s.patientCode, age, sex, s.tube, s.status,
                s.home, s.paid, collected, s.collectedBy, received, rejectReason);
      s.ageSex = ageSex(age, sex);
      s.tubeLabel = tubeLabel(s.tube);
      s.collectedAt = stamp(collected);
      s.receivedAt = stamp(received);
      s.rejectReason = rejectReason;
      at[s.id] = out.size();
      out.push_back(std::move(s));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading samples");
  }
  if (out.empty()) return out;
  std::set<std::int64_t> ids;
  for (auto& [id, _] : at) ids.insert(id);
  wrapped("reading the samples' tests", [&] {
    // The ids are the samples just read, so they go into the statement as they are.
    auto rows = on.Query(ctx, "SELECT sample_id, id, description, status FROM orders WHERE sample_id IN (" +
                                  idList(ids) + ") ORDER BY id");
    while (rows.next()) {
      std::int64_t sample = 0;
      SampleTest t;
      std::string status;
      rows.scan(sample, t.orderId, t.name, status);
      auto& s = out[at[sample]];
      if (status == "completed") ++s.done;
      s.tests.push_back(std::move(t));
    }
  });
  return out;
}

std::vector<Sample> Samples::byIDs(const Ctx& ctx, store::On on, const std::vector<std::int64_t>& ids) const {
  std::set<std::int64_t> wanted;
  for (auto id : ids)
    if (id > 0) wanted.insert(id);
  if (wanted.empty()) return {};
  return samples(ctx, on, "s.id IN (" + idList(wanted) + ")");
}

std::string Samples::again(const Ctx& ctx, std::int64_t visitId, std::string_view tube) const {
  std::string number, status, reason;
  bool found = false;
  wrapped("reading why the tests are back", [&] {
    found = db_->QueryRow(ctx,
                          "SELECT number, status, reject_reason FROM lab_samples WHERE visit_id = ? AND tube = ? "
                          "AND status IN ('rejected', 'missing') ORDER BY id DESC LIMIT 1",
                          visitId, tube)
                .found(number, status, reason);
  });
  if (found) return status == "missing" ? number + " never reached the lab" : number + " rejected: " + reason;
  std::int64_t one = 0;
  wrapped("reading the visit's home collection", [&] {
    found = db_->QueryRow(ctx, "SELECT 1 FROM home_collections WHERE visit_id = ? AND status = 'collected' LIMIT 1",
                          visitId)
                .found(one);
  });
  return found ? "not drawn at the home visit" : "";
}

std::vector<CollectVisit> Samples::ToCollect(const Ctx& ctx) const {
  std::vector<CollectVisit> out;
  std::map<std::int64_t, std::size_t> visits;
  try {
    auto rows = db_->Query(
        ctx,
        "SELECT o.visit_id, p.id, p.name, p.code, p.sex, p.age_years, COALESCE(v.token, ''), "
        "CAST(o.released_at AS TEXT), o.id, o.description, COALESCE(r.tube, '') "
        "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
        "LEFT JOIN rate_items r ON r.id = o.rate_item_id "
        "WHERE o.kind = 'lab' AND o.status IN ('in_queue', 'in_progress') AND o.sample_id IS NULL "
        // A booked home visit draws these at the house.
        "AND NOT EXISTS (SELECT 1 FROM home_collections h WHERE h.visit_id = o.visit_id AND h.status = 'booked') "
        "ORDER BY o.released_at, o.visit_id, o.id");
    while (rows.next()) {
      std::int64_t visit = 0, patient = 0;
      std::string name, code, sex, token, tube;
      std::optional<std::int64_t> age;
      std::optional<std::string> released;
      SampleTest test;
      rows.scan(visit, patient, name, code, sex, age, token, released, test.orderId, test.name, tube);
      auto [it, fresh] = visits.try_emplace(visit, out.size());
      if (fresh) {
        auto t = released ? ParseSQLTime(*released) : std::nullopt;
        out.push_back({.visitId = visit,
                       .patientId = patient,
                       .patientName = name,
                       .patientCode = code,
                       .ageSex = ageSex(age, sex),
                       .token = token,
                       .paidAt = t ? clock12(*t) : ""});
      }
      auto& groups = out[it->second].tubes;
      auto g = std::find_if(groups.begin(), groups.end(), [&](const TubeGroup& x) { return x.tube == tube; });
      if (g == groups.end()) g = groups.insert(groups.end(), TubeGroup{.tube = tube, .label = tubeLabel(tube)});
      g->tests.push_back(std::move(test));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading who is waiting to be drawn");
  }
  for (auto& v : out)
    for (auto& g : v.tubes) g.again = again(ctx, v.visitId, g.tube);
  return out;
}

std::vector<Sample> Samples::InLab(const Ctx& ctx) const {
  return samples(ctx, *db_,
                 "(s.status = 'collected' OR (s.status = 'received' AND EXISTS (SELECT 1 FROM orders o "
                 "WHERE o.sample_id = s.id AND o.status IN ('in_queue', 'in_progress'))))");
}

Sample Samples::ByNumber(const Ctx& ctx, std::string_view number) const {
  const auto wanted = asciiUpper(trimSpace(number));
  if (wanted.empty()) throw Error(ErrNotFound);
  auto found = samples(ctx, *db_, "s.number = ?", {store::toValue(wanted)});
  if (found.empty()) throw Error(ErrNotFound);
  return found.front();
}

std::vector<Sample> Samples::Collect(const Ctx& ctx, std::int64_t visitId, const Draw& draw, const Staff& by) const {
  return collect(ctx, visitId, draw.notDrawn, by.id, 0, by);
}

std::vector<Sample> Samples::collect(const Ctx& ctx, std::int64_t visitId, const std::vector<std::string>& notDrawn,
                                     std::int64_t collectorId, std::int64_t homeId, const Staff& by) const {
  const std::set<std::string, std::less<>> skip(notDrawn.begin(), notDrawn.end());
  std::vector<std::int64_t> made;
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    // Draws number their tubes one at a time, so that two draws never count the same day's total.
    store::LockCounter(ctx, tx, "sample_number");
    if (homeId > 0) {
      store::ExecResult closed;
      wrapped("closing the home collection", [&] {
        closed = tx.Exec(ctx,
                         "UPDATE home_collections SET status = 'collected', collected_at = ?, collector_id = ? "
                         "WHERE id = ? AND status = 'booked'",
                         clock_->now(), collectorId, homeId);
      });
      if (closed.rowsAffected == 0) throw refuse(ErrSampleMoved);
    }
    struct Group {
      std::string tube;
      std::vector<std::int64_t> orders;
    };
    std::vector<Group> groups;
    std::int64_t patient = 0;
    wrapped("reading the tests to draw", [&] {
      // At the house the tests are drawn before the bill is paid; receiving them checks payment.
      auto rows = tx.Query(ctx,
                           std::string("SELECT o.id, COALESCE(r.tube, ''), v.patient_id FROM orders o "
                                       "JOIN visits v ON v.id = o.visit_id "
                                       "LEFT JOIN rate_items r ON r.id = o.rate_item_id "
                                       "WHERE o.visit_id = ? AND o.kind = 'lab' AND o.sample_id IS NULL AND o.status IN ") +
                               (homeId > 0 ? "('pending_payment', 'in_queue', 'in_progress')"
                                           : "('in_queue', 'in_progress')") +
                               " ORDER BY o.id",
                           visitId);
      while (rows.next()) {
        std::int64_t order = 0;
        std::string tube;
        rows.scan(order, tube, patient);
        if (skip.contains(tube)) continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.tube == tube; });
        if (g == groups.end()) g = groups.insert(groups.end(), Group{.tube = tube});
        g->orders.push_back(order);
      }
    });
    if (groups.empty()) throw refuse(ErrNothingToDraw);
    for (auto& g : groups) {
      const auto id = newSample(ctx, on, visitId, patient, g.tube, homeId, collectorId, by);
      wrapped("linking the tests to their tube", [&] {
        for (auto order : g.orders) tx.Exec(ctx, "UPDATE orders SET sample_id = ? WHERE id = ?", id, order);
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
  const auto now = clock_->now();
  const auto day = localParts(now);
  const auto prefix = fmt::format("S-{:02}{:02}{:02}-", day.year % 100, day.month, day.day);
  const bool home = homeId > 0;
  for (int attempt = 0; attempt < kNumberAttempts; ++attempt) {
    // Each attempt in a savepoint of its own: on PostgreSQL a clash on the unique number would
    // otherwise spoil the rest of the draw's transaction.
    tx.Exec(ctx, "SAVEPOINT sample_number");
    try {
      std::int64_t taken = 0;
      tx.QueryRow(ctx, "SELECT COUNT(*) FROM lab_samples WHERE number LIKE ?", prefix + "%").scan(taken);
      const auto number = fmt::format("{}{:04}", prefix, taken + attempt + 1);
      const auto id = tx.InsertID(
          ctx,
          "INSERT INTO lab_samples (number, visit_id, patient_id, tube, status, home_collection_id, collected_by, "
          "collected_at, received_by, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          number, visitId, patientId, tube, home ? "collected" : "received",
          home ? std::optional<std::int64_t>(homeId) : std::nullopt, collectorId, now,
          home ? std::nullopt : std::optional<std::int64_t>(by.id), home ? std::nullopt : std::optional<Time>(now));
      tx.Exec(ctx, "RELEASE SAVEPOINT sample_number");
      return id;
    } catch (const Error& e) {
      if (!store::IsUniqueViolation(e)) throw wrap(e, "numbering the sample");
      tx.Exec(ctx, "ROLLBACK TO SAVEPOINT sample_number");
      tx.Exec(ctx, "RELEASE SAVEPOINT sample_number");
    }
  }
  throw refuse(ErrNoSampleNumber);
}

Sample Samples::Receive(const Ctx& ctx, std::int64_t sampleId, const Staff& by) const {
  auto found = byIDs(ctx, *db_, {sampleId});
  if (found.empty()) throw Error(ErrNotFound);
  if (found.front().status != "collected") throw refuse(ErrSampleMoved);
  if (!found.front().paid) throw refuse(ErrSampleUnpaid);
  // Of two receipts at once only the first says who received the tube; both answer it received.
  wrapped("receiving the sample", [&] {
    db_->Exec(ctx,
              "UPDATE lab_samples SET status = 'received', received_by = ?, received_at = ? "
              "WHERE id = ? AND status = 'collected'",
              by.id, clock_->now(), sampleId);
  });
  changed(ctx);
  found = byIDs(ctx, *db_, {sampleId});
  if (found.empty()) throw Error(ErrNotFound);
  return found.front();
}

void Samples::Reject(const Ctx& ctx, std::int64_t sampleId, std::string_view reason, const Staff& by) const {
  const auto why = trimSpace(reason);
  if (why.empty()) throw refuse(ErrRejectReason);
  setAside(ctx, sampleId, "rejected", why, "('collected', 'received')", by);
}

void Samples::Missing(const Ctx& ctx, std::int64_t sampleId, const Staff& by) const {
  setAside(ctx, sampleId, "missing", "never reached the lab", "('collected')", by);
}

void Samples::setAside(const Ctx& ctx, std::int64_t sampleId, std::string_view status, std::string_view reason,
                       std::string_view from, const Staff& by) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::ExecResult r;
    wrapped("setting the sample aside", [&] {
      r = tx.Exec(ctx,
                  "UPDATE lab_samples SET status = ?, reject_reason = ?, rejected_by = ?, rejected_at = ? "
                  "WHERE id = ? AND status IN " + std::string(from) +
                      " AND NOT EXISTS (SELECT 1 FROM orders o WHERE o.sample_id = lab_samples.id "
                      "AND o.status = 'completed')",
                  status, reason, by.id, clock_->now(), sampleId);
    });
    if (r.rowsAffected == 0) throw refuse(ErrSampleMoved);
    // The tests keep their status and bill lines: they come back to be drawn, not billed again.
    wrapped("freeing the sample's tests",
            [&] { tx.Exec(ctx, "UPDATE orders SET sample_id = NULL WHERE sample_id = ?", sampleId); });
  });
  changed(ctx);
}

pdf::Doc Samples::Labels(const Ctx& ctx, const std::vector<std::int64_t>& sampleIds) const {
  const auto found = byIDs(ctx, *db_, sampleIds);
  if (found.empty()) throw Error(ErrNotFound);
  std::vector<pdf::SampleLabel> labels;
  for (auto& s : found) {
    std::string tests;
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
