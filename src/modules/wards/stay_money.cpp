#include "modules/wards/stay_money.hpp"

#include "modules/wards/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

Paise NoStayMoney::held(const Ctx&, store::On, std::int64_t, std::int64_t) const { return {}; }

void NoStayMoney::moveDeposits(const Ctx&, store::On, std::int64_t, std::int64_t) const {}

std::int64_t NoStayMoney::depositsNumbered(const Ctx&, std::string_view) const { return 0; }

Paise NoStayMoney::stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId) const {
  return Paise(on.Value<std::int64_t>(ctx, q::stay_owed, stayId));
}

std::vector<StayPayer> NoStayMoney::payers(const Ctx&, bool) const { return {}; }

}  // namespace sv::service
