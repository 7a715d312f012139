#include "http/profile.hpp"
#include "modules/wards/handlers.hpp"
#include "modules/wards/queries.hpp"
#include "store/db.hpp"

namespace sv::http {

namespace {

// Whether the clinic has a ward that is not closed: the count the wards read themselves.
class WardsPart final : public ProfilePart {
 public:
  WardsPart() : ProfilePart(service::q::ward_open_count, 1, "could not read whether the clinic has wards") {}
  void Read(const Ctx&, const store::Rows& row, int first, Profile& out) const override {
    out.hasWards = row.get<std::int64_t>(first) > 0;
  }
};

}  // namespace

void addWardsProfile(Deps& deps) { addProfilePart(deps, std::make_shared<WardsPart>()); }

}  // namespace sv::http
