/*
 * Answers access questions from the database and keeps no results between calls. StaffKeepers
 * reads the active people first and then their roles one person at a time, and a failed read only
 * shortens its list. The patient lookups instead let a database fault reach the caller, and those
 * for a single visit or order throw when no row matches.
 */
#include "auth/access.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/none.hpp"
#include "permission/catalogue.hpp"
#include "store/db.hpp"

namespace sv::auth {

std::vector<std::string> StaffKeepers(const Ctx& ctx, store::DB& db, const Logger& log) {
  std::vector<std::string> names;
  std::vector<std::pair<std::int64_t, std::string>> people;
  auto read = [&] {
    // Read whole before the roles are read, so that no connection is held across them.
    auto rows = db.Query(ctx,
                         "SELECT id, name FROM staff WHERE active = 1 "
                         "ORDER BY CASE WHEN role = 'owner' THEN 0 ELSE 1 END, id");
    while (rows.next()) people.emplace_back(rows.get<std::int64_t>(0), rows.get<std::string>(1));
  };
  // A read that breaks off midway can leave people partly filled; returning here keeps those rows
  // from being used.
  if (!orNone(ctx, log, "reading who looks after staff", {AnyFault}, read)) return names;
  for (auto& [id, name] : people) {
    // A person whose roles cannot be read is passed over.
    auto held = orNone(ctx, log, "reading the roles of someone who may look after staff", {AnyFault},
                       [&] { return permission::Roles(ctx, db, id); });
    if (!held) continue;
    for (auto& h : *held)
      if (h.grants.Has("clinic.staff")) {
        // The break leaves the role loop at the first role that grants it, so a person holding two
        // such roles is named once.
        names.push_back(name);
        break;
      }
    if (names.size() == 2) break;
  }
  return names;
}

std::set<std::int64_t> InCare(const Ctx& ctx, store::DB& db, std::int64_t staffId) {
  static const SystemClock clock;
  return InCare(ctx, db, staffId, clock);
}

std::set<std::int64_t> InCare(const Ctx& ctx, store::DB& db, std::int64_t staffId, const Clock& clock) {
  const std::string day = localDay(clock.now());
  // Thirty days come off the instant before it is cut to a date, so noon on 31 March 2024 gives
  // 2024-03-01. The zero padding keeps text order the same as date order.
  auto p = localParts(clock.now() - std::chrono::hours(24 * 30));
  const std::string since = fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
  std::string sql =
      "SELECT patient_id FROM visits WHERE token_date = ? AND status <> 'cancelled'"
      " UNION SELECT patient_id FROM visits WHERE token_date >= ? AND doctor_id = ?"
      " UNION SELECT v.patient_id FROM visits v JOIN orders o ON o.visit_id = v.id"
      " WHERE v.token_date >= ? AND (o.ordered_by = ? OR o.completed_by = ?)"
      " UNION SELECT patient_id FROM admissions WHERE discharged_at IS NULL AND cancelled_at IS NULL";
  std::set<std::int64_t> out;
  // The six values follow the question marks in order: today, then since and the doctor, then
  // since and the person twice, for ordered_by and completed_by.
  for (auto rows = db.Query(ctx, sql, day, since, staffId, since, staffId, staffId); rows.next();)
    out.insert(rows.get<std::int64_t>(0));
  return out;
}

std::int64_t PatientOfVisit(const Ctx& ctx, store::DB& db, std::int64_t visitId) {
  std::int64_t patient = 0;
  if (!db.QueryRow(ctx, "SELECT patient_id FROM visits WHERE id = ?", visitId).found(patient)) throw Error(ErrNotFound);
  return patient;
}

std::int64_t PatientOfOrder(const Ctx& ctx, store::DB& db, std::int64_t orderId) {
  std::int64_t patient = 0;
  if (!db.QueryRow(ctx, "SELECT v.patient_id FROM orders o JOIN visits v ON v.id = o.visit_id WHERE o.id = ?", orderId)
           .found(patient))
    throw Error(ErrNotFound);
  return patient;
}

}  // namespace sv::auth
