// The ward's alerts on both databases with the clinic's clock in the test's hand: what each score,
// overdue vitals and due doses raise, updating and clearing in place, escalation after five
// minutes to whom and once, the list each member sees, acknowledging, and a stay whose chart
// cannot be read.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ctx.hpp"
#include "modules/inpatient/alerts.hpp"
#include "modules/inpatient/chart.hpp"
#include "modules/inpatient/medchart.hpp"
#include "realtime/event.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "unit/inpatient/chart_fixture.hpp"

namespace sv::service {
namespace {

using sv::test::Backend;

// The alerts events published, with whom each was addressed to (0: everyone).
class AlertsHeard final : public realtime::Outlet {
 public:
  void Published(const realtime::Event& e, const realtime::Message&) noexcept override {
    std::lock_guard lock(mu);
    if (e.topic == realtime::topic::Alerts) to.push_back(e.staffId);
  }
  std::vector<std::int64_t> take() {
    std::lock_guard lock(mu);
    return std::exchange(to, {});
  }
  std::mutex mu;
  std::vector<std::int64_t> to;
};

class WardAlerts : public test::ChartStays {
 protected:
  void SetUp() override {
    ChartStays::SetUp();
    if (IsSkipped()) return;
    hub.RelayTo(heard);
    medCharts = std::make_unique<MedCharts>(*db, &hub, clock);
    alerts = std::make_unique<Alerts>(*db, &hub, *charts, *medCharts, Logger([](std::string_view) {}), clock);
  }
  std::vector<WardAlert> open() {
    std::vector<WardAlert> out;
    for (auto& a : alerts->List(bound, 0, true).alerts)
      if (!a.cleared) out.push_back(std::move(a));
    return out;
  }
  std::int64_t nurse(const char* name) {
    return db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'nurse', '')", std::string(name));
  }

