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
#include "support/clinic_db.hpp"

namespace sv::http {
namespace {

struct Statement {
  std::string_view sqlite, postgres;
};
constexpr Statement Open{"SELECT 1 AS open", "SELECT 1 AS open"};
constexpr Statement Closed{"SELECT 0 AS open", "SELECT 0 AS open"};
// The table does not exist, so this query fails when it is run, which stands for the unreadable
// answer.
constexpr Statement Unreadable{"SELECT open FROM no_such_table", "SELECT open FROM no_such_table"};

class Wards final : public ProfilePart {
 public:
  explicit Wards(const Statement& s) : ProfilePart(s, 1, "could not read whether the clinic has wards") {}
  void Read(const Ctx&, const store::Rows& row, int first, Profile& out) const override {
    // The column is counted from first, not from zero. Open yields 1 and so true, Closed yields 0
    // and so false.
    out.hasWards = row.get<std::int64_t>(first) > 0;
  }
};

class RoleSidebar : public test::ClinicDB {
 protected:
  // Fills a new Deps for each call and adds the ward part before the handler is made from it, so
  // one test can try several ward answers against the same database.
  std::string preview(const Statement& wards, const std::string& body) {
    Deps deps;
    deps.DB = db.get();
    deps.Logger = Logger([](std::string_view) {});
    addProfilePart(deps, std::make_shared<Wards>(wards));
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
};

TEST_F(RoleSidebar, TheWardEntryFollowsAnOpenWard) {
  const std::string doctor = R"({"roles":[{"key":"doctor","opensOn":"","permissions":{}}]})";
  EXPECT_NE(preview(Open, doctor).find(R"("href":"/ward")"), std::string::npos);
  EXPECT_EQ(preview(Closed, doctor).find(R"("href":"/ward")"), std::string::npos);
  // preview also expects status 200, so a failed ward query must hide the entry without failing
  // the request.
  EXPECT_EQ(preview(Unreadable, doctor).find(R"("href":"/ward")"), std::string::npos);
  // With no roles there is nothing to show, even though a ward is open.
  EXPECT_EQ(preview(Open, R"({"roles":[]})"), "{\"sidebar\":[]}\n");
}

}  // namespace
}  // namespace sv::http
