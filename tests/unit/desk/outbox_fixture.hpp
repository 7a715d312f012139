#pragma once
// A migrated clinic database with the outbox over it: a clinic with a name and phone, a
// receptionist and a patient who agreed to messages, the service on the test's clock (10:00 in
// Kolkata) in link mode, with a stand-in for the WhatsApp Cloud API on a loopback port for cloud
// mode, and helpers to queue a follow-up reminder, read a message back and see the events.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/hub.hpp"
#include "modules/desk/messages.hpp"
#include "store/db.hpp"
#include "support/clinic_db.hpp"
#include "unit/whatsapp/cloud_stub.hpp"
#include "whatsapp/whatsapp.hpp"

namespace sv::service::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view Token = "EAAG-secret-token-42";
inline constexpr std::string_view PhoneNumberID = "1029384756";
inline const sv::test::CloudStub::Reply Accepted{.status = 200, .body = R"({"messages":[{"id":"wamid.HBgM1"}]})"};

// Local times in Kolkata (UTC+05:30) as the stored UTC text they are.
inline Time ist(std::string_view local) { return *ParseSQLTime(local) - 5h - 30min; }

class OutboxDB : public sv::test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    desk = addStaff("Rani", "receptionist");
    db->Exec(ctx, "UPDATE clinic SET name = 'Sunrise Clinic', phone = '080 2345 6789' WHERE id = 1");
    patient = addPatient("Asha Devi", "+91 98450-12345", true);
    messages = std::make_unique<Messages>(*db, hub, Logger{}, stub.base() + "/v22.0", senderFactory(), Sealer(std::string(32, 'k')),
                                          clock);
  }
  Messages::SenderFactory senderFactory() {
    return [this](const whatsapp::Config& c) {
      EXPECT_EQ(c.Client, nullptr);  // the pass leaves the client to New
      return whatsapp::New(c.APIBase, c.PhoneNumberID, c.Token, std::make_shared<whatsapp::WebClient>(whatsapp::WebClient{timeout}),
                           Logger{});
    };
  }
  std::int64_t addPatient(const std::string& name, const std::string& phone, bool agreed) {
    static int n = 0;
    return db->InsertID(ctx, "INSERT INTO patients (code, name, phone, whatsapp_consent_at) VALUES (?, ?, ?, ?)",
                        "P-" + std::to_string(100000 + ++n), name, phone,
                        agreed ? std::optional<std::string>("2026-01-01 00:00:00") : std::nullopt);
  }
  void mode(const std::string& m) {
    auto s = messages->Settings(ctx);
    s.mode = m;
    s.phoneNumberId = std::string(PhoneNumberID);
    s.token = std::string(Token);
    messages->SaveSettings(ctx, s);
  }
  // A follow-up reminder of consultation `ref` queued through enqueue.
  bool followUp(std::int64_t ref, Time due, std::int64_t who = 0, std::string phone = "+91 98450-12345") {
    auto s = messages->Settings(ctx);
    auto values = messages->common(ctx, s);
    values.insert({{"patient", "Asha"}, {"doctor", "Dr Rao"}, {"date", "2026-03-05"}});
    return messages->enqueue(ctx, s, "follow_up", ref, who ? who : patient, phone, true, values, due);
  }
  struct Row {
    std::string status;
    std::int64_t attempts = 0;
    std::string lastError, providerId, dueAt;
    std::optional<std::string> doneAt;
  };
  Row row(std::int64_t ref) {
    Row r;
    db->QueryRow(ctx, "SELECT status, attempts, last_error, provider_id, due_at, done_at FROM messages WHERE ref_id = ?", ref)
        .scan(r.status, r.attempts, r.lastError, r.providerId, r.dueAt, r.doneAt);
    return r;
  }
  std::vector<std::string> events(realtime::Hub::Registration& reg) {
    std::vector<std::string> out;
    bool closed = false;
    while (auto e = reg.client->Messages().TryNext(closed)) out.push_back(*e);
    return out;
  }

  sv::test::FakeClock clock{ist("2026-03-05 10:00:00")};
  realtime::Hub hub{Logger{}};
  sv::test::CloudStub stub{Accepted};
  std::chrono::milliseconds timeout = 10s;
  std::unique_ptr<Messages> messages;
  std::int64_t desk = 0, patient = 0;
};

}  // namespace sv::service::testing
