#pragma once
// The fixture of the stay tests on both databases: the ward "General" with beds B1 to B10 and a
// deposit of Rs 3,000, Dr Rao, and the stays on a fake clock with recording money and records,
// with the kinds of the events they publish.

#include <memory>
#include <string>

#include "modules/wards/admissions.hpp"
#include "modules/wards/wards.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/wards_fakes.hpp"

namespace sv::service::test {

// A moment of the clinic's clock, "YYYY-MM-DD HH:MM" in Kolkata.
inline Time local(const std::string& text) { return *ParseSQLTime(text + ":00+05:30"); }

class WardStays : public sv::test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped()) return;
    hub.RelayTo(heard);
    wards = std::make_unique<Wards>(*db, money, clock);
    stays = std::make_unique<Admissions>(
        *db, AdmissionsNeighbours{.hub = &hub, .wards = wards.get(), .money = &money, .records = &records}, clock);
    WardInput in{.name = "General", .depositPaise = Paise(300000)};
    for (int i = 1; i <= 10; ++i) in.beds.push_back({.label = "B" + std::to_string(i)});
    ward = wards->Save(bound, in);
    doctor = db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Rao', 'doctor', '')");
    by.id = staff;
  }

  std::int64_t bed(int i) const { return ward.beds.at(i).id; }
  std::int64_t patient() {
    static int n = 0;
    return db->InsertID(bound, "INSERT INTO patients (code, name, sex) VALUES (?, 'Ravi', 'male')",
                        "P-A" + std::to_string(++n));
  }
  AdmitInput input(std::int64_t patientId, std::int64_t bedId) {
    return {.patientId = patientId, .consultantId = doctor, .bedId = bedId,
            .attendant = {.name = "Sita", .phone = "9800000000"}};
  }

  FakeStayMoney money;
  FakeInpatientRecords records;
  sv::test::FakeClock clock{sv::test::at("2026-03-05 04:30:00")};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::unique_ptr<Wards> wards;
  std::unique_ptr<Admissions> stays;
  Ward ward;
  std::int64_t doctor = 0;
  Staff by;
};

}  // namespace sv::service::test
