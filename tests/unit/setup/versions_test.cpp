// Versions compared as three whole numbers.
#include <gtest/gtest.h>

#include "modules/setup/versions.hpp"

namespace sv::service {
namespace {

struct Case {
  const char* a;
  const char* b;
  int order;  // 1: a is newer, 0: the same version, -1: b is newer
};

TEST(Versions, CompareAsThreeNumbers) {
  for (auto c : {Case{"v2.1", "2.0.9", 1}, Case{"2.0.0-beta", "2.0.0", 0}, Case{"2.0.0.7", "2.0.0", 0},
                 Case{"2.10.0", "2.9.9", 1}, Case{"v3", "2.99", 1}, Case{"letters", "0.0.0", 0},
                 Case{"2.0.1-rc.9", "2.0.0", 1}, Case{"", "0", 0}, Case{"2.x.5", "2.0.5", 0},
                 Case{"99999999999999999999999.0", "9223372036854775807", 0}}) {
    EXPECT_EQ(version::newer(c.a, c.b), c.order > 0) << c.a << " against " << c.b;
    EXPECT_EQ(version::newer(c.b, c.a), c.order < 0) << c.b << " against " << c.a;
  }
}

}  // namespace
}  // namespace sv::service
