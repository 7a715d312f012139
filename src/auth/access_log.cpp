/*
 * Writes the two access logs and reads them back as one list. Each write adds a single row stamped
 * by the object's clock, while the names shown are joined in at reading time, so they are the
 * current ones. Database faults are rethrown with a text naming the step that failed, which leaves
 * the caller to decide whether its own work goes on. The object holds only pointers, so the
 * database and clock must outlive it.
 */
#include "auth/access_log.hpp"

#include "core/ctx.hpp"
#include "store/db.hpp"

namespace sv::auth {

namespace {


// A stored time read back as RFC 3339 in UTC.
std::string utcText(Time t) {
  std::string s = SQLTime(t);
  // Relies on SQLTime putting one separator after a ten-character date: 2024-03-05 09:07:00
  // becomes 2024-03-05T09:07:00Z.
  s[10] = 'T';
  s.push_back('Z');
  return s;
}

}  // namespace

Access::Access(store::DB& db) : db_(&db), clock_(&systemClock) {}
Access::Access(store::DB& db, const Clock& clock) : db_(&db), clock_(&clock) {}

void Access::Record(const Ctx& ctx, std::int64_t staffId, std::int64_t patientId, std::string_view action,
                    std::string_view context, std::string_view ip) const {
  if (staffId == 0 || patientId == 0) return;
  try {
    db_->Exec(ctx, "INSERT INTO record_access (staff_id, patient_id, action, context, ip, at) VALUES (?, ?, ?, ?, ?, ?)",
              staffId, patientId, action, context, ip, clock_->now());
  } catch (const std::exception& e) {
    throw wrap(e, "recording record access");
  }
}

void Access::RecordReport(const Ctx& ctx, std::int64_t staffId, std::string_view report, std::string_view period,
                          std::int64_t doctorId, std::string_view action, std::string_view ip) const {
  if (staffId == 0) return;
  // An empty optional is stored as NULL, so the LEFT JOIN in Recent finds no doctor and COALESCE
  // drops the doctor's part of the text.
  std::optional<std::int64_t> doctor;
  if (doctorId != 0) doctor = doctorId;
  try {
    db_->Exec(ctx,
              "INSERT INTO report_access (staff_id, report, period, doctor_id, action, ip, at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              staffId, report, period, doctor, action, ip, clock_->now());
  } catch (const std::exception& e) {
    throw wrap(e, "recording a report downloaded");
  }
}

std::vector<AccessEntry> Access::Recent(const Ctx& ctx, std::int64_t patientId, int limit) const {
  // Out-of-range values take the default, not the nearest bound: 501 gives 100, not 500.
  if (limit < 1 || limit > 500) limit = 100;
  // Inner joins: a record line whose person or patient is gone is not shown; a report line keeps
  // showing when its doctor is gone, without the doctor.
  static constexpr std::string_view sql =
      "SELECT at, staff_name, staff_role, patient_id, patient_code, patient_name, action, context, ip FROM ("
      "SELECT ra.at AS at, s.name AS staff_name, s.role AS staff_role, p.id AS patient_id, p.code AS patient_code, "
      "p.name AS patient_name, ra.action AS action, ra.context AS context, ra.ip AS ip, ra.id AS line_id "
      "FROM record_access ra JOIN staff s ON s.id = ra.staff_id JOIN patients p ON p.id = ra.patient_id "
      "WHERE ? = 0 OR ra.patient_id = ? "
      "UNION ALL "
      "SELECT rp.at, s.name, s.role, 0, '', 'Every patient', rp.action, "
      "'Report ' || rp.report || ' · ' || rp.period || COALESCE(' · ' || d.name, ''), rp.ip, rp.id "
      "FROM report_access rp JOIN staff s ON s.id = rp.staff_id LEFT JOIN staff d ON d.id = rp.doctor_id "
      "WHERE ? = 0"
      ") AS lines ORDER BY at DESC, line_id DESC LIMIT ?";
  store::Rows rows;
  try {
    // The patient id fills three marks. With 7, the record branch keeps only patient 7 and the
    // report branch tests 7 = 0 and adds nothing; with 0, both branches let all their joined rows
    // through.
    rows = db_->Query(ctx, sql, patientId, patientId, patientId, limit);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the access log");
  }
  std::vector<AccessEntry> out;
  try {
    while (rows.next()) {
      AccessEntry a;
      Time at{};
      // Read by position, so the targets must keep the order of the outer SELECT list.
      rows.scan(at, a.staffName, a.staffRole, a.patientId, a.patientCode, a.patientName, a.action, a.context, a.ip);
      a.at = utcText(at);
      out.push_back(std::move(a));
    }
  } catch (const std::exception& e) {
    throw wrap(e, "reading an access line");
  }
  return out;
}

}  // namespace sv::auth
