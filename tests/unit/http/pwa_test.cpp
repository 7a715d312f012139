/*
 * Checks the icons, favicon, web app manifest and certificate download by running their handlers
 * in the test process and inspecting what comes back. Most tests fill a FakeBranding, hand it to a
 * handler factory, send one GET through serve and then compare headers, JSON or single pixels.
 * Images are decoded with stb_image, so the assertions are about drawn pixels and not about
 * encoded bytes. The PWARoutes fixture at the end repeats the main paths through the real router,
 * with branding read from a migrated SQLite database in a temporary folder.
 */
#include "app/modules.hpp"
#include "modules/documents/handlers_pwa.hpp"
#include "modules/documents/branding.hpp"

#include <gtest/gtest.h>
// The decoder to read the drawn icons back; the encoder is the program's own.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_SIMD
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/error.hpp"
#include "http/registry.hpp"
#include "http/icons.hpp"
#include "http/webfiles.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "store/sqlite/sqlite.hpp"

namespace sv::http {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using icons::Colour;

// The accents and the logo colour differ clearly from each other and from white, so one sampled
// pixel tells whether the background, the cross or the logo was drawn there. Teal is also the
// colour expected whenever an accent or a hex string is not recognised.
constexpr Colour maroon{0x9f, 0x12, 0x39, 255};
constexpr Colour teal{0x0d, 0x7a, 0x72, 255};
constexpr Colour white{255, 255, 255, 255};
constexpr Colour logoColour{200, 100, 50, 255};
constexpr Colour transparent{0, 0, 0, 0};

// A folder with a unique name that lives as long as the object. The destructor deletes it with its
// contents, so whatever uses files in it must be destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a mutable string
    // and path_ is taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "sv-pwa-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// ---- images ----

void appendTo(void* context, void* data, int size) {
  // The callback stb_image_write uses for its output. It may be called several times for one
  // image, so each piece is appended to the string behind context.
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
}

// A w × h image whose left half is `left` and right half `right` (straight alpha), as PNG or JPEG.
std::string picture(int w, int h, Colour left, Colour right, bool jpeg = false) {
  // Four bytes a pixel, row after row with no padding. The size is widened before multiplying so
  // that the product is not computed in int.
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Integer division puts the middle column of an odd width in the right half: with w = 5,
      // columns 0 and 1 are left and 2 to 4 are right.
      auto c = x < w / 2 ? left : right;
      auto* p = &px[(std::size_t(y) * w + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  std::string out;
  // JPEG has no alpha channel, so the alpha of both colours is lost in that format. PNG keeps it
  // and also needs the row stride, w * 4 bytes.
  if (jpeg)
    stbi_write_jpg_to_func(appendTo, &out, w, h, 4, px.data(), 95);
  else
    stbi_write_png_to_func(appendTo, &out, w, h, 4, px.data(), w * 4);
  return out;
}

// A GIF whose screen is w × h with a single 1 × 1 frame in its corner: a few dozen bytes that
// declare as many pixels as they like.
std::string gif(std::uint16_t w, std::uint16_t h) {
  std::string g = "GIF89a";
  // GIF stores its sizes low byte first: a width of 100 becomes the bytes 0x64, 0x00.
  g += char(w & 0xff), g += char(w >> 8), g += char(h & 0xff), g += char(h >> 8);
  // The s suffix matters here and below: a plain literal would be cut at its first zero byte when
  // appended.
  g += "\x80\x00\x00"s;                                               // a global table of two colours
  g += char(logoColour.r), g += char(logoColour.g), g += char(logoColour.b), g += "\x00\x00\x00"s;
  g += "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00"s;                   // a 1 × 1 image at 0, 0
  g += "\x02\x02\x44\x01\x00\x3b"s;                                   // its pixel, then the end
  return g;
}

// An image read back as four bytes a pixel. The method at does no bounds check, so x and y must
// lie inside width and height, and px must have been filled.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;  // straight RGBA
  Colour at(int x, int y) const {
    auto* p = &px[(std::size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Decodes a response body and fails the running test if it is not a readable PNG. After a failed
// decode px is empty.
Decoded decodePNG(std::string_view png) {
  Decoded d;
  int comp = 0;
  // The signature is checked separately because stb_image recognises other formats too and would
  // decode a JPEG body without complaint.
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  // The last argument asks for four channels whatever the file holds, so the channel count put in
  // comp is not needed.
  auto* p = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), int(png.size()), &d.width, &d.height,
                                  &comp, 4);
  if (!p) {
    ADD_FAILURE() << "not a PNG";
    return d;
  }
  // The pixels are copied into the vector first, because stb's buffer has to be released with its
  // own free function.
  d.px.assign(p, p + std::size_t(d.width) * d.height * 4);
  stbi_image_free(p);
  return d;
}

// Compares channel by channel, alpha included. The bytes are promoted to int before subtracting,
// so 10 - 20 gives -10 and does not wrap. With the default tolerance the colours must be equal.
bool near(Colour a, Colour b, int tolerance = 0) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
         std::abs(a.a - b.a) <= tolerance;
}

std::string text(Colour c) { return fmt::format("({},{},{},{})", c.r, c.g, c.b, c.a); }

// ---- a branding source of the test's own ----

struct Asset {
  std::string bytes, mime;
};

// Branding held in memory, whose two failures a test can switch on: resetting identity makes Get
// throw, and leaving an id out of assets makes OpenAsset throw ErrNotFound. Handlers share it
// through a shared_ptr, so a test may still change it after creating it.
class FakeBranding : public BrandingSource {
 public:
  std::optional<BrandIdentity> identity = BrandIdentity{};  // nothing: Get fails
  std::map<std::int64_t, Asset> assets;

  BrandIdentity Get(const Ctx&) const override {
    if (!identity) throw Error("database is locked");
    return *identity;
  }
  OpenedAsset OpenAsset(const Ctx&, std::int64_t id) const override {
    auto it = assets.find(id);
    if (it == assets.end()) throw Error(ErrNotFound);
    auto& a = it->second;
    // The stream reads the string's bytes where they are, so the asset must stay in the map,
    // unchanged, while the file is open. The cast is needed because fmemopen takes a non-const
    // pointer; the read mode never writes through it. Depending on the C library, an empty asset
    // opens as an empty stream or fails here.
    File f(fmemopen(const_cast<char*>(a.bytes.data()), a.bytes.size(), "rb"));
    if (!f) throw Error("cannot open");
    return {std::move(f), a.mime};
  }
};

// Calls one handler directly, with no router or middleware around it. The target is parsed first,
// so that a query such as maskable=1 has been taken apart when the handler runs.
Response serve(const Handler& h, const std::string& target) {
  Request req;
  req.method = "GET";
  req.target = target;
  EXPECT_TRUE(req.parseTarget());
  Response res;
  h(req, res);
  return res;
}

// Branding with a fixed hospital name, the given accent and, optionally, a logo id. The id is only
// a reference: unless the test also adds an asset under it, opening the logo fails.
std::shared_ptr<FakeBranding> branded(std::string accent, std::optional<std::int64_t> logo = {}) {
  auto b = std::make_shared<FakeBranding>();
  b->identity->HospitalName = "Asha Clinic";
  b->identity->Accent = std::move(accent);
  b->identity->LogoAssetID = logo;
  return b;
}

// Fetches an icon through a newly made handler and checks what the icon cases have in common,
// namely status 200, the PNG type and a day of caching. A broken logo must therefore still produce
// a normal answer.
Decoded icon(const std::shared_ptr<FakeBranding>& branding, const std::string& target) {
  auto res = serve(iconHandler(Deps{}, branding), target);
  EXPECT_EQ(res.status(), 200) << target;
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(res.headers.get("Cache-Control").value_or(""), "public, max-age=86400");
  return decodePNG(res.body());
}

// ---- icons ----

TEST(Icons, CrossOnTheAccentAtEverySizeAndInset) {
  // The table's numbers fit an inset of an eighth of the size, or a quarter when maskable, and
  // bars that reach a tenth of the remaining area, cut to whole pixels, to either side of the
  // centre. For 192 the area is 192 - 48 = 144 and the reach is 14, so the bars span 96 - 14 = 82
  // to 96 + 14 = 110.
  struct Case {
    const char* target;
    int size, inset, lo, hi;  // the bars span [lo, hi) in rows and in columns
  } cases[] = {
      {"/icon-192.png", 192, 24, 82, 110},
      {"/icon-512.png", 512, 64, 218, 294},
      {"/icon-512.png?maskable=1", 512, 128, 231, 281},
      {"/icon-192.png?maskable=1", 192, 48, 87, 105},
      {"/icon-512.png?maskable=", 512, 64, 218, 294},  // an empty value is not maskable
  };
  for (auto& c : cases) {
    auto img = icon(branded("maroon"), c.target);
    ASSERT_EQ(img.width, c.size) << c.target;
    ASSERT_EQ(img.height, c.size) << c.target;
    // One past the last column or row of the drawing area: 192 - 24 = 168, so 167 is the last one
    // a bar may touch.
    int areaEnd = c.size - c.inset;
    auto expect = [&](int x, int y, Colour want) {
      EXPECT_TRUE(near(img.at(x, y), want)) << c.target << " at " << x << "," << y << ": " << text(img.at(x, y));
    };
    // Around the bars (the top row, the area's left column away from the bar): the accent.
    for (int i : {0, c.inset - 1, c.inset, c.lo - 1, c.hi, areaEnd - 1, areaEnd, c.size - 1}) {
      expect(i, 0, maroon);
      expect(c.inset, i, maroon);
    }
    // The horizontal bar: from the area's left edge to its right edge, rows lo to hi.
    for (int y : {c.lo, c.hi - 1}) {
      expect(c.inset, y, white);
      expect(areaEnd - 1, y, white);
      expect(c.inset - 1, y, maroon);
      expect(areaEnd, y, maroon);
    }
    expect(c.inset, c.lo - 1, maroon);
    expect(c.inset, c.hi, maroon);
    // The vertical bar: columns lo to hi, from the area's top edge to its bottom edge.
    for (int x : {c.lo, c.hi - 1}) {
      expect(x, c.inset, white);
      expect(x, areaEnd - 1, white);
      expect(x, c.inset - 1, maroon);
      expect(x, areaEnd, maroon);
    }
    expect(c.lo - 1, c.inset, maroon);
    expect(c.hi, c.inset, maroon);
    // The corner of the area lies between the two bars, which shows that a cross was drawn and not
    // a filled square.
    expect(c.inset, c.inset, maroon);
  }
}

// The scale is the smaller of the two ratios between area and logo, and the spare space is halved.
// For 100 × 50 in a 144-pixel area it is 1.44, giving 144 × 72 with its top at 24 + 72 / 2 = 60.
// For 100 × 51 the height is 73 and 71 rows are spare, so the top is 24 + 35 = 59.
TEST(Icons, ALogoIsScaledToFitAndCentred) {
  struct Case {
    const char* target;
    int logoW, logoH;
    int left, top, w, h;  // where the drawn block lands
  } cases[] = {
      {"/icon-192.png", 100, 50, 24, 60, 144, 72},  // scale 1.44
      {"/icon-512.png", 100, 50, 64, 160, 384, 192},
      {"/icon-512.png?maskable=1", 100, 50, 128, 192, 256, 128},
      {"/icon-192.png?maskable=1", 100, 50, 48, 72, 96, 48},
      {"/icon-192.png", 50, 100, 60, 24, 72, 144},   // tall
      {"/icon-192.png", 100, 51, 24, 59, 144, 73},   // 71 rows to share: the half is truncated
      {"/icon-192.png", 600, 600, 24, 24, 144, 144},  // scaled down
      {"/icon-512.png", 10, 10, 64, 64, 384, 384},    // scaled up
  };
  const Colour blue{20, 40, 220, 255};
  for (auto& c : cases) {
    auto b = branded("maroon", 7);
    // The two halves differ in colour so that a mirrored or cropped logo would show, which a
    // single colour would hide.
    b->assets[7] = {picture(c.logoW, c.logoH, logoColour, blue), "image/png"};
    auto img = icon(b, c.target);
    std::string where = fmt::format("{} {}x{}", c.target, c.logoW, c.logoH);
    // The last column and row inside the block, not one past them: 24 + 144 - 1 = 167 and 60 + 72
    // - 1 = 131.
    int right = c.left + c.w - 1, bottom = c.top + c.h - 1;
    // Inside the block: the logo's left half on the left, its right half on the right.
    EXPECT_TRUE(near(img.at(c.left, c.top), logoColour, 1)) << where << text(img.at(c.left, c.top));
    EXPECT_TRUE(near(img.at(c.left, bottom), logoColour, 1)) << where;
    EXPECT_TRUE(near(img.at(right, c.top), blue, 1)) << where << text(img.at(right, c.top));
    EXPECT_TRUE(near(img.at(right, bottom), blue, 1)) << where;
    // Just outside it: the accent, and no cross anywhere.
    EXPECT_TRUE(near(img.at(c.left, c.top - 1), maroon)) << where << text(img.at(c.left, c.top - 1));
    EXPECT_TRUE(near(img.at(c.left, bottom + 1), maroon)) << where << text(img.at(c.left, bottom + 1));
    EXPECT_TRUE(near(img.at(c.left - 1, c.top), maroon)) << where << text(img.at(c.left - 1, c.top));
    EXPECT_TRUE(near(img.at(right + 1, bottom), maroon)) << where << text(img.at(right + 1, bottom));
  }
}

TEST(Icons, TransparentPartsOfTheLogoShowTheAccent) {
  auto b = branded("indigo", 3);
  const Colour halfWhite{255, 255, 255, 128};
  b->assets[3] = {picture(100, 100, transparent, halfWhite), "image/png"};
  auto img = icon(b, "/icon-192.png");
  const Colour indigo{0x43, 0x38, 0xca, 255};
  // The point (30, 96) is in the logo's transparent left half and also on the row where the
  // cross's horizontal bar would run, so a cross drawn underneath would show as white.
  EXPECT_TRUE(near(img.at(30, 96), indigo)) << text(img.at(30, 96)) << ": no cross behind a logo";
  // Half-transparent white over indigo: half way between the two.
  Colour mid{std::uint8_t((0x43 + 255) / 2), std::uint8_t((0x38 + 255) / 2), std::uint8_t((0xca + 255) / 2), 255};
  // An alpha of 128 is slightly more than half of 255 and the blend rounds, so the result may
  // differ a little from the plain average (161, 155, 228).
  EXPECT_TRUE(near(img.at(160, 96), mid, 2)) << text(img.at(160, 96));
}

// A logo is drawn only if its declared type is accepted and its bytes decode. A good PNG labelled
// as SVG falls back to the cross, and so does SVG text labelled as PNG. The failures must not turn
// into an error response.
TEST(Icons, LogosInEveryFormatOrNone) {
  struct Case {
    const char* what;
    std::optional<Asset> asset;
    bool drawn;  // the logo, else the cross
  } cases[] = {
      {"PNG", Asset{picture(100, 50, logoColour, logoColour), "image/png"}, true},
      {"JPEG", Asset{picture(100, 50, logoColour, logoColour, true), "image/jpeg"}, true},
      {"GIF, which is not read", Asset{gif(100, 50), "image/gif"}, false},
      {"media type says SVG", Asset{picture(100, 50, logoColour, logoColour), "image/svg+xml"}, false},
      {"not an image", Asset{"<svg xmlns='http://www.w3.org/2000/svg'/>", "image/png"}, false},
      {"truncated", Asset{picture(100, 50, logoColour, logoColour).substr(0, 60), "image/png"}, false},
      {"empty file", Asset{"", "image/png"}, false},
      {"no such asset", std::nullopt, false},
  };
  for (auto& c : cases) {
    auto b = branded("maroon", 5);
    // With no asset stored, the logo id still points at 5, so OpenAsset throws ErrNotFound.
    if (c.asset) b->assets[5] = *c.asset;
    auto img = icon(b, "/icon-192.png");
    // The cross's centre is white; a logo leaves it otherwise.
    if (c.drawn) {
      // Two points separate the outcomes. The centre is white only under the cross, while (24, 60)
      // is the top left pixel of a fitted 100 × 50 logo and lies above the cross's bar, which
      // starts at row 82. The tolerance of 8 leaves room for JPEG loss.
      EXPECT_FALSE(near(img.at(96, 96), white, 8)) << c.what;
      EXPECT_FALSE(near(img.at(24, 60), maroon, 8)) << c.what << text(img.at(24, 60));
      EXPECT_TRUE(near(img.at(24, 60), logoColour, 8)) << c.what << text(img.at(24, 60));
    } else {
      EXPECT_TRUE(near(img.at(96, 96), white)) << c.what;
      EXPECT_TRUE(near(img.at(24, 60), maroon)) << c.what;
    }
  }
}

// Exactly six hex digits in either case, with at most one leading #, are accepted and come out
// opaque. Other input gives teal, including the three-digit short form and "-9f123", which has six
// characters but starts with a sign.
TEST(Icons, ParseHex) {
  struct Case {
    const char* text;
    Colour want;
  } cases[] = {
      {"#9f1239", maroon}, {"9f1239", maroon}, {"#9F1239", maroon}, {"#fff", teal},     {"#9f123g", teal},
      {"", teal},          {"##9f1239", teal}, {"-9f123", teal},    {"#9f12390", teal}, {"#0000ff", {0, 0, 255, 255}},
  };
  for (auto& c : cases) EXPECT_EQ(icons::parseHex(c.text), c.want) << c.text;
}

// Red grows with x and green with y, so each axis can be checked on its own. At (0.25, 0.5) red is
// a quarter of 200 and green half of 100, giving 50 and 50. At x = 0.999 red is 199.8, which
// becomes 199.
TEST(Icons, SampleIsBilinearAndClampedAtTheEdges) {
  icons::Image img(2, 2);
  img.set(0, 0, {0, 0, 0, 255});
  img.set(1, 0, {200, 0, 0, 255});
  img.set(0, 1, {0, 100, 0, 255});
  img.set(1, 1, {200, 100, 0, 255});
  struct Case {
    double x, y;
    Colour want;
  } cases[] = {
      {0, 0, {0, 0, 0, 255}},       {0.5, 0, {100, 0, 0, 255}}, {0.25, 0.5, {50, 50, 0, 255}},
      {1.9, 1.9, {200, 100, 0, 255}},  // beyond the last column and row: clamped
      {0.999, 0, {199, 0, 0, 255}},    // truncated, not rounded
  };
  for (auto& c : cases) EXPECT_EQ(icons::sample(img, c.x, c.y), c.want) << c.x << "," << c.y;
}

// ---- the favicon ----

TEST(Favicon, PrefersTheFaviconAssetAndRedirectsOtherwise) {
  auto png = picture(100, 50, logoColour, logoColour);
  struct Case {
    const char* what;
    std::optional<std::int64_t> favicon, logo;
    std::map<std::int64_t, Asset> assets;
    bool fails;
    int status;
    std::string location;
  } cases[] = {
      {"nothing set", {}, {}, {}, false, 302, "/favicon.svg"},
      {"branding unreadable", {}, {}, {{1, {png, "image/png"}}}, true, 302, "/favicon.svg"},
      {"SVG logo", {}, 4, {{4, {"<svg/>", "image/svg+xml"}}}, false, 302, "/api/branding/asset/4"},
      {"SVG favicon over a PNG logo", 9, 4, {{4, {png, "image/png"}}, {9, {"<svg/>", "image/svg+xml"}}}, false, 302,
       "/api/branding/asset/9"},
      {"logo that cannot be decoded", {}, 4, {{4, {"junk", "image/png"}}}, false, 302, "/favicon.svg"},
      {"PNG logo", {}, 4, {{4, {png, "image/png"}}}, false, 200, ""},
      {"PNG favicon over an SVG logo", 9, 4, {{4, {"<svg/>", "image/svg+xml"}}, {9, {png, "image/png"}}}, false, 200, ""},
  };
  for (auto& c : cases) {
    auto b = std::make_shared<FakeBranding>();
    // Without an identity Get throws, so the asset stored in that case cannot be reached.
    if (c.fails) b->identity.reset();
    else b->identity->FaviconAssetID = c.favicon, b->identity->LogoAssetID = c.logo;
    b->assets = c.assets;
    auto res = serve(faviconHandler(Deps{}, b), "/api/branding/favicon");
    EXPECT_EQ(res.status(), c.status) << c.what;
    // A missing Location reads as an empty string, so the cases with status 200 also check that no
    // redirect is sent.
    EXPECT_EQ(res.headers.get("Location").value_or(""), c.location) << c.what;
    if (c.status != 200) continue;
    EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "image/png") << c.what;
    EXPECT_EQ(res.headers.get("Cache-Control").value_or(""), "no-cache") << c.what;
    auto img = decodePNG(res.body());
    ASSERT_EQ(img.width, 64);
    ASSERT_EQ(img.height, 64);
    // 100 × 50 fitted with no inset: 64 × 32 from row 16; the rest stays transparent.
    EXPECT_EQ(img.at(0, 15).a, 0) << c.what;
    EXPECT_TRUE(near(img.at(0, 16), logoColour, 1)) << c.what << text(img.at(0, 16));
    EXPECT_TRUE(near(img.at(63, 47), logoColour, 1)) << c.what;
    EXPECT_EQ(img.at(63, 48).a, 0) << c.what;
  }
}

// ---- the manifest ----

TEST(Manifest, DefaultsWhenTheBrandingCannotBeRead) {
  auto b = std::make_shared<FakeBranding>();
  b->identity.reset();
  auto res = serve(manifestHandler(Deps{}, b), "/manifest.webmanifest");
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "application/manifest+json; charset=utf-8");
  EXPECT_EQ(res.headers.get("Cache-Control").value_or(""), "no-cache");
  EXPECT_EQ(res.body(),
            R"({"background_color":"#eef1f1","description":"Clinic management, offline and on this clinic's own network.",)"
            R"("display":"standalone","icons":[)"
            R"({"purpose":"any","sizes":"192x192","src":"/icon-192.png","type":"image/png"},)"
            R"({"purpose":"any","sizes":"512x512","src":"/icon-512.png","type":"image/png"},)"
            R"({"purpose":"maskable","sizes":"512x512","src":"/icon-512.png?maskable=1","type":"image/png"}],)"
            R"("name":"Sorvantile","orientation":"any","scope":"/","short_name":"Sorvantile","start_url":"/",)"
            R"("theme_color":"#0d7a72"})"
            "\n");
}

// Parses the manifest into an object that the caller owns. A body that is not a JSON object makes
// this throw, which fails the test.
boost::json::object manifestOf(std::shared_ptr<FakeBranding> b) {
  auto res = serve(manifestHandler(Deps{}, std::move(b)), "/manifest.webmanifest");
  EXPECT_EQ(res.status(), 200);
  return boost::json::parse(res.body()).as_object();
}

// An accent is looked up by its exact name: "Indigo" with a capital and a raw hex value are both
// unknown and give teal. An SVG logo is appended as a fourth icon after the three drawn ones.
TEST(Manifest, NameColourAndAnSVGLogo) {
  struct Case {
    const char* accent;
    const char* colour;
  } cases[] = {{"indigo", "#4338ca"}, {"forest", "#166534"}, {"maroon", "#9f1239"}, {"teal", "#0d7a72"},
               {"purple", "#0d7a72"}, {"Indigo", "#0d7a72"}, {"#4338ca", "#0d7a72"}};
  for (auto& c : cases) EXPECT_EQ(manifestOf(branded(c.accent))["theme_color"], c.colour) << c.accent;

  auto svg = branded("indigo", 12);
  svg->assets[12] = {"<svg/>", "image/svg+xml"};
  auto m = manifestOf(svg);
  EXPECT_EQ(m["name"], "Asha Clinic");
  EXPECT_EQ(m["short_name"], "Asha Clinic");
  auto& icons = m["icons"].as_array();
  ASSERT_EQ(icons.size(), 4u);
  EXPECT_EQ(boost::json::serialize(icons[3]),
            R"({"purpose":"any","sizes":"any","src":"/api/branding/asset/12","type":"image/svg+xml"})");

  // Only the full type image/svg+xml adds the fourth entry. A raster logo adds none, and the near
  // miss "image/svg" does not count as SVG.
  for (auto [mime, count] : {std::pair{"image/png", 3u}, std::pair{"image/svg", 3u}}) {
    auto raster = branded("indigo", 12);
    raster->assets[12] = {"<svg/>", mime};
    EXPECT_EQ(manifestOf(raster)["icons"].as_array().size(), count) << mime;
  }
  EXPECT_EQ(manifestOf(branded("indigo", 99))["icons"].as_array().size(), 3u) << "an asset that cannot be opened";
}

// The short name comes from ShortName, then HospitalName, then the built-in name. The limit counts
// UTF-8 bytes: the Devanagari letters take three each, so three letters, a space and one more
// letter make 9 + 1 + 3 = 13, and the next would end at byte 16. White space at the end is trimmed
// only after a cut. In the no-break space case, 12 letters and the two-byte space fill the 14
// bytes exactly, and trimming leaves 12.
TEST(Manifest, ShortNameIsCutAtAWholeCharacterWithin14Bytes) {
  struct Case {
    const char* shortName;
    const char* name;
    const char* want;
  } cases[] = {
      {"", "", "Sorvantile"},
      {"", "Sunrise Multispeciality Hospital", "Sunrise Multis"},
      {"ABCDEFGHIJKLMNOPQRST", "Asha", "ABCDEFGHIJKLMN"},
      {"ABCDEFGHIJKLM NOPQ", "Asha", "ABCDEFGHIJKLM"},  // the 14th byte is a space
      {"ABCDEFGHIJKLMN", "Asha", "ABCDEFGHIJKLMN"},
      {"  Asha ", "Asha", "  Asha "},                     // not cut, so not trimmed
      {"ABCDEFGHIJKLM\u00e9", "Asha", "ABCDEFGHIJKLM"},   // é would take bytes 14 and 15
      {"\u0906\u0936\u093e \u0915\u094d\u0932\u093f\u0928\u093f\u0915", "Asha",
       "\u0906\u0936\u093e \u0915"},                      // आशा क्लिनिक: 13 bytes are whole characters
      {"ABCDEFGHIJKL\u00a0XYZ", "Asha", "ABCDEFGHIJKL"},  // a no-break space trimmed after the cut
  };
  for (auto& c : cases) {
    auto b = std::make_shared<FakeBranding>();
    b->identity->ShortName = c.shortName;
    b->identity->HospitalName = c.name;
    // The helper is checked directly and then through the manifest, so both must agree on the same
    // name.
    auto brand = brandingForPWA(*b, Ctx());
    EXPECT_EQ(brand.shortName, c.want) << c.shortName;
    EXPECT_LE(brand.shortName.size(), 14u);
    EXPECT_EQ(manifestOf(b)["short_name"], c.want) << c.shortName;
  }
}

// ---- the certificate download ----

TEST(CACertificate, DownloadOr404) {
  TempDir tmp;
  Deps deps;
  deps.Config.DataDir = tmp.str();
  auto h = caCertificateHandler(deps);
  auto none = serve(h, "/sorvantile-ca.crt");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body(),
            "{\"error\":\"This clinic is not serving a secure address, so there is no certificate to install.\"}\n");

