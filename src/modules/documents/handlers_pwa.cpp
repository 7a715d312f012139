// Handlers of the installable app: the manifest, its icons, the branding favicon and the download
// of the clinic's certificate authority. They keep no state: each request reads the branding and
// draws its own canvas.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/describe.hpp>
#include <filesystem>

#include "core/error.hpp"
#include "http/registry.hpp"
#include "http/icons.hpp"
#include "modules/documents/handlers_pwa.hpp"
#include "http/respond.hpp"
#include "tlscert/tlscert.hpp"

namespace sv::http {

namespace {

constexpr std::string_view DefaultName = "Sorvantile";
constexpr std::string_view DefaultColour = "#0d7a72";
// Counted in bytes, not characters, so a name in a non-Latin script is cut after fewer letters.
constexpr std::size_t ShortNameBytes = 14;

// Members in sorted order: the manifest's keys are written sorted, as the JSON writer does for maps.
struct ManifestIcon {
  std::string purpose;
  std::string sizes;
  std::string src;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(ManifestIcon, (), (purpose, sizes, src, type))

struct Manifest {
  std::string background_color;
  std::string description;
  std::string display;
  std::vector<ManifestIcon> icons;
  std::string name;
  std::string orientation;
  std::string scope;
  std::string short_name;
  std::string start_url;
  std::string theme_color;
};
BOOST_DESCRIBE_STRUCT(Manifest, (),
                      (background_color, description, display, icons, name, orientation, scope, short_name,
                       start_url, theme_color))

// The code point that starts at s[i] and its length in bytes; a stray byte counts as itself.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
  auto b = std::uint8_t(s[i]);
  // The lead byte's top bits give the length: 110 means two bytes, 1110 three, 11110 four.
  // Anything else, a stray continuation byte included, is taken as one byte.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  // A sequence that would run past the end is treated as a stray byte, which keeps the loop below
  // inside s.
  if (n == 1 || i + n > s.size()) return {b, 1};
  // The mask drops the length bits, and each continuation byte adds six more. For E2 80 89, n is 3
  // and the mask 0x0f, so c goes from 2 to 0x80 and then to 0x2009, a thin space.
  char32_t c = b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = std::uint8_t(s[i + k]);
    if ((cb & 0xc0) != 0x80) return {b, 1};
    c = (c << 6) | (cb & 0x3f);
  }
  return {c, n};
}

// These are the code points with Unicode's White_Space property; the zero-width space U+200B isn't
// one of them.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Leading and trailing white space off, Unicode's spaces included.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = decodeAt(s, 0);
    if (!isSpace(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // To find the last character, step back over continuation bytes, at most three, since a UTF-8
    // character has no more than four bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && (std::uint8_t(s[start]) & 0xc0) == 0x80 && s.size() - start < 4) --start;
    auto [c, n] = decodeAt(s, start);
    // The decoded character must end exactly at the end of s. If a stray byte follows a complete
    // character, start + n falls short and trimming stops instead of removing the wrong bytes.
    if (start + n != s.size() || !isSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

// At most 14 bytes, cut before a character that would not fit whole, then trimmed.
std::string cutShortName(std::string_view s) {
  // A name that already fits is returned as it is, without trimming.
  if (s.size() <= ShortNameBytes) return std::string(s);
  // s[cut] is the first byte left out; if it is a continuation byte, the cut falls inside a
  // character and moves back to its start. Thirteen ASCII letters and an "é" make 15 bytes: s[14]
  // is the second half of the "é", so cut becomes 13.
  std::size_t cut = ShortNameBytes;
  while (cut > 0 && (std::uint8_t(s[cut]) & 0xc0) == 0x80) --cut;
  // The cut can land just after a space: "Green Meadows Clinic" gives "Green Meadows " at 14
  // bytes, and trimming takes the last one off.
  return std::string(trimSpace(s.substr(0, cut)));
}

std::string assetMime(const BrandingSource& branding, const Ctx& ctx, std::int64_t id) {
  // Id 0 means no asset. It gives an empty type, as does an asset that can't be opened, and
  // endsWithSVG is false for that, so callers need no check of their own.
  if (id == 0) return {};
  try {
    return branding.OpenAsset(ctx, id).mime;
  } catch (const Error&) {
    return {};
  }
}

// The logo as pixels, or nothing: no logo, a file that cannot be opened or decoded, a vector logo
// (not drawn into icons) or one too large to decode safely.
std::optional<icons::Image> decodeLogo(const BrandingSource& branding, const Ctx& ctx, std::int64_t id) {
  if (id == 0) return std::nullopt;
  OpenedAsset asset;
  try {
    asset = branding.OpenAsset(ctx, id);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (asset.mime.find("svg") != std::string::npos) return std::nullopt;
  return icons::decode(ctx, asset.file.get());
}

bool endsWithSVG(std::string_view mime) { return mime.ends_with("svg+xml"); }

std::string assetURL(std::int64_t id) { return "/api/branding/asset/" + std::to_string(id); }

void sendPNG(Response& res, const icons::Image& canvas, std::string_view cacheControl) {
  // Encoding comes before any header is set, so a failure can still be answered as an ordinary
  // 500.
  auto png = icons::encodePNG(canvas);
  if (!png) return writeError(res, 500, "That icon could not be drawn.");
  res.headers.set("Content-Type", "image/png");
  res.headers.set("Cache-Control", cacheControl);
  res.writeHeader(200);
  res.setBody(std::move(*png));
}

void redirect(Response& res, const std::string& to) {
  res.headers.set("Location", to);
  // A temporary redirect, because the target changes with the branding; a permanent one could be
  // remembered by browsers after the logo is replaced.
  res.writeHeader(302);
}

// The whole of a regular file; nothing when it cannot be read.
std::optional<std::string> readRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st{};
  // The open descriptor is examined, not the path, so the file tested is the one read. A directory
  // or device yields nothing.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Set before reading so that an empty file gives an empty string, which is different from the
    // "nothing" of a failure.
    out.emplace();
    char buf[8192];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      // A signal can interrupt read before it has delivered anything; that is no failure, so the
      // read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Drops what was read so far: the caller gets the whole file or nothing, never a part.
        out.reset();
        break;
      }
      if (n == 0) break;
      out->append(buf, std::size_t(n));
    }
  }
  ::close(fd);
  return out;
}

// Branding that cannot be read: every handler falls back to its defaults.
class NoBranding final : public BrandingSource {
 public:
  BrandIdentity Get(const Ctx&) const override { throw Error("no branding to read"); }
  OpenedAsset OpenAsset(const Ctx&, std::int64_t) const override { throw Error(ErrNotFound); }
};

std::shared_ptr<const BrandingSource> serviceBranding(const Deps& deps) {
  if (!deps.Branding) return std::make_shared<NoBranding>();
  // ServiceBranding keeps only a reference to the service, so the service must outlive every
  // handler built on this source.
  return std::make_shared<ServiceBranding>(*deps.Branding);
}

}  // namespace

