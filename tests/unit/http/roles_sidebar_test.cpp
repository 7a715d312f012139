// The sidebar preview of roles being edited, through the registered handler: the ward entry
// follows whether the clinic has a ward open, and an answer that cannot be read counts as none.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/modules.hpp"
#include "core/error.hpp"
#include "http/registry.hpp"
#include "http/profile.hpp"
#include "http/message.hpp"

namespace sv::http {
namespace {

class Wards final : public ProfileSources {
 public:
  explicit Wards(int answer) : answer_(answer) {}
  // 1: a ward is open; 0: none; -1: the answer cannot be read.
  bool HasWards(const Ctx&) const override {
    if (answer_ < 0) throw Error("the wards cannot be read");
    return answer_ == 1;
  }

 private:
  int answer_;
};

std::string preview(int wards, const std::string& body) {
  Deps deps;
  deps.Profile = std::make_shared<Wards>(wards);
  auto it = app::handlerRegistry().find("roleSidebarHandler");
  EXPECT_NE(it, app::handlerRegistry().end());
  auto handler = it->second(deps);
  Request req;
  req.method = "POST";
  req.body = body;
  Response res;
  handler(req, res);
  EXPECT_EQ(res.status(), 200);
  return std::string(res.body());
}

TEST(RoleSidebar, TheWardEntryFollowsAnOpenWard) {
  const std::string doctor = R"({"roles":[{"key":"doctor","opensOn":"","permissions":{}}]})";
  EXPECT_NE(preview(1, doctor).find(R"("href":"/ward")"), std::string::npos);
  EXPECT_EQ(preview(0, doctor).find(R"("href":"/ward")"), std::string::npos);
  EXPECT_EQ(preview(-1, doctor).find(R"("href":"/ward")"), std::string::npos);
  EXPECT_EQ(preview(1, R"({"roles":[]})"), "{\"sidebar\":[]}\n");
}

}  // namespace
}  // namespace sv::http
