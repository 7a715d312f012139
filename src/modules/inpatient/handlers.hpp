#pragma once
// The inpatient records' route constructors, added to the handler registry by its assembly step,
// and the stay check every one of its routes under a stay runs first.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "http/registry.hpp"
#include "modules/wards/stay_view.hpp"

namespace sv::http {

struct Deps;

// The stay of the path "id" when the signed-in member may read its patient's record; otherwise
// the answer is written (400, 404, 403) and nothing is given. An ended stay passes: each
// operation decides for itself whether a closed stay may change.
std::optional<service::StayView> readableStay(Response& res, Request& req, const Deps& deps);
// The readable stay and the id of its record in the path parameter `name`; a parameter that does
// not read as an id is answered 400 with `unreadable`.
std::optional<std::pair<service::StayView, std::int64_t>> readableStayRecord(Response& res, Request& req,
                                                                              const Deps& deps, std::string_view name,
                                                                              std::string_view unreadable);

void addMedChartHandlers(Registry& r);
void addSummaryHandlers(Registry& r);
void addChartHandlers(Registry& r);
void addAlertsHandlers(Registry& r);
void addRoundsHandlers(Registry& r);
void addConsentsHandlers(Registry& r);

}  // namespace sv::http
