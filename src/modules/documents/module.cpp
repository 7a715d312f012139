// Documents: the clinic's branding and letterheads, uploaded files, templates and the installable
// app's files.
#include "assembly/assembly.hpp"
#include "modules/documents/branding.hpp"
#include "modules/documents/handlers.hpp"
#include "modules/documents/templates.hpp"

namespace sv::modules::documents {

void assemble(app::Assembly& a) {
  a.deps.Branding = &a.make<service::Branding>(a.db, a.config.BrandingDir()).WithLogger(a.log);
  a.deps.Templates = &a.make<service::Templates>(a.db);
}

void addHandlers(http::Registry& r) {
  http::addBrandingHandlers(r);
  http::addPWAHandlers(r);
  http::addTemplatesHandlers(r);
}

}  // namespace sv::modules::documents
