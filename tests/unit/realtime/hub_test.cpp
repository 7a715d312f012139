#include "realtime/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "realtime/event.hpp"
#include "support/in_kolkata.hpp"
#include "support/log_lines.hpp"

namespace sv::realtime {
namespace {

using namespace std::chrono_literals;

using sv::test::Lines;

class FixedClock final : public Clock {
 public:
  explicit FixedClock(Time t) : t_(t) {}
  Time now() const override { return t_; }

 private:
  Time t_;
};

// A context whose deadline has passed: Next hands out what is queued and never waits.
Ctx expired() { return Ctx().withDeadline(Ctx::Clock::now() - 1s); }

// What the client has waiting, without waiting for more.
std::vector<std::string> drain(Client& c) {
  std::vector<std::string> out;
  try {
    while (auto m = c.Messages().Next(expired())) out.push_back(*m);
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrDeadlineExceeded)) << e.what();
  }
  return out;
}

// Whether the hub has let the client go (its queue is closed and empty).
bool closed(Client& c) {
  try {
    return c.Messages().Next(expired()) == nullptr;
  } catch (const Error&) {
    return false;
  }
}

Ctx inClinic(std::int64_t clinic) { return Ctx().withBinding(nullptr, clinic); }

Event tokens(std::int64_t visit = 1) {
  return {.topic = topic::Tokens, .kind = kind::VisitClosed, .payload = payload::Visit{.visitId = visit}};
}

TEST(HubTopics, PermissionsDecideWhoIsAdmitted) {
  struct Case {
    std::string topic;
    Perms perms;
    bool admitted;
  };
  const Perms all{{"lab.queue", "all"},         {"care.ward", "all"},       {"care.procedures", "all"},
                  {"money.reception", "all"},   {"care.patients", "all"},   {"pharmacy.dispense", "all"},
                  {"desk.appointments", "all"}, {"patients.register", "all"}};
  const Case cases[] = {
      {topic::Lab, {{"lab.queue", "all"}}, true},
      {topic::Lab, {{"lab.samples", "all"}}, true},
      {topic::Lab, {{"lab.verify", "all"}}, true},
      {topic::Lab, {{"lab.sign", "all"}}, true},
      {topic::Lab, {{"rad.take", "all"}}, true},
      {topic::Lab, {{"rad.report", "all"}}, true},
      {topic::Lab, {{"desk.home", "all"}}, true},
      {topic::Lab, {{"care.ward", "all"}, {"money.reception", "all"}}, false},
      {topic::Lab, {}, false},
      {topic::Ward, {{"care.ward", "all"}}, true},
      {topic::Ward, {{"patients.register", "all"}}, true},
      {topic::Ward, {{"care.vitals", "all"}}, false},
      {topic::Nurse, {{"care.procedures", "all"}}, true},
      {topic::Nurse, {{"care.vitals", "all"}}, true},
      {topic::Nurse, {{"care.ward", "all"}}, false},
      {topic::Alerts, {{"care.ward", "all"}}, true},
      {topic::Alerts, {{"care.vitals", "all"}, {"care.patients", "all"}}, false},
      {topic::Alerts, {}, false},
      {topic::Tokens, {}, true},
      {topic::Tokens, {{"money.reception", "all"}}, true},
      {topic::Billing, {{"money.reception", "all"}}, true},
      {topic::Billing, {{"pharmacy.dispense", "all"}}, false},
      {topic::Results, {{"care.patients", "all"}}, true},
      {topic::Results, {{"patients.register", "all"}}, false},
      {topic::Pharmacy, {{"pharmacy.dispense", "all"}}, true},
      {topic::Pharmacy, {{"money.reception", "all"}}, false},
      {topic::Appointments, {{"desk.appointments", "all"}}, true},
      {topic::Appointments, {{"care.patients", "all"}}, true},
      {topic::Appointments, {{"desk.home", "all"}}, false},
      // Any scope admits, an empty stored one too.
      {topic::Results, {{"care.patients", "care"}}, true},
      {topic::Billing, {{"money.reception", ""}}, true},
      {topic::Lab, {{"lab.queue", "mine"}}, true},
      // A topic the hub does not know reaches nobody, whatever they hold.
      {"labs", all, false},
      {"Lab", all, false},
      {"", all, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "topic " << c.topic << " with " << c.perms.size() << " keys");
    Hub hub(Lines().logger());
    auto [client, unregister] = hub.Register(0, 1, c.perms);
    hub.Publish(Ctx(), {.topic = c.topic, .kind = kind::Alerts});
    EXPECT_EQ(drain(*client).size(), c.admitted ? 1u : 0u);
  }
}