  std::shared_ptr<AlertsHeard> heard = std::make_shared<AlertsHeard>();
  std::unique_ptr<MedCharts> medCharts;
  std::unique_ptr<Alerts> alerts;
};

TEST_P(WardAlerts, EachScoreRaisesWhatItCallsForAndANormalSetClearsIt) {
  struct Case {
    const char* name;
    test::VitalsSet v;
    const char* priority;  // nullptr: none
    const char* title;
    const char* detail;
  };
  const Case cases[] = {
      {"7", test::seven, "high", "NEWS2 7", "SpO₂ 91 · RR 25 · pulse 95"},
      {"6 with a red", test::sixRed, "high", "NEWS2 6", "SpO₂ 95 · RR 25 · pulse 95 · temp 101.0"},
      {"6", test::sixPlain, "medium", "NEWS2 6", "SpO₂ 94 · RR 22 · pulse 111 · temp 101.0"},
      {"4", test::four, nullptr, "", ""},
      {"normal", test::calm, nullptr, "", ""},
  };
  int minute = 0;
  for (const auto& c : cases) {
    const auto at = "2026-03-05 09:" + std::to_string(10 + minute++);
    vitals(visit, at, c.v);
    now(at);  // taken just now: not overdue
    alerts->Sweep(bound);
    const auto list = open();
    if (!c.priority) {
      EXPECT_TRUE(list.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].kind, "news2");
    EXPECT_EQ(list[0].priority, c.priority) << c.name;
    EXPECT_EQ(list[0].title, c.title) << c.name;
    EXPECT_EQ(list[0].detail, c.detail) << c.name;
    EXPECT_EQ(list[0].bed, "B1");
    EXPECT_EQ(list[0].raisedAt, RFC3339(clock.now()));
  }
  // Every set raised its own alert, each cleared by the next set.
  std::int64_t rows = 0, cleared = 0;
  db->QueryRow(bound, "SELECT COUNT(*), COUNT(cleared_at) FROM ward_alerts").scan(rows, cleared);
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(cleared, 3);
}

TEST_P(WardAlerts, AHighScoreLeftAloneGoesToTheConsultantAndTheNurseInChargeOnce) {
  const auto inCharge = nurse("Sister Anna");
  db->Exec(bound, "UPDATE wards SET in_charge_id = ? WHERE id = ?", inCharge, ward.id);
  vitals(visit, "2026-03-05 09:55", test::seven);
  alerts->Sweep(bound);
  auto list = alerts->List(bound, 0, true);
  ASSERT_EQ(list.alerts.size(), 1u);
  EXPECT_EQ(list.alerts[0].escalatesAt, RFC3339(test::local("2026-03-05 10:05")));
  EXPECT_EQ((std::pair{list.open, list.high}), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  EXPECT_EQ(heard->take(), (std::vector<std::int64_t>{0}));

  now("2026-03-05 10:04");
  alerts->Sweep(bound);
  EXPECT_EQ(alerts->List(bound, 0, true).alerts[0].escalated, "");
  EXPECT_TRUE(heard->take().empty());  // nothing changed, nothing told

  now("2026-03-05 10:06");
  alerts->Sweep(bound);
  list = alerts->List(bound, 0, true);
  EXPECT_EQ(list.alerts[0].escalated, "Dr Rao and Sister Anna");
  EXPECT_EQ(list.alerts[0].escalatesAt, "");
  std::string to;
  db->QueryRow(bound, "SELECT escalated_to FROM ward_alerts").scan(to);
  EXPECT_EQ(to, std::to_string(doctor) + "," + std::to_string(inCharge));
  EXPECT_EQ(heard->take(), (std::vector<std::int64_t>{doctor, inCharge, 0}));
  now("2026-03-05 10:07");
  alerts->Sweep(bound);
  EXPECT_TRUE(heard->take().empty());

  // Those it went to see it; another member does not, and cannot silence it.
  EXPECT_EQ(alerts->List(bound, doctor, false).alerts.size(), 1u);
  EXPECT_EQ(alerts->List(bound, inCharge, false).alerts.size(), 1u);
  const auto other = nurse("Nurse Joy");
  EXPECT_TRUE(alerts->List(bound, other, false).alerts.empty());
  Staff joy{.id = other, .name = "Nurse Joy"};
  const auto id = list.alerts[0].id;
  EXPECT_EQ(outcome([&] { alerts->Acknowledge(bound, id, "seen", joy, false); }), "not found");
  EXPECT_EQ(alerts->List(bound, 0, true).open, 1);
  EXPECT_EQ(outcome([&] { alerts->Acknowledge(bound, id + 100, "seen", joy, true); }), "not found");

  // The consultant in charge of the ward is told once; a ward with no one in charge, the consultant.
  for (const auto inChargeNow : {doctor, std::int64_t{0}}) {
    db->Exec(bound, "UPDATE wards SET in_charge_id = ? WHERE id = ?",
             inChargeNow ? std::optional<std::int64_t>(inChargeNow) : std::nullopt, ward.id);
    const auto s = stays->Admit(bound, input(patient(), bed(inChargeNow ? 1 : 2)), by);
    now(inChargeNow ? "2026-03-05 10:10" : "2026-03-05 10:20");
    vitals(s.visitId, inChargeNow ? "2026-03-05 10:09" : "2026-03-05 10:19", test::seven);
    alerts->Sweep(bound);
    heard->take();
    now(inChargeNow ? "2026-03-05 10:16" : "2026-03-05 10:26");
    alerts->Sweep(bound);
    EXPECT_EQ(heard->take(), (std::vector<std::int64_t>{doctor, 0})) << inChargeNow;
  }
}

TEST_P(WardAlerts, AnAlertAcknowledgedInTimeIsNeverEscalatedAndLaterNotesGoUnderTheFirst) {
  vitals(visit, "2026-03-05 09:59", test::seven);
  alerts->Sweep(bound);
  const auto id = open().at(0).id;
  Staff mary{.id = nurse("Nurse Mary"), .name = "Nurse Mary"};
  Staff joy{.id = nurse("Nurse Joy"), .name = "Nurse Joy"};
  now("2026-03-05 10:03");
  EXPECT_EQ(outcome([&] { alerts->Acknowledge(bound, id, "  ", mary, true); }), "ok");
  EXPECT_EQ(outcome([&] { alerts->Acknowledge(bound, id, "", joy, true); }), ErrAlertDealtWith.text);
  now("2026-03-05 10:06");
  heard->take();
  alerts->Sweep(bound);
  EXPECT_TRUE(heard->take().empty());  // nothing to escalate
  now("2026-03-05 13:04");
  EXPECT_EQ(outcome([&] { alerts->Acknowledge(bound, id, " Oxygen started ", joy, true); }), "ok");
  now("2026-03-05 13:05");
  EXPECT_EQ(outcome([&] { alerts->Acknowledge(bound, id, "Doctor told", mary, true); }), "ok");
  auto list = alerts->List(bound, 0, true);
  ASSERT_EQ(list.alerts.size(), 1u);
  const auto& a = list.alerts[0];
  EXPECT_EQ(a.acknowledgedBy, "Nurse Mary");
  EXPECT_EQ(a.acknowledgedAt, RFC3339(test::local("2026-03-05 10:03")));
  EXPECT_EQ(a.note, "Nurse Joy, 1:04 PM: Oxygen started\nNurse Mary, 1:05 PM: Doctor told");
  EXPECT_EQ(a.escalated, "");
  EXPECT_EQ(a.escalatesAt, "");
  EXPECT_FALSE(a.cleared);
  EXPECT_EQ((std::pair{list.open, list.high}), (std::pair<std::int64_t, std::int64_t>{0, 0}));

  // Acknowledged, it stays listed for eight hours after the acknowledgement while its cause lasts.
  now("2026-03-05 18:02");
  EXPECT_EQ(alerts->List(bound, 0, true).alerts.size(), 1u);
  now("2026-03-05 18:04");
  EXPECT_TRUE(alerts->List(bound, 0, true).alerts.empty());

  // A cleared alert nobody acknowledged is dealt with already.
  vitals(visit, "2026-03-05 18:00", test::sixPlain);
  alerts->Sweep(bound);
  const auto medium = open().at(0).id;
  vitals(visit, "2026-03-05 18:03", test::calm);
  alerts->Sweep(bound);
  EXPECT_EQ(outcome([&] { alerts->Acknowledge(bound, medium, "late", mary, true); }), ErrAlertDealtWith.text);
}

TEST_P(WardAlerts, OverdueVitalsAndDueDosesAreUpdatedInPlaceUntilTheirCauseIsGone) {
  vitals(visit, "2026-03-05 07:30", test::calm);  // the next set due at 7:30 PM
  medCharts->Order(bound, stay,
                   {.drug = "Inj. Ceftriaxone", .dose = "1 g", .route = "iv", .kind = "scheduled",
                    .times = {"06:00", "21:00"}, .startsAt = "2026-03-05 05:00"},
                   by);
  // A stay with no vitals at all is never overdue; the monitors' own alerts are theirs to clear.
  const auto quiet = stays->Admit(bound, input(patient(), bed(1)), by).id;
  db->Exec(bound,
           "INSERT INTO ward_alerts (admission_id, kind, priority, source_key, title, raised_at) "
           "VALUES (?, 'monitor_alarm', 'high', 'monitor:1', 'SpO2 alarm', ?)",
           quiet, test::local("2026-03-05 10:00"));
  struct Step {
    const char* now;
    std::vector<std::pair<std::string, std::string>> wanted;  // priority and detail of each, by raising order
  };
  const Step steps[] = {
      {"2026-03-05 10:00", {{"medium", "due 6:00 AM · 4 h 0 min late"}}},
      {"2026-03-05 19:35", {{"medium", "due 6:00 AM · 13 h 35 min late"}, {"due", "due 7:30 PM · 5 min late"}}},
      {"2026-03-05 19:40", {{"medium", "due 6:00 AM · 13 h 40 min late"}, {"due", "due 7:30 PM · 10 min late"}}},
      {"2026-03-05 20:30", {{"medium", "due 6:00 AM · 14 h 30 min late"}, {"due", "due 7:30 PM · 1 h 0 min late"}}},
  };
  for (const auto& s : steps) {
    now(s.now);
    alerts->Sweep(bound);
    std::vector<std::pair<std::string, std::string>> got;
    auto list = open();
    std::sort(list.begin(), list.end(), [](const WardAlert& a, const WardAlert& b) { return a.id < b.id; });
    for (const auto& a : list)
      if (a.kind != "monitor_alarm") got.emplace_back(a.priority, a.detail);
    EXPECT_EQ(got, s.wanted) << s.now;
  }
  std::int64_t rows = 0;
  db->QueryRow(bound, "SELECT COUNT(*) FROM ward_alerts").scan(rows);
  EXPECT_EQ(rows, 3);  // the dose, the vitals, the monitor's: each updated in place

  // 21:00's dose is due from 20:00; it is raised once its time has come, not before.
  now("2026-03-05 20:59");
  vitals(visit, "2026-03-05 20:50", test::calm);  // the vitals alert clears
  alerts->Sweep(bound);
  auto list = open();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kind, "monitor_alarm");  // high first
  EXPECT_EQ(list[1].detail, "due 6:00 AM · 14 h 59 min late");
  now("2026-03-05 21:00");
  alerts->Sweep(bound);
  list = open();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].priority, "medium");
  EXPECT_EQ(list[2].title, "Inj. Ceftriaxone 1 g iv");
  EXPECT_EQ(list[2].detail, "due 9:00 PM");
  EXPECT_EQ(list[2].priority, "due");

  // After the discharge everything the sweep raised clears; the monitor's alert stays.
  db->Exec(bound, "UPDATE admissions SET discharged_at = ? WHERE id = ?", test::local("2026-03-05 21:01"), stay);
  heard->take();
  alerts->Sweep(bound);
  list = open();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, "monitor_alarm");
  EXPECT_EQ(heard->take(), (std::vector<std::int64_t>{0}));
  // A sweep with nothing to change writes nothing and tells no one.
  alerts->Sweep(bound);
  EXPECT_TRUE(heard->take().empty());
}

