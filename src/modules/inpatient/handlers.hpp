#pragma once
// The inpatient records' route constructors, added to the handler registry by its assembly step,
// and the stay check every one of its routes under a stay runs first.

#include <optional>

#include "http/registry.hpp"
#include "modules/wards/stay_view.hpp"

namespace sv::http {

struct Deps;

// The stay of the path "id" when the signed-in member may read its patient's record; otherwise
// the answer is written (400, 404, 403) and nothing is given. An ended stay passes: each
// operation decides for itself whether a closed stay may change.
std::optional<service::StayView> readableStay(Response& res, Request& req, const Deps& deps);

void addMedChartHandlers(Registry& r);
void addSummaryHandlers(Registry& r);
void addChartHandlers(Registry& r);
void addAlertsHandlers(Registry& r);
void addRoundsHandlers(Registry& r);
void addConsentsHandlers(Registry& r);

}  // namespace sv::http