TEST(HubTopics, AStaffAlertReachesEveryTabOfThatPersonAndNobodyElse) {
  Hub hub(Lines().logger());
  auto tab1 = hub.Register(3, 7, {});
  auto tab2 = hub.Register(3, 7, {});
  auto ward_nurse = hub.Register(3, 8, {{"care.ward", "all"}});
  auto same_id_other_clinic = hub.Register(4, 7, {{"care.ward", "all"}});

  hub.Publish(inClinic(3), {.topic = topic::Alerts, .kind = kind::Alerts, .staffId = 7});
  EXPECT_EQ(drain(*tab1.client).size(), 1u);
  EXPECT_EQ(drain(*tab2.client).size(), 1u);
  EXPECT_TRUE(drain(*ward_nurse.client).empty());
  EXPECT_TRUE(drain(*same_id_other_clinic.client).empty());

  // Without a named person the alert goes to whoever holds care.ward.
  hub.Publish(inClinic(3), {.topic = topic::Alerts, .kind = kind::Alerts});
  EXPECT_TRUE(drain(*tab1.client).empty());
  EXPECT_EQ(drain(*ward_nurse.client).size(), 1u);
}

TEST(HubTopics, OtherTopicsNamingAPersonStillNeedTheirPermission) {
  Hub hub(Lines().logger());
  auto named_without = hub.Register(0, 7, {{"care.ward", "all"}});
  auto named_with = hub.Register(0, 7, {{"lab.queue", "all"}});
  auto other_with = hub.Register(0, 8, {{"lab.queue", "all"}});
  auto named_tokens = hub.Register(0, 7, {});
  auto other_tokens = hub.Register(0, 8, {});

  hub.Publish(Ctx(), {.topic = topic::Lab, .kind = kind::QC, .staffId = 7});
  EXPECT_TRUE(drain(*named_without.client).empty());
  EXPECT_EQ(drain(*named_with.client).size(), 1u);
  EXPECT_TRUE(drain(*other_with.client).empty());

  // "tokens" admits everyone, so a named one reaches exactly that person.
  hub.Publish(Ctx(), {.topic = topic::Tokens, .kind = kind::TokenIssued, .staffId = 7});
  EXPECT_EQ(drain(*named_tokens.client).size(), 1u);
  EXPECT_TRUE(drain(*other_tokens.client).empty());
}

TEST(HubClinics, EventsStayWithThePublishingContextsClinic) {
  Hub hub(Lines().logger());
  auto unbound = hub.Register(0, 1, {});
  auto three = hub.Register(3, 1, {});
  auto four = hub.Register(4, 1, {});

  // The clinic comes from the context; what the publisher wrote into the event is overwritten.
  Event e = tokens();
  e.clinicId = 4;
  hub.Publish(inClinic(3), e);
  EXPECT_TRUE(drain(*unbound.client).empty());
  EXPECT_EQ(drain(*three.client).size(), 1u);
  EXPECT_TRUE(drain(*four.client).empty());

  // A context bound to no clinic publishes as clinic 0: in the hosted edition that reaches no
  // clinic's connection, in the clinic edition (everything 0) every connection.
  e.clinicId = 3;
  hub.Publish(Ctx(), e);
  EXPECT_EQ(drain(*unbound.client).size(), 1u);
  EXPECT_TRUE(drain(*three.client).empty());
  EXPECT_TRUE(drain(*four.client).empty());
}

class HubJson : public test::InKolkata {};

TEST_F(HubJson, AnEventGoesOutOnceEncodedWithoutItsRoutingData) {
  // 2025-01-15 04:30:00.12 UTC is 10:00:00.12 in Kolkata.
  auto now = Time{std::chrono::sys_days{std::chrono::year{2025} / 1 / 15} + 4h + 30min + 120ms};
  Hub hub(Lines().logger(), std::make_shared<FixedClock>(now));
  auto cashier = hub.Register(3, 77, {{"money.reception", "all"}});
  auto owner = hub.Register(3, 77, {{"money.reception", "all"}, {"care.ward", "all"}});

  hub.Publish(inClinic(3), {.topic = topic::Billing,
                            .kind = kind::InvoicePending,
                            .staffId = 77,
                            .payload = payload::InvoicePending{
                                .invoiceId = 12, .number = "IN-2025-0001", .total = 150050}});
  auto a = cashier.client->Messages().Next(expired());
  auto b = owner.client->Messages().Next(expired());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a,
            R"({"topic":"billing","kind":"invoice_pending",)"
            R"("payload":{"invoiceId":12,"number":"IN-2025-0001","total":150050},"at":"2025-01-15T10:00:00.12+05:30"})");
  EXPECT_EQ(a.get(), b.get()) << "one encoding shared by every receiver";

  // No payload: the member is left out. A time the publisher set is kept.
  auto at = Time{std::chrono::sys_days{std::chrono::year{2024} / 12 / 31} + 18h + 30min};
  hub.Publish(inClinic(3), {.topic = topic::Billing, .kind = kind::InvoicePaid, .at = at});
  EXPECT_EQ(drain(*cashier.client),
            std::vector<std::string>{R"({"topic":"billing","kind":"invoice_paid","at":"2025-01-01T00:00:00+05:30"})"});
}

