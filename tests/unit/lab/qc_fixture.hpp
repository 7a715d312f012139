#pragma once
// The fixture of the quality-control tests on both databases: the service on a clock that starts
// at 10:00 in Kolkata on 10 March 2026, the clinic's owner as the acting person, and two
// analysers, Chem (whose codes name GLU as glucose in mg/dL) and Haem.

#include <cstdint>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "modules/lab/lab_qc.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service::test_qc {

// 10:00 in Kolkata on 10 March 2026.
constexpr char kMorning[] = "2026-03-10 04:30:00";

class QCOnBoth : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    qc = std::make_unique<LabQC>(*db, hub, clock);
    by.id = staff;
    chem = analyser("Chem");
    haem = analyser("Haem");
    db->Exec(bound, "INSERT INTO rate_items (code, name, category) VALUES ('GLU-T', 'Glucose', 'procedure')");
    db->Exec(bound,
             "INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte, unit) "
             "SELECT ?, 'GLU', id, 'Glucose', 'mg/dL' FROM rate_items WHERE code = 'GLU-T'",
             chem);
  }
  void TearDown() override {
    qc.reset();
    BothDatabases::TearDown();
  }
  std::int64_t analyser(const std::string& name) {
    return db->InsertID(bound, "INSERT INTO analysers (name) VALUES (?)", name);
  }

  test::FakeClock clock{kMorning};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<LabQC> qc;
  Staff by;
  std::int64_t chem = 0, haem = 0;
};

}  // namespace sv::service::test_qc
