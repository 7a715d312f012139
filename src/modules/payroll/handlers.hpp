#pragma once
// The payroll module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addStaffSettingsHandlers(Registry& r);
void addStaffRecordsHandlers(Registry& r);
void addStaffLeaveHandlers(Registry& r);

}  // namespace sv::http
