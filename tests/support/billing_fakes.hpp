#pragma once
// Recording stand-ins for the neighbours of a bill: the pharmacy with its dispenses and stock
// moves, the wards' stays and radiology's studies with their signed reports.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modules/billing/billing.hpp"
#include "store/db.hpp"

namespace sv::service::test {

class FakeMedicines final : public Medicines {
 public:
  std::optional<Medicine> active(const Ctx&, store::On, std::int64_t id) const override {
    asked.push_back(id);
    auto it = stock.find(id);
    if (it == stock.end()) return std::nullopt;
    return it->second;
  }
  std::optional<DispensedBatch> latestBatch(const Ctx&, store::On, std::int64_t lineId) const override {
    auto it = batches.find(lineId);
    if (it == batches.end()) return std::nullopt;
    return it->second;
  }
  // Room is what was dispensed from the batch for the line less what went back into it.
  std::vector<ReturnSource> returnSources(const Ctx&, store::On, std::int64_t lineId, std::int64_t) const override {
    std::vector<ReturnSource> out;
    for (const auto& d : dispensed) {
      if (d.lineId != lineId) continue;
      std::int64_t back = 0;
      for (const auto& m : moves)
        if (m.batchId == d.batchId) back += m.delta;
      out.push_back({.medicineId = d.medicineId, .batchId = d.batchId, .room = d.qty - back, .lastDispenseId = d.id});
    }
    return out;
  }
  // Records the move, or refuses one of a medicine in `failing` as a batch that would go below zero.
  void moveStock(const Ctx&, store::On, const StockMove& move) const override {
    if (failing.contains(move.medicineId)) throw refuse("there is not enough stock for that", 400);
    std::lock_guard lock(mu);
    moves.push_back(move);
  }
  PickedBatch pickBatch(const Ctx&, store::On, std::int64_t medicineId, std::int64_t batchId,
                        std::int64_t) const override {
    auto it = stock.find(medicineId);
    if (it == stock.end()) throw Error(ErrNotFound);
    return {batchId > 0 ? batchId : 1, it->second.name};
  }

  struct Dispense {
    std::int64_t id, lineId, medicineId, batchId, qty;
  };
  std::map<std::int64_t, Medicine> stock;
  std::map<std::int64_t, DispensedBatch> batches;  // by line
  std::vector<Dispense> dispensed;
  mutable std::vector<std::int64_t> asked;
  mutable std::vector<StockMove> moves;
  std::set<std::int64_t> failing;
  mutable std::mutex mu;  // closings on several threads
};

// Stays the test puts in beds; the stay log is recorded, not written.
class FakeStays final : public Stays {
 public:
  struct Bed {
    std::int64_t admissionId = 0;
    StayHead head;
    std::string bed;  // "label, ward"
  };
  std::optional<Stay> open(const Ctx&, store::On, std::int64_t patientId) const override {
    if (lookupFails) throw Error("no such table: admissions");
    for (const auto& b : beds)
      if (b.head.open && b.head.patientId == patientId) return Stay{b.admissionId, b.head.visitId};
    return std::nullopt;
  }
  std::optional<std::int64_t> admissionOf(const Ctx&, store::On, std::int64_t visitId) const override {
    if (visitId == stayVisit) return admission;
    for (const auto& b : beds)
      if (b.head.visitId == visitId) return b.admissionId;
    return std::nullopt;
  }
  std::optional<std::int64_t> openOfVisit(const Ctx&, store::On, std::int64_t visitId) const override {
    if (lookupFails) throw Error("no such table: admissions");
    for (const auto& b : beds)
      if (b.head.open && b.head.visitId == visitId) return b.admissionId;
    return std::nullopt;
  }
  std::vector<OpenStay> openStays(const Ctx&, store::On) const override {
    std::vector<OpenStay> out;
    for (const auto& b : beds)
      if (b.head.open) out.push_back({b.admissionId, b.head.number, b.head.patientId, "", b.bed, {}});
    return out;
  }
  std::optional<StayHead> stay(const Ctx&, store::On, std::int64_t admissionId) const override {
    for (const auto& b : beds)
      if (b.admissionId == admissionId) return b.head;
    return std::nullopt;
  }
  std::string bedOf(const Ctx&, store::On, std::int64_t visitId) const override {
    for (const auto& b : beds)
      if (b.head.open && b.head.visitId == visitId) return b.head.number + " · " + b.bed.substr(0, b.bed.find(','));
    return {};
  }
  void stayEvent(const Ctx&, store::On, std::int64_t admissionId, std::int64_t staffId, std::string_view kind,
                 std::string_view text) const override {
    std::lock_guard lock(mu);
    events.push_back({admissionId, staffId, std::string(kind), std::string(text)});
  }

