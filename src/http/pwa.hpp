#pragma once
// The installable app's files, made per request from the clinic's branding: the manifest, the
// icons, the favicon, and the download of the clinic's certificate authority.
//
// Branding is read through BrandingSource, the two calls these handlers need of the branding
// service (its identity, and opening an uploaded file). SettingsBranding reads the settings keys
// and the asset table directly and stands in until that service exists.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/deps.hpp"
#include "http/message.hpp"

namespace sv::http {

// The clinic's identity as branding gives it.
struct BrandIdentity {
  std::string HospitalName;  // brand.hospital_name, else the clinic's name
  std::string ShortName;     // brand.short_name
  std::string Accent;        // brand.accent, "teal" when blank
  std::optional<std::int64_t> LogoAssetID;     // brand.logo_asset_id
  std::optional<std::int64_t> FaviconAssetID;  // brand.favicon_asset_id
};

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// An uploaded branding file, open for reading, with its media type.
struct OpenedAsset {
  File file;
  std::string mime;
};

class BrandingSource {
 public:
  virtual ~BrandingSource() = default;
  // Throws when the settings cannot be read.
  virtual BrandIdentity Get(const Ctx& ctx) const = 0;
  // Throws ErrNotFound for an id with no asset, another error when its file cannot be opened.
  virtual OpenedAsset OpenAsset(const Ctx& ctx, std::int64_t id) const = 0;
};

// Reads the settings keys and the brand_assets table (path, mime) through the database handle;
// a relative path is taken inside the branding folder.
class SettingsBranding final : public BrandingSource {
 public:
  SettingsBranding(store::DB& db, std::string brandingDir) : db_(db), dir_(std::move(brandingDir)) {}
  BrandIdentity Get(const Ctx& ctx) const override;
  OpenedAsset OpenAsset(const Ctx& ctx, std::int64_t id) const override;

 private:
  store::DB& db_;
  std::string dir_;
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
// the same names use SettingsBranding over the handler dependencies.
Handler manifestHandler(const Deps& deps, std::shared_ptr<const BrandingSource> branding);
Handler iconHandler(const Deps& deps, std::shared_ptr<const BrandingSource> branding);
Handler faviconHandler(const Deps& deps, std::shared_ptr<const BrandingSource> branding);
Handler caCertificateHandler(const Deps& deps);

}  // namespace sv::http
