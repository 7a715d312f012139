// The installable app's view of the branding service: the identity it is drawn from and the
// uploaded files it shows.
#include "modules/documents/handlers_pwa.hpp"

namespace sv::http {

BrandIdentity ServiceBranding::Get(const Ctx& ctx) const {
  auto id = branding_.Get(ctx).identity;
  return {std::move(id.hospitalName), std::move(id.shortName), std::move(id.accent), id.logoAssetId,
          id.faviconAssetId};
}

OpenedAsset ServiceBranding::OpenAsset(const Ctx& ctx, std::int64_t id) const { return branding_.OpenAsset(ctx, id); }

}  // namespace sv::http
