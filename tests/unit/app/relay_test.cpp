// Live events between two servers of one database on the real PostgreSQL: each server's relay
// beside its hub, as the hosted edition runs them.
#include "app/relay.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "realtime/event.hpp"
#include "store/db.hpp"
#include "store/postgres/channel.hpp"
#include "support/log_lines.hpp"
#include "unit/store/pg.hpp"

namespace sv::app {
namespace {

using namespace std::chrono_literals;
namespace rt = realtime;

// The tests publish events that carry no clinicId of their own, so the clinic bound to the context
// decides whose clients hear them.
Ctx inClinic(std::int64_t clinic) { return Ctx().withBinding(nullptr, clinic); }

// What the client is sent within `wait`, then nothing more for a moment.
std::vector<std::string> received(rt::Client& c, std::chrono::milliseconds wait = 3000ms) {
  std::vector<std::string> out;
  // The wait for the first message has one fixed end, so a client that is sent nothing costs the
  // whole of it.
  auto until = Ctx::Clock::now() + wait;
  try {
    // After the first message each further one gets a fresh 300 ms. With messages at 100 and 150
    // ms the call returns at about 450 ms, not 3000. Next ends the loop by an empty result or by
    // throwing, and either way what was gathered is returned.
    while (auto m = c.Messages().Next(Ctx().withDeadline(out.empty() ? until : Ctx::Clock::now() + 300ms)))
      out.push_back(*m);
  } catch (const Error&) {
  }
  return out;
}

// A server's hub with its relay running.
struct Server {
  Server(const std::string& url, const test::Lines& lines)
      : hub(lines.logger()), relay(std::make_shared<EventRelay>(hub, url, lines.logger())) {
    hub.RelayTo(relay);
    auto [c, cancel] = Ctx().withCancel();
    stop = cancel;
    // The thread holds its own copies of the relay pointer and the context, so it leans on no
    // local of the constructor.
    thread = std::thread([r = relay, c = c] { r->Run(c); });
  }
  ~Server() {
    // Cancelling must come before the join, which would otherwise wait for a Run that has no
    // reason to end. Both happen before the members are destroyed, so the hub is still there while
    // Run finishes.
    stop();
    thread.join();
  }
  rt::Client& client(std::int64_t clinic, std::int64_t staff, rt::Perms perms = {}) {
    // The registration is kept as long as the server. The reference returned is to what it points
    // to, not to the vector's element, so later registrations do not disturb it.
    regs.push_back(hub.Register(clinic, staff, perms));
    return *regs.back().client;
  }
  rt::Hub hub;
  std::shared_ptr<EventRelay> relay;
  std::function<void()> stop;
  std::thread thread;
  std::vector<rt::Hub::Registration> regs;
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    SV_NEED_POSTGRES(urls);
    pg = std::make_unique<store::testing::PgDatabase>(urls, store::testing::userOf(urls.app));
    // PostgreSQL shows the query text of other users' sessions only to privileged roles, so the
    // listeners are counted, and later terminated, over this connection.
    super = store::postgres::OpenForMigration(Ctx(), pg->superURL());
  }
  // Waits until n relays listen on the database.
  void listening(int n) {
    // 200 rounds of 25 ms give the relays about five seconds.
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(25ms)) {
      std::int64_t got = 0;
      // An idle session still shows its last statement, so a relay waiting for notifications is
      // found by its LISTEN. This query begins with SELECT and does not count itself.
      super->QueryRow(Ctx(), "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                             "query LIKE 'LISTEN %'").scan(got);
      if (got == n) return;
    }
    FAIL() << "the relays do not listen";
  }
  std::unique_ptr<store::testing::PgDatabase> pg;
  std::unique_ptr<store::DB> super;
  test::Lines lines;
};

TEST_F(Relay, AnEventReachesTheSameClinicsClientsOnTheOtherServerOnceAndNoOtherClinics) {
  Server a(pg->appURL(), lines), b(pg->appURL(), lines);
  listening(2);
  auto& here = a.client(1, 5);
  auto& there = b.client(1, 5);
  auto& colleague = b.client(1, 6, {{"care.ward", "all"}});
  auto& otherClinic = b.client(2, 5, {{"care.ward", "all"}});
  a.hub.Publish(inClinic(1), {.topic = rt::topic::Tokens, .kind = rt::kind::VisitClosed,
                              .payload = rt::payload::Visit{.visitId = 7}});
  a.hub.Publish(inClinic(1), {.topic = rt::topic::Alerts, .kind = rt::kind::Alerts, .staffId = 5});
  a.hub.Publish(Ctx(), {.topic = rt::topic::Tokens, .kind = rt::kind::VisitClosed});  // bound to no clinic
  // An echo through the database would arrive here as a third message. The two texts then serve as
  // the measure for the other server, in order and letter for letter.
  auto sent = received(here);
  ASSERT_EQ(sent.size(), 2u) << "nothing of its own comes back to the publishing server";
  EXPECT_NE(sent[0].find("\"payload\":{\"visitId\":7}"), std::string::npos) << sent[0];
  EXPECT_EQ(received(there), sent);
  EXPECT_EQ(received(colleague), std::vector<std::string>{sent[0]}) << "the alert named staff member 5 only";
  // The clients above have already received both events through the same server, so a short wait
  // is enough to show that this one gets nothing.
  EXPECT_TRUE(received(otherClinic, 300ms).empty());
}

TEST_F(Relay, AnEventTooLongForANotificationGoesWithoutItsPayload) {
  Server a(pg->appURL(), lines), b(pg->appURL(), lines);
  listening(2);
  auto& there = b.client(1, 5, {{"care.patients", "all"}});
  // PostgreSQL by default takes notification payloads shorter than 8000 bytes, so the 9000
  // characters of this one field are already too many.
  rt::Event big{.topic = rt::topic::Results, .kind = rt::kind::ResultReady,
                .payload = rt::payload::Result{.orderId = 1, .visitId = 2, .test = std::string(9000, 'x')}};
  a.hub.Publish(inClinic(1), big);
  auto got = received(there);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find("payload"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("\"kind\":\"result_ready\""), std::string::npos) << got[0];
  // Frame is given no context, so here the event has to name its clinic itself.
  big.clinicId = 1;
  EXPECT_LE(EventRelay::Frame(big, json::encode(big)).size(), store::postgres::Channel::PayloadLimit);
}

TEST_F(Relay, WhatIsHeardIsCheckedBeforeAnythingIsDelivered) {
  Server b(pg->appURL(), lines);
  listening(1);
  auto& there = b.client(1, 0);
  // The form that is accepted is clinic, one space, staff member, one space, and a JSON object
  // with a text topic. Each entry breaks one part of it: a clinic of 0 or below, a negative staff
  // member, a doubled space, a topic that is a number, or a clinic too large for 64 bits.
  const std::string_view hostile[] = {
      "", "1", "1 0", "1 0 ", "x 0 {\"topic\":\"tokens\"}", "0 0 {\"topic\":\"tokens\"}", "-1 0 {\"topic\":\"tokens\"}",
      "1 -1 {\"topic\":\"tokens\"}", "1 0 not json", "1 0 [\"tokens\"]", "1 0 {\"topic\":5}", "1 0 {\"kind\":\"x\"}",
      "99999999999999999999 0 {\"topic\":\"tokens\"}", "1  0 {\"topic\":\"tokens\"}", "1 0 {\"topic\":\"tokens\"",
  };
  for (auto h : hostile) EXPECT_FALSE(b.relay->Heard(h)) << h;
  // Another session of the database sending anything at all on the channel.
  for (auto h : hostile) super->Exec(Ctx(), "SELECT pg_notify('sorvantile_events', ?)", std::string(h));
  // Notifications from one session arrive in the order they were sent, so when this good one is
  // the only message received, the bad ones before it delivered nothing and did not stop the
  // relay.
  super->Exec(Ctx(), "SELECT pg_notify('sorvantile_events', ?)", std::string("1 0 {\"topic\":\"tokens\",\"kind\":\"k\"}"));
  EXPECT_EQ(received(there), std::vector<std::string>{"{\"topic\":\"tokens\",\"kind\":\"k\"}"});
}

TEST_F(Relay, AListenerWhoseConnectionIsLostConnectsAgain) {
  Server a(pg->appURL(), lines), b(pg->appURL(), lines);
  listening(2);
  auto& there = b.client(1, 5);
  // Both relays lose their backend at once. The statement itself starts with SELECT, so it does
  // not end its own session.
  super->Exec(Ctx(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND query LIKE 'LISTEN %'");
  // Both back and listening again: a terminated backend can still be counted among the listeners for
  // a moment, and what is published before the new LISTEN reaches no one.
  for (int i = 0; i < 400 && lines.count("the channel to the other servers is back") < 2; ++i)
    std::this_thread::sleep_for(25ms);
  a.hub.Publish(inClinic(1), {.topic = rt::topic::Tokens, .kind = rt::kind::VisitClosed});
  EXPECT_EQ(received(there).size(), 1u);
  // Both servers write to the same lines, so two means one loss and one return for each.
  EXPECT_EQ(lines.count("the channel to the other servers was lost"), 2u);
  EXPECT_EQ(lines.count("the channel to the other servers is back"), 2u);
}

TEST(Channel, WhatWaitsToBeSentIsBounded) {
  // Nothing runs this channel, so no connection is tried and nothing leaves the queue while it
  // fills.
  store::postgres::Channel ch("postgresql://nobody@127.0.0.1:1/none", "sorvantile_events", [](std::string_view) {},
                              test::Lines().logger());
  for (std::size_t i = 0; i < store::postgres::Channel::QueueLimit; ++i) ASSERT_TRUE(ch.Send("event")) << i;
  EXPECT_FALSE(ch.Send("one more"));
  EXPECT_FALSE(ch.Send(std::string(store::postgres::Channel::PayloadLimit + 1, 'x')));
  // LISTEN takes the channel's name as part of the statement and not as a parameter, so a name
  // that is no plain identifier is refused on construction.
  EXPECT_THROW(store::postgres::Channel("", "no such; name", [](std::string_view) {}, test::Lines().logger()), Error);
}

}  // namespace
}  // namespace sv::app
