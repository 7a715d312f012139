// Stay billing: money on a stay and the company accounts that pay for patients. So far the
// company accounts, with the bill a payment puts on one, the stays' deposits with the cash
// ceiling of a stay, and a stay's running account with its interim bill; packages keep the
// wards' stand-in answers until they are built.
// The final bill is settled at the desk, drawing on all of them.
#include "assembly/assembly.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/printing.hpp"
#include "modules/staybilling/accounts.hpp"
#include "modules/staybilling/deposits.hpp"
#include "modules/staybilling/handlers.hpp"
#include "modules/staybilling/inpatients.hpp"
#include "modules/staybilling/neighbours.hpp"
#include "modules/staybilling/settle.hpp"
#include "modules/staybilling/stay_account.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/wards.hpp"

namespace sv::modules::staybilling {

void assemble(app::Assembly& a) {
  auto& billing = app::built(a.deps.Billing, "billing");
  auto& branding = app::built(a.deps.Branding, "documents");
  auto& printing = app::built(a.deps.Printing, "billing");
  auto& wards = app::built(a.deps.Wards, "wards");
  auto& admissions = app::built(a.deps.Admissions, "wards");
  auto& accounts = a.make<service::Accounts>(a.db, branding, a.clock);
  a.deps.Accounts = &accounts;
  auto& deposits = a.make<service::Deposits>(a.db, a.hub, wards, a.clock);
  a.deps.Deposits = &deposits;
  billing.WithSettlement(a.make<service::StaySettlement>(deposits, a.clock));
  auto& prints = a.make<service::DepositPrints>(a.db);
  printing.WithDeposits(prints);
  a.deps.StayDeposits = &prints;
  auto& money = a.make<service::StayBillingMoney>(accounts, deposits, a.db);
  wards.WithMoney(money);
  admissions.WithMoney(money);
  a.deps.StayAccounts =
      &a.make<service::StayAccounts>(a.db, admissions, wards, deposits, branding, a.clock).WithLogger(a.log);
  a.deps.Settlements = &a.make<service::Settlements>(a.db, a.hub, billing, deposits, *a.deps.StayAccounts, a.clock);
  a.deps.InpatientDesk = &a.make<service::InpatientDesk>(a.db, wards, *a.deps.StayAccounts, a.clock);
}

void addHandlers(http::Registry& r) {
  http::addAccountsHandlers(r);
  http::addDepositsHandlers(r);
  http::addStayAccountHandlers(r);
  http::addSettleHandlers(r);
  http::addInpatientsHandlers(r);
}

}  // namespace sv::modules::staybilling