PWABranding brandingForPWA(const BrandingSource& source, const Ctx& ctx) {
  BrandIdentity id;
  try {
    id = source.Get(ctx);
  } catch (const Error&) {
    // Unreadable settings don't fail the request; the manifest and icons are still made, with the
    // default name and colour and no logo.
    return {std::string(DefaultName), std::string(DefaultName), std::string(DefaultColour), 0};
  }
  PWABranding b;
  b.name = id.HospitalName.empty() ? std::string(DefaultName) : id.HospitalName;
  // Depends on b.name being settled first: with no short name stored, the full name, or its
  // default, is cut to fit.
  b.shortName = cutShortName(id.ShortName.empty() ? b.name : id.ShortName);
  auto& colours = themeColours();
  auto it = colours.find(id.Accent);
  // An accent that isn't in the theme table falls back to the default colour.
  b.colour = it != colours.end() ? it->second : std::string(DefaultColour);
  b.logo = id.LogoAssetID.value_or(0);
  return b;
}

Handler manifestHandler(const Deps&, std::shared_ptr<const BrandingSource> branding) {
  return [branding](Request& req, Response& res) {
    auto b = brandingForPWA(*branding, req.ctx);
    Manifest m;
    m.background_color = "#eef1f1";
    m.description = "Clinic management, offline and on this clinic's own network.";
    m.display = "standalone";
    // These aggregates are filled by position, in the sorted member order of ManifestIcon:
    // purpose, sizes, src, type. Reordering the members would silently swap the strings.
    m.icons = {
        {"any", "192x192", "/icon-192.png", "image/png"},
        {"any", "512x512", "/icon-512.png", "image/png"},
        {"maskable", "512x512", "/icon-512.png?maskable=1", "image/png"},
    };
    // decodeLogo gives nothing for a vector logo, so the PNG icons above show the cross instead.
    // Listing the uploaded file itself, at size "any", lets the manifest offer the real logo.
    if (endsWithSVG(assetMime(*branding, req.ctx, b.logo)))
      m.icons.push_back({"any", "any", assetURL(b.logo), "image/svg+xml"});
    m.name = b.name;
    m.orientation = "any";
    m.scope = "/";
    m.short_name = b.shortName;
    m.start_url = "/";
    m.theme_color = b.colour;
    writeJSON(res, 200, m);
    // Set after writeJSON so that the manifest's own content type is the one that stands.
    res.headers.set("Content-Type", "application/manifest+json; charset=utf-8");
    res.headers.set("Cache-Control", "no-cache");
  };
}

