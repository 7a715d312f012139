// The ward board: the house at a glance, with the people who may be put in charge of a stay and
// the company accounts a stay may be billed to, for the admission form opened from it; and the
// month's admissions register with its CSV and its printed sheet.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/handlers.hpp"
#include "modules/wards/stay_money.hpp"
#include "pdf/sheet.hpp"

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

Handler admissionsRegisterHandler(const Deps& deps) {
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Admissions->Register(req.ctx, req.query("month").value_or("")); });
  };
}

Handler admissionsRegisterCSVHandler(const Deps& deps) {
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    const std::string month(req.param("month"));
    // Built whole before anything is sent: a failure answers its error, never a cut or empty file.
    std::string file;
    try {
      deps.Admissions->RegisterCSV(req.ctx, month, file);
    } catch (const std::exception& e) {
      return respond(res, e, deps.Logger);
    }
    res.headers.set("Content-Type", "text/csv; charset=utf-8");
    // Only a month that read reaches here, so the name is digits and a dash.
    res.headers.set("Content-Disposition", fmt::format("attachment; filename=\"admissions-{}.csv\"", month));
    res.writeHeader(200);
    res.setBody(std::move(file));
  };
}

Handler printAdmissionsRegisterHandler(const Deps& deps) {
  if (!deps.Admissions) return notBuilt;
  return [deps](Request& req, Response& res) {
    pdf::Doc doc;
    try {
      doc = deps.Admissions->RegisterPDF(req.ctx, req.param("month"), mustSession(req)->staff.name);
    } catch (const std::exception& e) {
      return respond(res, e, deps.Logger);
    }
    writePDF(res, doc);
  };
}

}  // namespace

void addBoardHandlers(Registry& r) {
  r.emplace("wardHandler", wardHandler);
  r.emplace("admissionsRegisterHandler", admissionsRegisterHandler);
  r.emplace("admissionsRegisterCSVHandler", admissionsRegisterCSVHandler);
  r.emplace("printAdmissionsRegisterHandler", printAdmissionsRegisterHandler);
}

}  // namespace sv::http