  // This also creates the tls folder above it. The later remove takes away only the last
  // component, so the certificate can then be written into tls.
  fs::create_directories(tmp / "tls/clinic-ca.crt");  // a folder is not a certificate
  EXPECT_EQ(serve(h, "/sorvantile-ca.crt").status(), 404);
  fs::remove(tmp / "tls/clinic-ca.crt");

  std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the next request. The text between the markers is no real certificate: the file is served byte
  // for byte, without being parsed.
  std::ofstream(tmp / "tls/clinic-ca.crt", std::ios::binary) << pem;
  auto res = serve(h, "/sorvantile-ca.crt");
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), pem);
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "application/x-x509-ca-cert");
  EXPECT_EQ(res.headers.get("Content-Disposition").value_or(""), "attachment; filename=\"sorvantile-clinic-ca.crt\"");
}

// ---- through the server's router, with branding from the clinic's database ----

class PWARoutes : public ::testing::Test {
 protected:
  // The order matters: the tables must exist before branding is read from them, DataDir must be
  // set before BrandingDir is asked for, and deps must be filled before the router is built from
  // it.
  void SetUp() override {
    fs::create_directories(tmp / "branding");
    db = store::sqlite::Open(Ctx(), tmp / "clinic.db");
    store::sqlite::Migrate(Ctx(), *db);
    deps.Config.DataDir = tmp.str();
    deps.DB = db.get();
    branding.emplace(*db, deps.Config.BrandingDir());
    deps.Branding = &*branding;
    deps.Assets = web::Assets();
    handler = app::registryRouter(deps).handler();
  }
  // Unlike serve, this goes through the router and its middleware, so the request also carries a
  // peer address with a port.
  Response get(const std::string& target) {
    Request req;
    req.method = "GET";
    req.target = target;
    req.remoteAddr = "127.0.0.1:50000";
    EXPECT_TRUE(req.parseTarget());
    Response res;
    handler(req, res);
    return res;
  }