  struct Event {
    std::int64_t admissionId = 0, staffId = 0;
    std::string kind, text;
  };
  std::int64_t stayVisit = 0;
  std::int64_t admission = 77;
  std::vector<Bed> beds;
  bool lookupFails = false;  // the open-stay look-ups fail as a lost table would
  mutable std::vector<Event> events;
  mutable std::mutex mu;
};

// The rows of a stay the fake puts in a bed (a ward and a bed of its own, the admission under the
// given id), so that bills and ward returns naming the stay find it.
inline void stayRows(const Ctx& ctx, store::DB& db, std::int64_t admissionId, std::int64_t visitId,
                     std::int64_t staffId) {
  const auto ward = db.InsertID(ctx, "INSERT INTO wards (name) VALUES (?)", "Ward " + std::to_string(admissionId));
  const auto bed = db.InsertID(ctx, "INSERT INTO beds (ward_id, label) VALUES (?, ?)", ward,
                               "B-" + std::to_string(admissionId));
  db.Exec(ctx,
          "INSERT INTO admissions (id, visit_id, number, patient_id, bed_id, consultant_id, from_kind, attendant_name, "
          "attendant_phone, admitted_by) SELECT ?, id, ?, patient_id, ?, ?, 'direct', 'Sita', '9800000000', ? "
          "FROM visits WHERE id = ?",
          admissionId, "IP-" + std::to_string(admissionId), bed, staffId, staffId, visitId);
}

class FakeStudies final : public Studies {
 public:
  void queue(const Ctx&, store::On, std::int64_t visitId, std::int64_t lineId, const Work& work,
             std::int64_t) const override {
    queued.push_back({visitId, lineId, work.description});
  }
  std::int64_t release(const Ctx&, store::On, std::int64_t invoiceId, Time) const override {
    released.push_back(invoiceId);
    return static_cast<std::int64_t>(queued.size());
  }
  StudyProgress packageProgress(const Ctx&, store::On, std::int64_t) const override { return {}; }
  std::optional<std::string> lineStatus(const Ctx&, store::On, std::int64_t lineId) const override {
    auto it = status.find(lineId);
    if (it == status.end()) return std::nullopt;
    return it->second;
  }
  std::int64_t cancelWaiting(const Ctx&, store::On, std::int64_t lineId) const override {
    auto it = status.find(lineId);
    if (it == status.end() || (it->second != "waiting" && it->second != "pending_payment")) return 0;
    it->second = "cancelled";
    return 1;
  }
  std::vector<ReportedStudy> reportedSince(const Ctx&, store::On, Time since) const override {
    std::vector<ReportedStudy> out;
    for (const auto& r : reports)
      if (r.reportedAt >= since) out.push_back(r.study);
    return out;
  }
  std::optional<ReportedStudy> reported(const Ctx&, store::On, std::int64_t id) const override {
    for (const auto& r : reports)
      if (r.study.id == id) return r.study;
    return std::nullopt;
  }
  mutable std::map<std::int64_t, std::string> status;  // of each line's study
  struct Queued {
    std::int64_t visitId, lineId;
    std::string description;
  };
  mutable std::vector<Queued> queued;
  mutable std::vector<std::int64_t> released;
  // Signed reports radiology would tell of (no mock image among them).
  struct Report {
    ReportedStudy study;
    Time reportedAt;
  };
  std::vector<Report> reports;
};

// No company accounts; the stays' deposits of the day as the test sets them, by kind.
class FakeSettlement final : public Settlement {
 public:
  void checkCashCeiling(const Ctx&, store::On, std::int64_t, Paise) const override {}
  void settleOnAccount(const Ctx&, store::On, std::int64_t, Paise, const PaymentRequest&) const override {}
  DepositSums deposits(const Ctx&, store::On, std::string_view kind, Time, Time) const override {
    auto it = sums.find(std::string(kind));
    return it == sums.end() ? DepositSums{} : it->second;
  }
  std::map<std::string, DepositSums> sums;
};

}  // namespace sv::service::test
