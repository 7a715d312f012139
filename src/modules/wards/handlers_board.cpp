// The ward board: the house at a glance, with the people who may be put in charge of a stay and
// the company accounts a stay may be billed to, for the admission form opened from it.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/handlers.hpp"
#include "modules/wards/stay_money.hpp"

namespace sv::http {

namespace {

struct boardDoctor {
  std::int64_t id = 0;
  std::string name;
  Omit<std::string> speciality;
};
BOOST_DESCRIBE_STRUCT(boardDoctor, (), (id, name, speciality))

struct boardBody {
  std::vector<service::MapWard> wards;
  std::vector<service::BedRequest> waiting;
  service::Today today;
  service::Census lastNight;
  std::vector<boardDoctor> doctors;
  std::vector<service::StayPayer> payers;
};
BOOST_DESCRIBE_STRUCT(boardBody, (), (wards, waiting, today, lastNight, doctors, payers))

Handler wardHandler(const Deps& deps) {
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      auto view = deps.Admissions->Map(req.ctx);
      boardBody out{.wards = std::move(view.wards),
                    .waiting = std::move(view.waiting),
                    .today = std::move(view.today),
                    .lastNight = std::move(view.lastNight)};
      for (auto& o : deps.Auth->SignInOptions(req.ctx))
        if (o.role == Role::Doctor || o.practises)
          out.doctors.push_back({.id = o.id, .name = std::move(o.name), .speciality = std::move(o.speciality)});
      out.payers = deps.Admissions->neighbours().money->payers(req.ctx, true);
      return out;
    });
  };
}

}  // namespace

void addBoardHandlers(Registry& r) { r.emplace("wardHandler", wardHandler); }

}  // namespace sv::http
