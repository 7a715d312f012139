#include "core/random.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace sv {
namespace {

TEST(Random, Base64MatchesTheStandardVectors) {
  struct Case {
    const char *in, *std, *url;
  } cases[] = {
      {"", "", ""},         {"f", "Zg", "Zg"},         {"fo", "Zm8", "Zm8"},     {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg"}, {"\xfb\xff", "+/8", "-_8"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(base64(c.in, false), c.std);
    EXPECT_EQ(base64(c.in, true), c.url);
  }
}

TEST(Random, TokensHaveTheirLengthsAndAlphabets) {
  auto token = randomBase64URL(32);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(randomBase64(16).size(), 22u);
  EXPECT_NE(randomBase64URL(32), randomBase64URL(32));
}

// Small draws share a per-thread buffer: threads must not hand out the same bytes, and a forked
// child must not repeat what its parent draws next.
TEST(Random, BufferedDrawsAreNeverShared) {
  std::vector<std::string> drawn(8);
  std::vector<std::thread> threads;
  for (auto& d : drawn) threads.emplace_back([&d] { d = randomBytes(16); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(drawn.begin(), drawn.end()).size(), drawn.size());

  (void)randomBytes(16);  // fill this thread's buffer before forking
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto mine = randomBytes(16);
    _exit(write(pipefd[1], mine.data(), mine.size()) == 16 ? 0 : 1);
  }
  auto parents = randomBytes(16);
  std::string childs(16, '\0');
  ASSERT_EQ(read(pipefd[0], childs.data(), 16), 16);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipefd[0]);
  close(pipefd[1]);
  EXPECT_NE(parents, childs);
}

TEST(Random, DigitsAndBoundedDrawsStayInRange) {
  std::set<char> seen;
  for (int i = 0; i < 50; ++i) {
    auto pin = randomDigits(6);
    ASSERT_EQ(pin.size(), 6u);
    for (char c : pin) {
      ASSERT_TRUE(c >= '0' && c <= '9');
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 10u);  // 300 draws miss a digit with odds far below one in a million
  for (int i = 0; i < 100; ++i) EXPECT_LT(randomBelow(3), 3u);
  EXPECT_EQ(randomBelow(1), 0u);
  EXPECT_THROW(randomBelow(0), Error);
}

}  // namespace
}  // namespace sv
