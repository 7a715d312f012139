#pragma once
// The desk module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addAppointmentsHandlers(Registry& r);
void addMessagesHandlers(Registry& r);
void addReceptionHandlers(Registry& r);
void addVaccinesHandlers(Registry& r);

}  // namespace sv::http
