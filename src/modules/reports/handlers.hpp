#pragma once
// The reports module's route constructors, added to the handler registry by its assembly step,
// and what the report routes share: the period of a request and the record of a report opened.

#include <string_view>

#include "http/registry.hpp"
#include "modules/reports/table.hpp"

namespace sv::http {

// The period of the query's period, from and to (the dashboards' names first); no default of
// its own, so none is today.
service::Period periodFrom(const Request& req, Time now);

// One line of the report log for the signed-in member; a failure is only logged.
void logReport(const Deps& deps, const Request& req, std::string_view title, std::string_view action,
               const service::ReportScope& scope);

void addAnalyticsHandlers(Registry& r);
void addRegisterHandlers(Registry& r);
void addReportFileHandlers(Registry& r);
void addPayoutHandlers(Registry& r);
void addTaxHandlers(Registry& r);
void addPerformanceHandlers(Registry& r);

}  // namespace sv::http