Handler iconHandler(const Deps&, std::shared_ptr<const BrandingSource> branding) {
  return [branding](Request& req, Response& res) {
    int size = req.path.find("512") != std::string::npos ? 512 : 192;
    auto maskable = req.query("maskable");
    // Maskable icons may be cropped to the platform's shape, so the drawing gets twice the margin:
    // at 512 pixels the inset is 128 instead of 64. An empty "maskable=" counts as not asked for.
    int inset = maskable && !maskable->empty() ? size / 4 : size / 8;
    auto b = brandingForPWA(*branding, req.ctx);
    icons::Image canvas(size, size);
    icons::fill(canvas, icons::parseHex(b.colour));
    if (auto logo = decodeLogo(*branding, req.ctx, b.logo))
      icons::fit(canvas, *logo, inset);
    else
      icons::drawCross(canvas, inset);
    // Cached for a day (86400 seconds), so a new logo or accent can take that long to show in a
    // browser that already has the icon.
    sendPNG(res, canvas, "public, max-age=86400");
  };
}

Handler faviconHandler(const Deps&, std::shared_ptr<const BrandingSource> branding) {
  return [branding](Request& req, Response& res) {
    std::int64_t id = 0;
    try {
      auto identity = branding->Get(req.ctx);
      // The logo stands in only when no favicon is set. A favicon that is set but can't be opened
      // or decoded leads to the stock /favicon.svg, not to the logo.
      id = identity.FaviconAssetID ? *identity.FaviconAssetID : identity.LogoAssetID.value_or(0);
    } catch (const Error&) {
      id = 0;
    }
    // Vector files aren't drawn onto a canvas here, so the browser is sent to the uploaded file
    // itself.
    if (endsWithSVG(assetMime(*branding, req.ctx, id))) return redirect(res, assetURL(id));
    auto logo = decodeLogo(*branding, req.ctx, id);
    if (!logo) return redirect(res, "/favicon.svg");
    icons::Image canvas(64, 64);  // transparent: the logo's own transparency stays
    icons::fit(canvas, *logo, 0);
    sendPNG(res, canvas, "no-cache");
  };
}

Handler caCertificateHandler(const Deps& deps) {
  // The path is fixed when the handler is made but the file is read on each request, so a
  // certificate written later is served without a restart.
  auto path = (std::filesystem::path(deps.Config.TLSDir()) / tlscert::CACertFile).string();
  return [path](Request&, Response& res) {
    auto pem = readRegularFile(path);
    if (!pem)
      return writeError(res, 404, "This clinic is not serving a secure address, so there is no certificate to install.");
    // This type lets a device recognise the download as an authority certificate to install, not
    // as plain text.
    res.headers.set("Content-Type", "application/x-x509-ca-cert");
    res.headers.set("Content-Disposition", "attachment; filename=\"sorvantile-clinic-ca.crt\"");
    res.writeHeader(200);
    res.setBody(std::move(*pem));
  };
}

// The handlers that draw on branding take a second argument, so small lambdas reduce them to the
// Deps-only form registered here; the unary plus turns each into a plain function pointer. The
// branding source is made once per handler, not per request.
void addPWAHandlers(Registry& r) {
  r.emplace("manifestHandler", +[](const Deps& d) { return manifestHandler(d, serviceBranding(d)); });
  r.emplace("iconHandler", +[](const Deps& d) { return iconHandler(d, serviceBranding(d)); });
  r.emplace("faviconHandler", +[](const Deps& d) { return faviconHandler(d, serviceBranding(d)); });
  r.emplace("caCertificateHandler", +[](const Deps& d) { return caCertificateHandler(d); });
}

}  // namespace sv::http
