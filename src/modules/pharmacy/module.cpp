// The pharmacy: its catalogue, stock and purchases, and dispensing at the counter and to wards.
// Its stock is what billing's medicines are from here on.
#include "assembly/assembly.hpp"
#include "modules/pharmacy/dispensing.hpp"
#include "modules/pharmacy/handlers.hpp"
#include "modules/pharmacy/pharmacy.hpp"

namespace sv::modules::pharmacy {

void assemble(app::Assembly& a) {
  auto& billing = app::built(a.deps.Billing, "billing");
  auto& shelf = a.make<service::Pharmacy>(a.db, a.clock);
  billing.fillMedicines(shelf);
  a.deps.Pharmacy = &shelf;
  a.deps.Dispensary = &a.make<service::Dispensary>(a.db, a.hub, billing, a.clock).WithLogger(a.log);
}

void addHandlers(http::Registry& r) {
  http::addDispensingHandlers(r);
  http::addPharmacyHandlers(r);
}

}  // namespace sv::modules::pharmacy
