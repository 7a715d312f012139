// The deposit print route through the registered handler over a stand-in of stay billing's
// deposits: not built without them, its sentences, and the print logged against the patient.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/modules.hpp"
#include "auth/auth.hpp"
#include "http/registry.hpp"
#include "http/message.hpp"
#include "realtime/hub.hpp"
#include "auth/access_log.hpp"
#include "modules/billing/billing.hpp"
#include "modules/documents/branding.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "modules/billing/printing.hpp"
#include "modules/billing/stay_deposits.hpp"
#include "support/clinic_db.hpp"

namespace sv::http {
namespace {

// Knows a single deposit, number 7, so any other id stands for a record that does not exist.
class OneDeposit final : public service::StayDeposits {
 public:
  std::optional<service::DepositRow> deposit(const Ctx&, std::int64_t id) const override {
    if (id != 7) return std::nullopt;
    // The amount is counted in paise: 200000 of them are 2,000 rupees.
    return service::DepositRow{.number = "DEP-0001", .kind = "deposit", .mode = "upi", .amount = Paise(200000),
                               .takenBy = "Ravi", .patientId = patient, .patientName = "Meena Iyer"};
  }
  std::vector<service::DepositRow> periodDeposits(const Ctx&, const service::Period&) const override { return {}; }
  // Set by the fixture once the patient's row exists, so that the access log refers to a real
  // patient.
  std::int64_t patient = 0;
};

// Builds the real printing service and access log on a test database and replaces only the
// deposits. Requests go straight to the registered handler, without the router or its middleware.
class DepositPrint : public test::ClinicDB {
 protected:
  void SetUp() override {
    // Must come first, as the steps below already use the database and context of the base class.
    ClinicDB::SetUp();
    staff = addStaff("Ravi", "receptionist");
    deposits.patient = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-1', 'Meena Iyer')");
    // The order follows the dependencies: billing is given the pharmacy's address, and printing is
    // given billing, branding and the deposits.
    pharmacy.emplace(*db, clock);
    billing.emplace(*db, hub, clock, service::BillingNeighbours{.medicines = &*pharmacy});
    branding.emplace(*db, (dir / "branding").string());
    access.emplace(*db);
    printing.emplace(*db, *billing, *branding, deposits);
    deps.DB = db.get();
    deps.Printing = &*printing;
    deps.Access = &*access;
    deps.StayDeposits = &deposits;
  }

  // The handler is made anew for each call, so a test can change deps between two requests. The
  // path parameter and the session are filled in by hand, because no router or sign-in runs here.
  Response get(const std::string& id) {
    auto handler = app::handlerRegistry().at("printDepositHandler")(deps);
    Request req;
    req.method = "GET";
    req.params = {{"id", id}};
    auto session = std::make_shared<auth::Session>();
    // This id is the one that the access log has to name as the person who printed.
    session->staff.id = staff;
    req.ctx = ctx.withSession(session);
    Response res;
    handler(req, res);
    return res;
  }

  std::int64_t staff = 0;
  test::FakeClock clock{"2026-03-05 06:00:00"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  // The services are optionals because they need the database, which is not there until SetUp has
  // run.
  std::optional<service::Pharmacy> pharmacy;
  std::optional<service::Billing> billing;
  std::optional<service::Branding> branding;
  std::optional<auth::Access> access;
  OneDeposit deposits;
  std::optional<service::Printing> printing;
  Deps deps;
};

// One print must leave exactly one log row, with the right action, context, patient and staff
// member. Of the PDF only the opening signature is compared, not its contents.
TEST_F(DepositPrint, TheReceiptIsLoggedAgainstItsPatient) {
  auto res = get("7");
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "application/pdf");
  // The file name is made from the deposit's number, not from the id in the path.
  EXPECT_EQ(res.headers.get("Content-Disposition").value_or(""), "inline; filename=\"slip-DEP-0001.pdf\"");
  EXPECT_EQ(std::string(res.body().substr(0, 5)), "%PDF-");
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_access WHERE action = 'print' AND context = 'Deposit receipt' "
                  "AND patient_id = " + std::to_string(deposits.patient) + " AND staff_id = " + std::to_string(staff)),
            1);
}

// An id of twenty nines is past the largest 64-bit integer, which has nineteen digits. It gets the
// same 400 as a letter, whereas 8 is a valid id without a record and gets the 404.
TEST_F(DepositPrint, ItsSentences) {
  struct Case {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {"x", 400, "{\"error\":\"That deposit could not be identified.\"}\n"},
      {"99999999999999999999", 400, "{\"error\":\"That deposit could not be identified.\"}\n"},
      {"8", 404, "{\"error\":\"That record no longer exists.\"}\n"},
  };
  for (const auto& c : cases) {
    auto res = get(c.id);
    EXPECT_EQ(res.status(), c.status) << c.id;
    EXPECT_EQ(res.body(), c.body) << c.id;
  }
  // None of the refused requests printed anything, so none may appear as an access to a patient's
  // record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_access"), 0);
  // Until stay billing is built there is no deposit to print.
  deps.StayDeposits = nullptr;
  EXPECT_EQ(get("7").status(), 501);
}

}  // namespace
}  // namespace sv::http
