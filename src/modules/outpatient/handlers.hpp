#pragma once
// The outpatient module's route constructors, added to the handler registry by its assembly step.

#include "http/registry.hpp"

namespace sv::http {

void addCasualtyHandlers(Registry& r);
void addCertificatesHandlers(Registry& r);
void addClinicalHandlers(Registry& r);
void addLabHandlers(Registry& r);
void addResultsHandlers(Registry& r);
void addRxCopiesHandlers(Registry& r);

}  // namespace sv::http
