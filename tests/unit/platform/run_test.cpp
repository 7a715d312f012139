// Running a program: its output collected from both streams, its failure worded with the
// program's name, and the whole process group killed when the context ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/ctx.hpp"
#include "platform/run.hpp"

namespace sv::platform {
namespace {

TEST(Run, CollectsBothStreamsAndSucceeds) {
  auto ran = run(Ctx(), "/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(ran.error) << ran.error->message();
  EXPECT_NE(ran.output.find("out\n"), std::string::npos);
  EXPECT_NE(ran.output.find("err\n"), std::string::npos);
}

TEST(Run, AFailureNamesTheProgramItsExitAndItsOutput) {
  auto ran = run(Ctx(), "/bin/sh", {"-c", "echo '  no such queue  '; exit 3"});
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error->message(), "sh: exit status 3: no such queue");
  EXPECT_EQ(ran.output, "  no such queue  \n");
}

TEST(Run, AProgramThatIsNotThereIsRecognisable) {
  auto ran = run(Ctx(), "sorvantile-no-such-program", {});
  ASSERT_TRUE(ran.error);
  EXPECT_TRUE(is(*ran.error, ErrProgramNotFound)) << ran.error->message();
  EXPECT_TRUE(ran.output.empty());
}

// The program starts a child that would outlive it; the context's end takes both.
TEST(Run, TheContextsEndKillsTheProgramAndWhatItStarted) {
  auto marker = std::filesystem::temp_directory_path() / ("sv-run-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  auto [ctx, cancel] = Ctx().withCancel();
  std::thread stopper([&, cancel = cancel] {
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto ran = run(ctx, "/bin/sh", {"-c", "sleep 300 & echo $! > " + marker.string() + "; wait"});
  stopper.join();
  ASSERT_TRUE(ran.error);
  EXPECT_TRUE(is(*ran.error, ErrCanceled)) << ran.error->message();
  std::ifstream in(marker);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Killed, it is gone or a zombie until whoever inherited it reaps it.
  auto gone_or_dead = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    if (!(stat >> pid_text >> name >> state)) return true;
    return state == "Z" || state == "X";
  };
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = gone_or_dead(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the sleep the program started still runs";
  std::filesystem::remove(marker);
}

TEST(Run, ADeadlineEndsTheRunWithTheDeadlinesError) {
  auto ran = run(Ctx().withTimeout(std::chrono::milliseconds(200)), "/bin/sleep", {"30"});
  ASSERT_TRUE(ran.error);
  EXPECT_TRUE(is(*ran.error, ErrDeadlineExceeded)) << ran.error->message();
}

// What a started program writes, as the sink received it.
struct Heard {
  std::mutex mu;
  std::string text;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view b) {
      std::lock_guard lock(mu);
      text.append(b);
    };
  }
};

TEST(Child, HandsOverItsOutputAndItsEnd) {
  Heard heard;
  Child c("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, heard.sink());
  auto end = c.wait(std::chrono::seconds(2));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message(), "exit status 4");
  EXPECT_EQ(heard.text, "out\nerr\n");
  Child clean("/bin/true", {}, heard.sink());
  EXPECT_FALSE(clean.wait(std::chrono::seconds(2)));
}

TEST(Child, AProgramThatIsNotThereDoesNotStart) {
  Heard heard;
  try {
    Child c("sorvantile-no-such-program", {}, heard.sink());
    ADD_FAILURE() << "it started";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrProgramNotFound)) << e.message();
  }
}

TEST(Child, AKillEndsItAndWhatItLeftHoldingTheOutputIsNotWaitedForLong) {
  Heard heard;
  Child killed("/bin/sleep", {"30"}, heard.sink());
  killed.kill();
  auto end = killed.wait(std::chrono::seconds(2));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message(), "killed by signal 9");

  // The program ends at once, but a sleep it started keeps its output open: the wait's grace ends
  // that, so the wait returns with the program's own end.
  Child leaver("/bin/sh", {"-c", "sleep 30 & exit 0"}, heard.sink());
  EXPECT_FALSE(leaver.wait(std::chrono::milliseconds(200)));
}

TEST(Child, DestroyingItKillsARunningProgram) {
  auto marker = std::filesystem::temp_directory_path() / ("sv-child-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  Heard heard;
  pid_t pid = 0;
  {
    Child c("/bin/sh", {"-c", "echo $$ > " + marker.string() + "; exec sleep 30"}, heard.sink());
    for (int i = 0; i < 500 && !(std::ifstream(marker) >> pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the program outlived its Child";
  std::filesystem::remove(marker);
}

}  // namespace
}  // namespace sv::platform
