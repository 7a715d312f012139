#pragma once
// The fixture of the observation chart and ward alert tests on both databases: Ravi in bed B1
// since 09:00 on 4 March, the clock at 10:00 on 5 March, the chart service, and vitals sets
// written on a visit as the clinical service writes them.
#include <functional>
#include <memory>
#include <string>

#include "modules/inpatient/chart.hpp"
#include "unit/wards/stays_fixture.hpp"

namespace sv::service::test {

// One vitals set, taken on air and alert: respiration, SpO2, systolic, pulse, °F.
struct VitalsSet {
  int rr, spo2, sbp, pulse;
  double temp;
};
// Each with its NEWS2.
inline constexpr VitalsSet calm{16, 97, 120, 70, 98.6};       // 0
inline constexpr VitalsSet four{22, 97, 120, 95, 101.0};      // 4
inline constexpr VitalsSet five{22, 94, 120, 95, 101.0};      // 5
inline constexpr VitalsSet sixPlain{22, 94, 120, 111, 101.0};  // 6, nothing red
inline constexpr VitalsSet sixRed{25, 95, 120, 95, 101.0};    // 6 with a red respiration
inline constexpr VitalsSet seven{25, 91, 120, 95, 98.6};      // 7
inline constexpr VitalsSet slowPulse{16, 97, 120, 35, 98.6};  // 3, a red pulse

class ChartStays : public WardStays {
 protected:
  void SetUp() override {
    WardStays::SetUp();
    if (IsSkipped()) return;
    charts = std::make_unique<Charts>(*db, &hub, Logger([](std::string_view) {}), clock);
    now("2026-03-05 10:00");
    const auto s = stays->Admit(bound, input(patient(), bed(0)), by);
    stay = s.id;
    visit = s.visitId;
    patientId = s.patientId;
    db->Exec(bound, "UPDATE admissions SET admitted_at = ? WHERE id = ?", local("2026-03-04 09:00"), stay);
  }
  void now(const std::string& minute) { clock.set(local(minute)); }
  void vitals(std::int64_t visitId, const std::string& at, const VitalsSet& v) {
    db->Exec(bound,
             "INSERT INTO vitals (visit_id, recorded_at, resp_rate, spo2, on_oxygen, bp_systolic, pulse, avpu, temp_f) "
             "VALUES (?, ?, ?, ?, 0, ?, ?, 'A', ?)",
             visitId, local(at), v.rr, v.spo2, v.sbp, v.pulse, v.temp);
  }
  void discharge() {
    db->Exec(bound, "UPDATE admissions SET discharged_at = ? WHERE id = ?", local("2026-03-05 09:30"), stay);
  }
  // "ok", "not found", or the failure's text.
  static std::string outcome(const std::function<void()>& f) {
    try {
      f();
      return "ok";
    } catch (const std::exception& e) {
      return is(e, ErrNotFound) ? "not found" : e.what();
    }
  }

  std::unique_ptr<Charts> charts;
  std::int64_t stay = 0, visit = 0, patientId = 0;
};

}  // namespace sv::service::test