TEST_P(WardAlerts, TheListShowsWhatIsOpenFirstAndClearedAlertsForEightHours) {
  auto empty = alerts->List(bound, 0, true);
  EXPECT_TRUE(empty.alerts.empty());
  EXPECT_EQ((std::pair{empty.open, empty.high}), (std::pair<std::int64_t, std::int64_t>{0, 0}));

  vitals(visit, "2026-03-05 09:00", test::sixPlain);
  alerts->Sweep(bound);
  now("2026-03-05 10:01");
  vitals(visit, "2026-03-05 10:00", test::calm);  // clears the medium alert
  alerts->Sweep(bound);
  const auto other = stays->Admit(bound, input(patient(), bed(1)), by);
  vitals(other.visitId, "2026-03-05 10:01", test::seven);
  alerts->Sweep(bound);
  auto list = alerts->List(bound, 0, true);
  ASSERT_EQ(list.alerts.size(), 2u);
  EXPECT_EQ(list.alerts[0].title, "NEWS2 7");
  EXPECT_TRUE(list.alerts[1].cleared);
  EXPECT_EQ(list.alerts[1].escalatesAt, "");  // only a high alert escalates
  EXPECT_EQ((std::pair{list.open, list.high}), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  now("2026-03-05 18:02");
  list = alerts->List(bound, 0, true);
  ASSERT_EQ(list.alerts.size(), 1u);
  EXPECT_EQ(list.alerts[0].title, "NEWS2 7");  // open and unacknowledged: listed however old
}

TEST_P(WardAlerts, AStayWhoseChartCannotBeReadKeepsItsAlertsAndTheOthersAreSwept) {
  if (GetParam() != Backend::SQLite) GTEST_SKIP() << "a column holding what it cannot is SQLite's to allow";
  vitals(visit, "2026-03-05 09:50", test::seven);
  alerts->Sweep(bound);
  const auto other = stays->Admit(bound, input(patient(), bed(1)), by);
  vitals(other.visitId, "2026-03-05 09:30", test::sixPlain);
  // The first stay's newest set now cannot be read, nor can its medicine chart.
  vitals(visit, "2026-03-05 09:45", test::calm);
  db->Exec(bound, "UPDATE vitals SET pulse = 'seventy' WHERE visit_id = ? AND pulse = 70", visit);
  db->Exec(bound,
           "INSERT INTO med_orders (admission_id, drug, dose, route, kind, times, starts_at, days) "
           "VALUES (?, 'Tab. X', '1', 'oral', 'scheduled', '06:00', ?, 'many')",
           stay, test::local("2026-03-05 05:00"));
  now("2026-03-05 10:10");
  alerts->Sweep(bound);
  auto list = open();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].admissionId, stay);
  EXPECT_EQ(list[0].title, "NEWS2 7");
  EXPECT_EQ(list[0].escalated, "Dr Rao");  // still escalated while its stay cannot be read
  EXPECT_EQ(list[1].admissionId, other.id);
  EXPECT_EQ(list[1].priority, "medium");
  EXPECT_THROW(medCharts->DueAcrossWard(bound), std::exception);  // the doses-due route still fails
}

