#pragma once
// Rows for the tables the care set reads (visits, orders, admissions) and for the rows they refer
// to (patients, wards, beds), each naming every column its table requires.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "store/db.hpp"

namespace sv::service::testing {

class CareRows {
 public:
  CareRows(const Ctx& ctx, store::DB& db) : ctx_(ctx), db_(db) {}

  // A visit of the patient (registered here when new) on the local day "YYYY-MM-DD"; its id.
  std::int64_t visit(std::int64_t patientId, const std::string& day, const std::string& status,
                     std::optional<std::int64_t> doctorId) {
    db_.Exec(ctx_, "INSERT INTO patients (id, code, name) VALUES (?, ?, ?) ON CONFLICT DO NOTHING", patientId,
             fmt::format("P-{:06}", patientId), fmt::format("Patient {}", patientId));
    return db_.InsertID(ctx_, "INSERT INTO visits (patient_id, token_date, status, doctor_id) VALUES (?, ?, ?, ?)",
                        patientId, day, status, doctorId);
  }

  void order(std::int64_t visitId, std::optional<std::int64_t> orderedBy, std::optional<std::int64_t> completedBy) {
    db_.Exec(ctx_, "INSERT INTO orders (visit_id, kind, description, ordered_by, completed_by) VALUES (?, 'lab', 'CBC', ?, ?)",
             visitId, orderedBy, completedBy);
  }

  // A stay in a bed of its own under the doctor, ended when either time is set. Its own visit is
  // long past and names no doctor, so that only the stay can bring the patient into a care set.
  void stay(std::int64_t patientId, std::int64_t doctorId, std::optional<std::string> dischargedAt,
            std::optional<std::string> cancelledAt) {
    auto visitId = visit(patientId, "2024-01-01", "in_service", std::nullopt);
    if (ward_ == 0) ward_ = db_.InsertID(ctx_, "INSERT INTO wards (name) VALUES ('General')");
    ++stays_;
    auto bed = db_.InsertID(ctx_, "INSERT INTO beds (ward_id, label) VALUES (?, ?)", ward_, fmt::format("B{}", stays_));
    db_.Exec(ctx_,
             "INSERT INTO admissions (visit_id, number, patient_id, bed_id, consultant_id, from_kind, attendant_name, "
             "attendant_phone, admitted_by, discharged_at, cancelled_at) VALUES (?, ?, ?, ?, ?, 'direct', 'Attendant', "
             "'9800000000', ?, ?, ?)",
             visitId, fmt::format("IP-2025-{:04}", stays_), patientId, bed, doctorId, doctorId, dischargedAt, cancelledAt);
  }

 private:
  Ctx ctx_;
  store::DB& db_;
  std::int64_t ward_ = 0;
  int stays_ = 0;
};

}  // namespace sv::service::testing
