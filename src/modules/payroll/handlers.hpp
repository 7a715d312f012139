#pragma once
// The payroll module's route constructors, added to the handler registry by its assembly step.

#include <exception>

#include "core/log.hpp"
#include "http/registry.hpp"

namespace sv::http {

void addStaffSettingsHandlers(Registry& r);
void addStaffRecordsHandlers(Registry& r);
void addAttendanceHandlers(Registry& r);

// The attendance refusals with their own statuses and sentences; every other error to respond.
void respondAttendance(Response& res, const std::exception& e, const Logger& log);
void addStaffLeaveHandlers(Registry& r);
// The day board, the put-right requests and each person's own month.
void addAttendanceBoardHandlers(Registry& r);

// The pay refusals with their own statuses and sentences; every other error to respond.
void respondSalary(Response& res, const std::exception& e, const Logger& log);
void addSalaryHandlers(Registry& r);

// The attendance devices' screen and their push protocol (handlers_attendance_devices.cpp).
void addAttendanceDeviceHandlers(Registry& r);
// The device refusals with their own statuses and sentences; every other error to respond.
void respondDevice(Response& res, const std::exception& e, const Logger& log);
// Whether the request comes from the clinic's own network: the clinic edition, no proxy header,
// and a private, loopback or link-local address.
bool fromClinicNetwork(const Deps& deps, const Request& req);

}  // namespace sv::http
