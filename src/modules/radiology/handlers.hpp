#pragma once
// The radiology module's route constructors, added to the handler registry by its assembly step.

#include "core/time.hpp"
#include "http/registry.hpp"

namespace sv::http {

void addStudiesHandlers(Registry& r);
void addReportsHandlers(Registry& r);
void addFormFHandlers(Registry& r);
void addDICOMHandlers(Registry& r);
void addMachinesHandlers(Registry& r);

// The answer to a failure of the DICOM routes: the patient mismatch list, the refusals of files,
// then `respond`.
void respondDICOM(Response& res, const std::exception& e, const Logger& log);

// The path's study id; when it is not one, answers 400 and gives nothing.
std::optional<std::int64_t> studyID(Response& res, const Request& req);

// The query's "month" (YYYY-MM, local) as the first moment of that month; the present moment, so
// the current month, when it is missing or does not read.
Time monthParam(const Request& req);

}  // namespace sv::http
