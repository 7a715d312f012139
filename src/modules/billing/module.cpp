// Billing: bills and payments at both tills, refunds, UPI, packages, the rate card and the money
// documents. Its neighbours (the pharmacy's medicines, stays, studies, company accounts) are the
// stand-ins until their modules fill them.
#include "assembly/assembly.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/handlers.hpp"
#include "modules/billing/packages.hpp"
#include "modules/billing/printing.hpp"
#include "modules/billing/stay_deposits.hpp"

namespace sv::modules::billing {

void assemble(app::Assembly& a) {
  auto& branding = app::built(a.deps.Branding, "documents");
  a.deps.Packages = &a.make<service::Packages>(a.db);
  auto& billing = a.make<service::Billing>(a.db, a.hub, a.clock, service::BillingNeighbours{}).WithLogger(a.log);
  a.deps.Billing = &billing;
  // Stay billing's deposits are none until it is built, and the handlers see none either.
  auto& deposits = a.make<service::NoStayDeposits>();
  a.deps.Printing = &a.make<service::Printing>(a.db, billing, branding, deposits).WithLogger(a.log);
  http::addBillingProfile(a.deps);
}

void addHandlers(http::Registry& r) {
  http::addBillingHandlers(r);
  http::addPackagesHandlers(r);
  http::addRateCardHandlers(r);
  http::addRefundsHandlers(r);
  http::addUPIHandlers(r);
}

}  // namespace sv::modules::billing
