// Stay billing: money on a stay and the company accounts that pay for patients. So far the
// company accounts, with the bill a payment puts on one; the stays' deposits, packages and
// bed-days keep the wards' stand-in answers until they are built here.
#include "assembly/assembly.hpp"
#include "modules/billing/billing.hpp"
#include "modules/staybilling/accounts.hpp"
#include "modules/staybilling/handlers.hpp"
#include "modules/staybilling/neighbours.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/wards.hpp"

namespace sv::modules::staybilling {

void assemble(app::Assembly& a) {
  auto& billing = app::built(a.deps.Billing, "billing");
  auto& branding = app::built(a.deps.Branding, "documents");
  auto& wards = app::built(a.deps.Wards, "wards");
  auto& admissions = app::built(a.deps.Admissions, "wards");
  auto& accounts = a.make<service::Accounts>(a.db, branding, a.clock);
  a.deps.Accounts = &accounts;
  billing.WithSettlement(a.make<service::AccountSettlement>(a.clock));
  auto& money = a.make<service::CompanyStayMoney>(accounts);
  wards.WithMoney(money);
  admissions.WithMoney(money);
}

void addHandlers(http::Registry& r) { http::addAccountsHandlers(r); }

}  // namespace sv::modules::staybilling