TEST(HubQueue, AFullQueueDropsForThatClientOnly) {
  Lines log;
  Hub hub(log.logger());
  auto stalled = hub.Register(0, 41, {});
  auto reading = hub.Register(0, 42, {});

  std::size_t read = 0;
  for (int i = 1; i <= 33; ++i) {
    hub.Publish(Ctx(), tokens(i));
    read += drain(*reading.client).size();
  }
  EXPECT_EQ(read, 33u);
  EXPECT_EQ(log.count("msg=\"dropped a realtime event for a slow client\" staff=41 topic=tokens"), 1u);
  EXPECT_EQ(log.count("staff=42"), 0u);

  // The stalled client kept the first 32 in order and takes new events once it has room.
  auto first = stalled.client->Messages().Next(expired());
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(R"("visitId":1})"), std::string::npos) << *first;
  hub.Publish(Ctx(), tokens(34));
  auto rest = drain(*stalled.client);
  ASSERT_EQ(rest.size(), 32u);
  EXPECT_NE(rest[30].find(R"("visitId":32})"), std::string::npos) << rest[30];
  EXPECT_NE(rest[31].find(R"("visitId":34})"), std::string::npos) << rest[31];
  EXPECT_EQ(log.count("staff=41"), 1u);
  EXPECT_EQ(hub.Count(), 2u);
}

TEST(HubQueue, PublishersNeverWaitForClientsThatDoNotRead) {
  Lines log;
  Hub hub(log.logger());
  auto stalled1 = hub.Register(0, 1, {});
  auto stalled2 = hub.Register(0, 2, {});
  auto reader = hub.Register(0, 3, {});
  auto elsewhere = hub.Register(9, 4, {});

  std::atomic<std::size_t> got{0};
  std::thread reading([&] {
    while (reader.client->Messages().Next(Ctx())) ++got;
  });

  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t)
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) hub.Publish(Ctx(), tokens(t * kEach + i));
    });
  for (auto& p : publishers) p.join();
  reader.unregister();
  reading.join();

  constexpr std::size_t total = kThreads * kEach;
  EXPECT_EQ(drain(*stalled1.client).size(), Hub::QueueCapacity);
  EXPECT_EQ(drain(*stalled2.client).size(), Hub::QueueCapacity);
  EXPECT_EQ(log.count(" staff=1 "), total - Hub::QueueCapacity);
  EXPECT_EQ(log.count(" staff=2 "), total - Hub::QueueCapacity);
  // Every event reached the reader or was reported dropped for it.
  EXPECT_EQ(got + log.count(" staff=3 "), total);
  EXPECT_TRUE(drain(*elsewhere.client).empty());
}

TEST(HubClients, CountsCoverAllClinicsOrOne) {
  Hub hub(Lines().logger());
  auto a = hub.Register(3, 1, {});
  auto b = hub.Register(3, 2, {});
  auto c = hub.Register(4, 1, {});
  EXPECT_EQ(hub.Count(), 3u);
  EXPECT_EQ(hub.CountIn(3), 2u);
  EXPECT_EQ(hub.CountIn(4), 1u);
  EXPECT_EQ(hub.CountIn(0), 0u);
  b.unregister();
  EXPECT_EQ(hub.Count(), 2u);
  EXPECT_EQ(hub.CountIn(3), 1u);

  Hub clinic_edition(Lines().logger());
  auto x = clinic_edition.Register(0, 1, {});
  auto y = clinic_edition.Register(0, 2, {});
  EXPECT_EQ(clinic_edition.CountIn(0), clinic_edition.Count());
  EXPECT_EQ(clinic_edition.Count(), 2u);
}

TEST(HubClients, UnregisteringClosesTheQueueOnceAndAgainIsHarmless) {
  Hub hub(Lines().logger());
  auto gone = hub.Register(0, 1, {});
  auto stays = hub.Register(0, 2, {});
  hub.Publish(Ctx(), tokens(1));

  gone.unregister();
  gone.unregister();
  EXPECT_EQ(hub.Count(), 1u);
  hub.Publish(Ctx(), tokens(2));
  // What was queued before is still handed out, then the queue reports closed.
  EXPECT_EQ(drain(*gone.client).size(), 1u);
  EXPECT_TRUE(closed(*gone.client));
  EXPECT_EQ(drain(*stays.client).size(), 2u);
  EXPECT_FALSE(closed(*stays.client));

  // After the stop let everyone go, unregistering does nothing either.
  auto [serving, stop] = Ctx().withCancel();
  stop();
  hub.Run(serving);
  EXPECT_TRUE(closed(*stays.client));
  stays.unregister();
  gone.unregister();
  EXPECT_EQ(hub.Count(), 0u);
}

