// The service handler's loop: the server on its own task, the manager's control requests, and the
// exit code the service ends with.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "platform/service.hpp"

namespace sv::platform {
namespace {

using namespace std::chrono_literals;

// Runs Execute once and keeps what it reported and logged, in order. The mailbox exists before the
// run, so a test can post controls ahead of it and have them waiting.
struct ServiceRunRecord {
  std::vector<ServiceState> reports;
  std::vector<std::string> log;
  std::shared_ptr<ServiceMailbox> mailbox = std::make_shared<ServiceMailbox>();

  int execute(const ServeFn& serve, std::chrono::milliseconds stopWait = 25s) {
    Logger logger([this](std::string_view l) { log.emplace_back(l); });
    return Execute(serve, logger, mailbox, [this](ServiceState s) { reports.push_back(s); }, stopWait);
  }
};

// Serves until its context is cancelled, like the real server.
void serveUntilCancelled(const Ctx& ctx, const Logger&) {
  std::promise<void> stopped;
  // The registration is declared after the promise and so destroyed before it; the callback refers
  // to the promise and must not outlast it.
  auto reg = ctx.onCancel([&] { stopped.set_value(); });
  stopped.get_future().wait();
}

TEST(Execute, AStopThatTheServerHonoursEndsWithExitCode0) {
  ServiceRunRecord r;
  std::atomic<bool> cancelled{false};
  r.mailbox->post(ServiceControl::Interrogate);
  r.mailbox->post(ServiceControl::Other);
  r.mailbox->post(ServiceControl::Stop);
  int code = r.execute([&](const Ctx& ctx, const Logger& log) {
    serveUntilCancelled(ctx, log);
    // Set only after the wait has returned, so a true value shows that the server function ran on
    // to its end, not just that a stop was asked for.
    cancelled = ctx.done();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(cancelled);
  // StartPending and the first Running come from starting up, the second Running answers
  // Interrogate, Other adds no report, and Stop gives StopPending.
  EXPECT_EQ(r.reports, (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running,
                                                   ServiceState::Running, ServiceState::StopPending}));
  EXPECT_TRUE(r.log.empty());
}

TEST(Execute, AServerThatFailsEndsTheServiceWithExitCode1) {
  ServiceRunRecord r;
  int code = r.execute([](const Ctx&, const Logger&) { throw Error("listening on 0.0.0.0:8080: address in use"); });
  EXPECT_EQ(code, 1);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_NE(r.log[0].find("level=ERROR msg=stopped error=\"listening on 0.0.0.0:8080: address in use\""),
            std::string::npos)
      << r.log[0];
}

TEST(Execute, AServerThatEndsCleanlyByItselfEndsWithExitCode0) {
  ServiceRunRecord r;
  EXPECT_EQ(r.execute([](const Ctx&, const Logger&) {}), 0);
  EXPECT_TRUE(r.log.empty());
}

TEST(Execute, AShutdownThatTheServerIgnoresStillEndsAfterTheWait) {
  ServiceRunRecord r;
  // The server function is still waiting when execute returns, so it holds its own copy of the
  // shared future and nothing on this test's stack.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  r.mailbox->post(ServiceControl::Shutdown);
  // With a stopWait of 20ms in place of the default 25s the overrun shows quickly. A server that
  // ignores the stop still counts as a normal end, hence code 0.
  int code = r.execute([released](const Ctx&, const Logger&) { released.wait(); }, 20ms);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(r.reports.back(), ServiceState::StopPending);
  release->set_value();  // let the overrunning server task end before the test does
  EXPECT_TRUE(r.mailbox->waitServed(10s));
}

}  // namespace
}  // namespace sv::platform