  // Members are destroyed in reverse order, so the handler goes first, then branding and the
  // database they point into, and the folder is deleted last, after the database is closed. Keep
  // tmp first and db before branding.
  TempDir tmp;
  std::unique_ptr<store::DB> db;
  std::optional<service::Branding> branding;
  Deps deps;
  Handler handler;
};

TEST_F(PWARoutes, ServeTheClinicsOwnBranding) {
  // The update relies on the migration having created clinic row 1; without that row it would
  // change nothing.
  db->Exec(Ctx(), "UPDATE clinic SET name = ? WHERE id = 1", "Asha Clinic");
  store::putSetting(Ctx(), *db, "brand.accent", "forest");
  auto manifest = get("/manifest.webmanifest");
  ASSERT_EQ(manifest.status(), 200);
  auto m = boost::json::parse(manifest.body()).as_object();
  EXPECT_EQ(m["name"], "Asha Clinic") << "the clinic's name when no hospital name is set";
  EXPECT_EQ(m["theme_color"], "#166534");

  // The handler is not rebuilt between these steps, so changed settings must show in the very next
  // manifest. The hospital name now takes the place of the clinic's name.
  store::putSetting(Ctx(), *db, "brand.hospital_name", "Asha Clinic & Nursing Home");
  store::putSetting(Ctx(), *db, "brand.short_name", "Asha");
  m = boost::json::parse(get("/manifest.webmanifest").body()).as_object();
  EXPECT_EQ(m["name"], "Asha Clinic & Nursing Home");
  EXPECT_EQ(m["short_name"], "Asha");

  auto plain = get("/icon-512.png");
  ASSERT_EQ(plain.status(), 200);
  auto img = decodePNG(plain.body());
  EXPECT_EQ(img.width, 512);
  EXPECT_TRUE(near(img.at(0, 0), {0x16, 0x65, 0x34, 255}));
  EXPECT_TRUE(near(img.at(256, 256), white));

  EXPECT_EQ(get("/api/branding/favicon").headers.get("Location").value_or(""), "/favicon.svg");
  EXPECT_EQ(get("/sorvantile-ca.crt").status(), 404);

  // An uploaded logo: its row names a file in the branding folder.
  std::ofstream(tmp / "branding/logo.png", std::ios::binary) << picture(100, 50, logoColour, logoColour);
  db->Exec(Ctx(), "INSERT INTO brand_assets (id, kind, name, path, mime) VALUES (3, 'logo', 'logo.png', ?, 'image/png')",
           tmp.str() + "/branding/logo.png");
  // The setting holds the id as text and selects the row just inserted. With it the same routes
  // change their answers: the icon shows the logo at its top left pixel, and the favicon is drawn
  // and no longer redirected.
  store::putSetting(Ctx(), *db, "brand.logo_asset_id", "3");
  img = decodePNG(get("/icon-192.png").body());
  EXPECT_TRUE(near(img.at(24, 60), logoColour, 1)) << text(img.at(24, 60));
  EXPECT_EQ(get("/api/branding/favicon").status(), 200);
}

}  // namespace
}  // namespace sv::http
