#pragma once
// The installable app's files, made per request from the clinic's branding: the manifest, the
// icons, the favicon, and the download of the clinic's certificate authority.
//
// Branding is read through BrandingSource, the two calls these handlers need of the branding
// service (its identity, and opening an uploaded file); ServiceBranding makes them of
// service::Branding.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/deps.hpp"
#include "http/message.hpp"
#include "modules/documents/branding.hpp"

namespace sv::http {

// The clinic's identity as branding gives it.
struct BrandIdentity {
  std::string HospitalName;  // brand.hospital_name, else the clinic's name
  std::string ShortName;     // brand.short_name
  std::string Accent;        // brand.accent, "teal" when blank
  std::optional<std::int64_t> LogoAssetID;     // brand.logo_asset_id
  std::optional<std::int64_t> FaviconAssetID;  // brand.favicon_asset_id
};

using File = service::File;
using OpenedAsset = service::OpenedAsset;

class BrandingSource {
 public:
  virtual ~BrandingSource() = default;
  // Throws when the settings cannot be read.
  virtual BrandIdentity Get(const Ctx& ctx) const = 0;
  // Throws ErrNotFound for an id with no asset, another error when its file cannot be opened.
  virtual OpenedAsset OpenAsset(const Ctx& ctx, std::int64_t id) const = 0;
};

class ServiceBranding final : public BrandingSource {
 public:
  explicit ServiceBranding(const service::Branding& branding) : branding_(branding) {}
  BrandIdentity Get(const Ctx& ctx) const override;
  OpenedAsset OpenAsset(const Ctx& ctx, std::int64_t id) const override;

 private:
  const service::Branding& branding_;
};

// What the manifest and the icons show. Defaults: "Sorvantile", "#0d7a72", no logo.
struct PWABranding {
  std::string name;
  std::string shortName;  // at most 14 bytes, cut at a character boundary
  std::string colour;     // "#rrggbb"
  std::int64_t logo = 0;  // 0: none
};
PWABranding brandingForPWA(const BrandingSource& source, const Ctx& ctx);

// The handlers over a branding source of the caller's choosing; the registry's constructors of
// the same names use ServiceBranding over the handler dependencies.
Handler manifestHandler(const Deps& deps, std::shared_ptr<const BrandingSource> branding);
Handler iconHandler(const Deps& deps, std::shared_ptr<const BrandingSource> branding);
Handler faviconHandler(const Deps& deps, std::shared_ptr<const BrandingSource> branding);
Handler caCertificateHandler(const Deps& deps);

}  // namespace sv::http
