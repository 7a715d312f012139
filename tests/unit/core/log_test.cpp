/*
 * Checks the text a Logger hands to its sink: each event is one newline-ended line that starts
 * with the time, then gives level, message and fields, where a value with spaces, quotes or
 * nothing in it comes out quoted.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace sv {
namespace {

TEST(Logger, OneLinePerEventWithQuotedValues) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, Level::Info);
  log.debug("hidden");
  log.info("database migrations applied", {{"count", 3}, {"path", "/var/lib/sv data/x.db"}, {"ok", true}});
  log.error("request failed", {{"error", wrap(Error("disk \"full\""), "writing")}, {"empty", ""}});
  // Three calls leave two lines, because the debug event is below the Info threshold.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].back(), '\n');
  EXPECT_EQ(lines[0].rfind("time=", 0), 0u);
  EXPECT_NE(lines[0].find(R"( level=INFO msg="database migrations applied" count=3 path="/var/lib/sv data/x.db" ok=true)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"( level=ERROR msg="request failed" error="writing: disk \"full\"" empty="")"),
            std::string::npos)
      << lines[1];
  // A value with a line break cannot split the event over two lines.
  auto l = Logger::format(Level::Warn, "x", {{"v", "a\nb"}});
  EXPECT_EQ(l.find('\n'), std::string::npos);
  EXPECT_NE(l.find(R"(v="a\nb")"), std::string::npos);
}

}  // namespace
}  // namespace sv
