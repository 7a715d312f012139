// Who should be coming back: every consultation with a review date in a range, and whether the
// patient has returned to that doctor, booked with them, or is due. Nothing is stored; the list
// is worked out from the consultations, visits and bookings on every call.
#include <chrono>

#include "core/ctx.hpp"
#include "modules/desk/appointments.hpp"
#include "store/db.hpp"

namespace sv::service {

FollowUpList Appointments::FollowUpsDue(const Ctx& ctx, std::string_view from, std::string_view to,
                                        std::int64_t doctorId) const {
  const Time now = clock_->now();
  FollowUpList out{.today = localDay(now)};
  const Time today = midnight(now);
  store::Rows rows;
  try {
    // A visit to the doctor before the review date is the patient coming early, not the review.
    rows = db_->Query(ctx,
                      "SELECT c.id, p.id, p.name, p.code, p.phone, p.whatsapp_consent_at IS NOT NULL, c.doctor_id, "
                      "COALESCE(s.name, ''), c.diagnosis, v.token_date, c.review_on, "
                      "(SELECT MIN(r.token_date) FROM visits r WHERE r.patient_id = v.patient_id "
                      "AND r.doctor_id = c.doctor_id AND r.token_date >= c.review_on AND r.id > v.id "
                      "AND r.status <> 'cancelled'), "
                      "(SELECT MIN(a.day || ' ' || a.slot) FROM appointments a WHERE a.patient_id = v.patient_id "
                      "AND a.doctor_id = c.doctor_id AND a.status = 'booked' AND a.day >= ?) "
                      "FROM consultations c JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id "
                      "LEFT JOIN staff s ON s.id = c.doctor_id "
                      "WHERE c.review_on <> '' AND c.review_on >= ? AND c.review_on <= ? AND (? = 0 OR c.doctor_id = ?) "
                      "ORDER BY c.review_on, p.name, c.id",
                      out.today, from, to, doctorId, doctorId);
  } catch (const Error& e) {
    throw wrap(e, "reading follow-ups");
  }
  while (rows.next()) {
    FollowUp f;
    std::optional<std::string> back, booked;
    rows.scan(f.consultationId, f.patientId, f.patientName, f.patientCode, f.phone, f.whatsappConsent, f.doctorId,
              f.doctorName, f.diagnosis, f.seenOn, f.dueOn, back, booked);
    if (back) {
      f.status = "back";
      f.cameBackOn = *back;
    } else if (booked) {
      f.status = "booked";
      f.bookedFor = *booked;
    } else if (f.dueOn < out.today) {
      f.status = "overdue";
      if (auto due = startOfDay(f.dueOn)) {
        const auto days = std::chrono::round<std::chrono::days>(today - *due).count();
        if (days > 0) f.daysOverdue = days;
      }
    } else {
      f.status = f.dueOn == out.today ? "due" : "upcoming";
    }
    if (f.status == "due" || f.status == "overdue") ++out.due;
    out.followUps.push_back(std::move(f));
  }
  return out;
}

FollowUpList Appointments::FollowUps(const Ctx& ctx) const {
  const Time today = midnight(clock_->now());
  return FollowUpsDue(ctx, localDay(addDate(today, 0, 0, -30)), localDay(addDate(today, 0, 0, 7)), 0);
}

}  // namespace sv::service
