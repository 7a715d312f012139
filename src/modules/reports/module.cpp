// Reports: the owner's analytics.
#include "assembly/assembly.hpp"
#include "http/registry.hpp"
#include "modules/reports/analytics.hpp"

namespace sv::modules::reports {

void assemble(app::Assembly& a) { a.deps.Analytics = &a.make<service::Analytics>(a.db); }

// No route of its own yet.
void addHandlers(http::Registry&) {}

}  // namespace sv::modules::reports
