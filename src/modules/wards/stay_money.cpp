/*
 * Stands in for stay billing by doing no work: sums come back as zero, lists empty, and moving
 * deposits succeeds without touching the transaction it is handed.
 */
#include "modules/wards/stay_money.hpp"

namespace sv::service {

Paise NoStayMoney::held(const Ctx&, store::On, std::int64_t, std::int64_t) const { return {}; }

void NoStayMoney::moveDeposits(const Ctx&, store::On, std::int64_t, std::int64_t) const {}

std::int64_t NoStayMoney::depositsNumbered(const Ctx&, std::string_view) const { return 0; }

Paise NoStayMoney::stayOwed(const Ctx&, store::On, std::int64_t) const { return {}; }

std::vector<StayPayer> NoStayMoney::payers(const Ctx&, bool) const { return {}; }

}  // namespace sv::service
