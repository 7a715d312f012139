#pragma once
// The stay billing module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addAccountsHandlers(Registry& r);
void addDepositsHandlers(Registry& r);
void addStayAccountHandlers(Registry& r);
void addSettleHandlers(Registry& r);
void addInpatientsHandlers(Registry& r);

}  // namespace sv::http