TEST(AlertTexts, MinutesLateAndWhatIsAbnormal) {
  using namespace std::chrono_literals;
  const std::pair<std::chrono::nanoseconds, const char*> late[] = {
      {59min + 59s, "59 min"}, {75min, "1 h 15 min"}, {0s, "0 min"}, {120min, "2 h 0 min"}};
  for (const auto& [d, text] : late) EXPECT_EQ(Alerts::minutes(d), text);

  ChartVitals v;
  EXPECT_EQ(Alerts::news2Why(v), "");
  v.spo2 = 96;
  v.respRate = 12;
  v.pulse = 51;
  v.bpSystolic = 111;
  v.tempF = 96.9;
  v.avpu = "alert";
  v.onOxygen = false;
  EXPECT_EQ(Alerts::news2Why(v), "");  // every value at the edge of normal
  v.spo2 = 95;
  v.respRate = 21;
  v.pulse = 50;
  v.bpSystolic = 220;
  v.tempF = 100.4;
  v.avpu = "v";
  v.onOxygen = true;
  EXPECT_EQ(Alerts::news2Why(v), "SpO₂ 95 · RR 21 · pulse 50 · BP 220 · temp 100.4 · not alert · on oxygen");
  v = {};
  v.tempF = 96.8;
  v.avpu = "A";
  EXPECT_EQ(Alerts::news2Why(v), "temp 96.8");
}

INSTANTIATE_TEST_SUITE_P(Databases, WardAlerts, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
