#pragma once
// The radiology module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addStudiesHandlers(Registry& r);
void addReportsHandlers(Registry& r);

// The path's study id; when it is not one, answers 400 and gives nothing.
std::optional<std::int64_t> studyID(Response& res, const Request& req);

}  // namespace sv::http