TEST(HubClients, RegisteringAfterTheStopGivesAClosedClient) {
  Hub hub(Lines().logger());
  auto [serving, stop] = Ctx().withCancel();
  stop();
  hub.Run(serving);
  auto late = hub.Register(0, 1, {});
  EXPECT_TRUE(closed(*late.client));
  EXPECT_EQ(hub.Count(), 0u);
  late.unregister();
}

// A reader blocked in Next on a thread of its own. When the wake under test never comes, get()
// unblocks it another way (by default by cancelling its context) so that the test fails rather
// than hangs; the guard's length is no part of what is tested.
class Reader {
 public:
  explicit Reader(Client& c, const Ctx& ctx = Ctx()) {
    auto [cc, cancel] = ctx.withCancel();
    cancel_ = cancel;
    result_ = std::async(std::launch::async, [&c, cc = cc] { return c.Messages().Next(cc); });
    std::this_thread::sleep_for(20ms);  // most likely waiting by now; the outcome does not depend on it
  }
  // A test that failed early must not leave the reader behind.
  ~Reader() {
    if (result_.valid()) cancel_();
  }
  Message get(const std::function<void()>& rescue = nullptr) {
    if (result_.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the reader was not woken";
      rescue ? rescue() : cancel_();
    }
    return result_.get();
  }

 private:
  std::function<void()> cancel_;
  std::future<Message> result_;
};

TEST(HubWaiting, AReaderWakesForAnEventAndForTheEndOfItsClient) {
  Hub hub(Lines().logger());
  auto reg = hub.Register(0, 1, {});
  Reader next(*reg.client);
  hub.Publish(Ctx(), tokens(5));
  auto m = next.get();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find(R"("visitId":5})"), std::string::npos) << *m;

  Reader end(*reg.client);
  reg.unregister();
  EXPECT_EQ(end.get(), nullptr);
}

TEST(HubWaiting, TheStopWakesEveryReaderAndRunReturns) {
  Hub hub(Lines().logger());
  auto a = hub.Register(0, 1, {});
  auto b = hub.Register(5, 2, {});
  // The far deadline only bounds a failing run: the stop under test is the cancel below.
  auto [serving, stop] = Ctx().withTimeout(120s).withCancel();
  auto running = std::async(std::launch::async, [&hub, serving = serving] { hub.Run(serving); });
  Reader wa(*a.client);
  Reader wb(*b.client);
  stop();
  EXPECT_EQ(wa.get(), nullptr);
  EXPECT_EQ(wb.get(), nullptr);
  running.get();
  EXPECT_EQ(hub.Count(), 0u);
}

TEST(HubWaiting, TheReadersContextEndsItsWait) {
  Hub hub(Lines().logger());
  auto reg = hub.Register(0, 1, {});
  // Rescued by letting the client go, which ends the wait without an error.
  auto rescue = [&] { reg.unregister(); };
  auto [ctx, cancel] = Ctx().withCancel();
  Reader cancelled(*reg.client, ctx);
  cancel();
  try {
    cancelled.get(rescue);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrCanceled)) << e.what();
  }
  Reader late(*reg.client, Ctx().withTimeout(10ms));
  try {
    late.get(rescue);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrDeadlineExceeded)) << e.what();
  }
  // The client is still registered and receives what comes next.
  hub.Publish(Ctx(), tokens());
  EXPECT_EQ(drain(*reg.client).size(), 1u);
}

}  // namespace
}  // namespace sv::realtime

namespace sv::realtime {
namespace {

TEST(HubAsyncReader, TheListenerHearsEachEventAndTheCloseWithoutWaiting) {
  Hub hub(Logger([](std::string_view) {}));
  auto reg = hub.Register(0, 1, {});
  int woken = 0;
  reg.client->Messages().OnReady([&] { ++woken; });
  bool closed = true;
  EXPECT_EQ(reg.client->Messages().TryNext(closed), nullptr);
  EXPECT_FALSE(closed);
  hub.Publish(Ctx(), {.topic = topic::Tokens, .kind = kind::VisitClosed});
  hub.Publish(Ctx(), {.topic = topic::Tokens, .kind = kind::VisitClosed});
  EXPECT_EQ(woken, 2);
  EXPECT_NE(reg.client->Messages().TryNext(closed), nullptr);
  EXPECT_NE(reg.client->Messages().TryNext(closed), nullptr);
  EXPECT_EQ(reg.client->Messages().TryNext(closed), nullptr);
  EXPECT_FALSE(closed);
  reg.unregister();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(reg.client->Messages().TryNext(closed), nullptr);
  EXPECT_TRUE(closed);
  // A listener set after the close hears it at once.
  int late = 0;
  reg.client->Messages().OnReady([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace sv::realtime
