// The stand-in branding source: the clinic's identity from its settings, uploaded files from the
// brand_assets table and the branding folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "core/error.hpp"
#include "http/pwa.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::http {

namespace {

std::string_view trimASCII(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// An asset id as stored: a positive whole number; anything else counts as not set.
std::optional<std::int64_t> assetID(std::string_view text) {
  text = trimASCII(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

BrandIdentity SettingsBranding::Get(const Ctx& ctx) const {
  BrandIdentity id;
  // One read for every brand key rather than one per key: the manifest and icons ask each time.
  for (auto& [key, value] : store::settingsWithPrefix(ctx, db_, "brand.")) {
    if (key == "brand.hospital_name") id.HospitalName = value;
    else if (key == "brand.short_name") id.ShortName = value;
    else if (key == "brand.accent") id.Accent = value;
    else if (key == "brand.logo_asset_id") id.LogoAssetID = assetID(value);
    else if (key == "brand.favicon_asset_id") id.FaviconAssetID = assetID(value);
  }
  if (trimASCII(id.Accent).empty()) id.Accent = "teal";
  if (id.HospitalName.empty()) id.HospitalName = store::ClinicName(ctx, db_);
  return id;
}

OpenedAsset SettingsBranding::OpenAsset(const Ctx& ctx, std::int64_t id) const {
  auto asset = store::FindBrandAsset(ctx, db_, id);
  if (!asset) throw Error(ErrNotFound);
  std::filesystem::path p(asset->path);
  if (p.is_relative()) p = std::filesystem::path(dir_) / p;
  File f(std::fopen(p.c_str(), "rb"));
  if (!f) throw errorf("opening the branding file {}: {}", quote(p.string()), std::strerror(errno));
  struct stat st{};
  if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
    throw errorf("opening the branding file {}: not a file", quote(p.string()));
  return {std::move(f), std::move(asset->mime)};
}

}  // namespace sv::http
