// The clinic's identity, its uploaded files and its letterheads, over a real clinic database and
// a real branding folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "modules/documents/branding.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "support/clinic_db.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_SIMD
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace sv::service {
namespace {

namespace fs = std::filesystem;
using test::refusal;
using test::thrown;

// The stb writers may hand over their output in several pieces, so each call adds to the string
// passed as context rather than replacing it.
void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
}

// An opaque picture: the left half red, the right half blue.
std::string picture(int w, int h, bool jpeg = false) {
  // Three bytes a pixel with no alpha, rows following each other without padding; the writers
  // below are told the same 3, and the PNG one a row length of w * 3.
  std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The widening to size_t comes before the multiplication, so a large test picture cannot
      // overflow int. In a picture 20 wide, the pixel x = 3, y = 2 starts at byte (2 * 20 + 3) * 3
      // = 129.
      auto* p = px.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3;
      p[0] = x < w / 2 ? 255 : 0, p[1] = 0, p[2] = x < w / 2 ? 0 : 255;
    }
  std::string out;
  // JPEG is lossy, so callers compare its size and type, never its pixels; 90 is the quality. The
  // PNG writer takes the row length in that place instead.
  if (jpeg) stbi_write_jpg_to_func(appendTo, &out, w, h, 3, px.data(), 90);
  else stbi_write_png_to_func(appendTo, &out, w, h, 3, px.data(), w * 3);
  return out;
}

struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
};
// Asks stb for the dimensions only, which it finds in the header without decoding the pixels.
Size sizeOf(const std::string& bytes) {
  Size s;
  int n = 0;
  stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &s.w, &s.h, &n);
  return s;
}

// A PNG signature and a header declaring the size, with nothing to decode after it.
std::string declaredPNG(std::uint32_t w, std::uint32_t h) {
  // The length is given because the literal holds zero bytes, at the first of which a plain C
  // string would end. The header chunk's declared length, 0x0d, is 13: two sizes of four bytes and
  // the five bytes after them.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG numbers are big-endian, so the highest byte goes first: 50000 is 0xC350 and is written as
  // 00 00 C3 50.
  for (auto v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((v >> shift) & 0xff));
  s += std::string("\x08\x06\0\0\0", 5);
  s += std::string(4, '\0');  // the header's checksum, never checked for the size
  s += std::string(2000, '\0');
  return s;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no failure of its own, so the comparison in the test has to catch it.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class BrandingTest : public test::ClinicDB {
 protected:
  // The base set-up must run first: the database and the directory used here come from it.
  void SetUp() override {
    ClinicDB::SetUp();
    folder = (dir / "branding").string();
    branding.emplace(*db, folder, clock);
  }
  // Sends the bytes through the same stream interface as a real upload, with the fixture's own
  // context. Refusals come out as exceptions for the caller to catch.
  Asset upload(std::string_view kind, std::string_view name, std::string bytes,
               std::optional<std::int64_t> staff = std::nullopt) {
    std::istringstream in(std::move(bytes));
    return branding->UploadAsset(ctx, kind, name, staff, in);
  }
  std::string pathOf(std::int64_t id) { return text("SELECT path FROM brand_assets WHERE id = " + std::to_string(id)); }
  std::string setting(const std::string& key) { return store::getSetting(ctx, *db, key).value_or("<none>"); }
  // Takes the first of the list, where the tests expect the default letterhead to stand. The list
  // must not be empty, since front() of an empty one is undefined.
  Letterhead defaultLetterhead() { return letterheads(ctx, *db).front(); }
  std::int64_t save(Letterhead l) { return branding->SaveLetterhead(ctx, std::move(l)); }
  // A missing name marks the test failed but lets it run on with a blank letterhead, so the checks
  // that follow may fail as well.
  Letterhead named(const std::string& name) {
    for (auto& l : letterheads(ctx, *db))
      if (l.name == name) return l;
    ADD_FAILURE() << "no letterhead " << name;
    return {};
  }

  // Declared before branding, so it is destroyed after it.
  test::FakeClock clock{"2024-03-05 10:00:00"};
  std::string folder;
  // Optional because it can only be built in SetUp, once the database is open.
  std::optional<Branding> branding;
};

TEST_F(BrandingTest, IdentityIsSavedTrimmedWithItsDefaults) {
  db->Exec(ctx, "UPDATE clinic SET name = 'Sunrise Clinic' WHERE id = 1");
  auto s = branding->Get(ctx);
  EXPECT_EQ(s.identity.hospitalName, "Sunrise Clinic") << "the clinic row's name while none is set";
  EXPECT_EQ(s.identity.creditLine, defaultCreditLine);
  EXPECT_TRUE(s.assets.empty());
  ASSERT_EQ(s.letterheads.size(), 1u);
  EXPECT_EQ(s.letterheads[0].name, "Default");

  // The name has spaces around it, the accent is nothing but spaces, and the font choice is
  // "uploaded" with no font id: one save tries trimming and both fallbacks.
  branding->SaveIdentity(ctx, {.hospitalName = "  Asha Clinic ", .accent = "   ", .interfaceFont = "uploaded"});
  s = branding->Get(ctx);
  EXPECT_EQ(s.identity.hospitalName, "Asha Clinic");
  EXPECT_EQ(s.identity.accent, "teal");
  EXPECT_EQ(s.identity.interfaceFont, "mono") << "uploaded needs a font";
  EXPECT_EQ(store::ClinicName(ctx, *db), "Asha Clinic");

  // The choice is matched by its exact letters: "Noto" is not "noto" and falls back to "mono". The
  // last case names font 9, so "uploaded" may stand.
  struct Case {
    Identity in;
    std::string font;
  } cases[] = {{{.interfaceFont = "Noto"}, "mono"},
               {{.interfaceFont = "noto"}, "noto"},
               {{.interfaceFont = "system"}, "system"},
               {{.interfaceFontId = 9, .interfaceFont = "uploaded"}, "uploaded"}};
  // A font it names must be one of the clinic's files.
  db->Exec(ctx, "INSERT INTO brand_assets (id, kind, name, path) VALUES (9, 'font', 'body.ttf', 'body.ttf')");
  for (auto& c : cases) {
    // A save writes the whole identity. These cases leave the hospital name out, so each one also
    // stores an empty name, which the checks after the loop rely on.
    branding->SaveIdentity(ctx, c.in);
    EXPECT_EQ(setting("brand.interface_font"), c.font) << c.in.interfaceFont;
  }
  // An empty name is stored empty and the clinic keeps its row's name.
  EXPECT_EQ(setting("brand.hospital_name"), "");
  // The row began this test as "Sunrise Clinic", so reading "Asha Clinic" here shows that the
  // first save wrote the name to the clinic row as well as to the setting.
  EXPECT_EQ(branding->Get(ctx).identity.hospitalName, "Asha Clinic");
  EXPECT_EQ(setting("brand.interface_font_id"), "9");

  // A credit line of spaces alone counts as unset.
  db->Exec(ctx, "UPDATE settings SET value = '  ' WHERE key = 'branding.credit_line'");
  EXPECT_EQ(branding->Get(ctx).identity.creditLine, defaultCreditLine);
}

TEST_F(BrandingTest, UploadsAreRefusedByKindAndType) {
  // Only the last extension counts, so archive.tar.gz is judged as .gz. A dot in a folder's name
  // is no extension, so scans.old/logo has none and the message ends after the colon.
  struct Case {
    std::string kind, name, words;
  } cases[] = {
      {"logo", "archive.tar.gz", "that kind of file cannot be used here: .gz"},
      {"logo", "scans.old/logo", "that kind of file cannot be used here: "},
      {"logo", "logo", "that kind of file cannot be used here: "},
      {"font", "f.svg", "that kind of file cannot be used here: a font must be .ttf, .otf, .woff or .woff2"},
      {"signature", "s.woff", "that kind of file cannot be used here: a signature must be an image"},
      {"logo", "l.ttf", "that kind of file cannot be used here: a logo must be an image"},
      {"banner", "b.png", "that kind of file cannot be used here"},
  };
  // The one byte sent is no valid file of any type, yet each message speaks of the kind or the
  // extension: those are judged before the content.
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { upload(c.kind, c.name, "x"); }, &ErrFileKind), c.words) << c.name;
  // The name's type and the file's first bytes must agree.
  const std::string html = "<html><body><script>alert(1)</script></body></html>";
  struct Sent {
    std::string kind, name, bytes;
  };
  // Real pictures under the wrong name are refused as firmly as HTML: a PNG called .webp or .jpg,
  // a JPEG called .png. The two WOFF versions are told apart too, by their fourth letter.
  const Sent disagree[] = {
      {"logo", "page.png", html}, {"logo", "x.webp", picture(20, 10)}, {"logo", "photo.jpg", picture(20, 10)},
      {"logo", "mark.svg", html}, {"signature", "sig.png", picture(20, 10, true)}, {"font", "f.ttf", html},
      {"font", "f.woff2", "wOFF"}, {"font", "f.woff", "wOF2"},
  };
  for (const auto& c : disagree) {
    auto text = refusal([&] { upload(c.kind, c.name, c.bytes); }, &ErrFileKind);
    EXPECT_EQ(text, "that kind of file cannot be used here: the file does not hold what " +
                        fs::path(c.name).extension().string() + " says")
        << c.name;
  }
  // A refused upload leaves no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM brand_assets"), 0);
  // What each type begins with is taken.
  const Sent agree[] = {
      {"logo", "a.svg", "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- drawn -->\n<!DOCTYPE svg>\n<svg xmlns='x'/>"},
      {"logo", "b.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)}, {"font", "c.otf", "OTTO...."}, {"font", "d.ttf", "true...."},
      {"font", "e.woff", "wOFF...."}, {"font", "f.woff2", "wOF2...."},
  };
  // An SVG may have a byte order mark, an XML declaration, comments and a doctype before its root
  // element. The font samples are only a signature and filler, so the check goes no deeper than
  // the beginning.
  for (const auto& c : agree) EXPECT_NO_THROW(upload(c.kind, c.name, c.bytes)) << c.name;
}

TEST_F(BrandingTest, AFileOfEightMebibytesIsKeptAndOneByteMoreIsNot) {
  // Four signature bytes and AssetLimit - 4 of filler make exactly the limit, which is still
  // allowed. The upper-case extension is recognised like a lower-case one.
  auto a = upload("font", "Big.TTF", std::string("\0\1\0\0", 4) + std::string(AssetLimit - 4, 'f'));
  EXPECT_EQ(a.sizeBytes, std::int64_t(AssetLimit));
  EXPECT_EQ(a.mime, "font/ttf");
  // The family name is made from the row's id, so two fonts uploaded under the same file name
  // still get different families.
  EXPECT_EQ(static_cast<const std::string&>(a.family), "Sorvanface" + std::to_string(a.id));
  // These bytes lack the signature used above, yet the error is the one for size: the limit is
  // applied before the content is judged.
  auto [tooLarge, text] = thrown([&] { upload("font", "big.ttf", std::string(AssetLimit + 1, 'f')); }, ErrFileTooLarge);
  EXPECT_TRUE(tooLarge) << text;
  EXPECT_EQ(count("SELECT COUNT(*) FROM brand_assets"), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no file of the refused one";
}

TEST_F(BrandingTest, StoredFilesAreNamedByTheirUploadAndNeverReplaced) {
  const auto rao = addStaff("Dr Rao", "doctor"), sen = addStaff("Dr Sen", "doctor");
  // The fake clock stands still: both uploads come in the same nanosecond.
  auto first = upload("signature", "sig.png", picture(20, 10), rao);
  auto second = upload("signature", "sig.png", picture(30, 10), rao);
  auto p1 = pathOf(first.id), p2 = pathOf(second.id);
  EXPECT_NE(p1, p2);
  EXPECT_EQ(sizeOf(slurp(p1)), (Size{20, 10}));
  EXPECT_EQ(sizeOf(slurp(p2)), (Size{30, 10}));
  const auto name = fs::path(p1).filename().string();
  // The length is the ten characters of "signature-", nineteen in the middle and four of ".png",
  // 33 in all. Nineteen is how many digits a count of nanoseconds since 1970 has for a date in
  // 2024.
  EXPECT_TRUE(name.starts_with("signature-") && name.ends_with(".png") && name.size() == 10 + 19 + 4) << name;
  struct stat st{};
  ASSERT_EQ(::stat(p1.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may write, everyone
  // may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(branding->signatureOf(ctx, rao), second.id) << "the newest";
  // A staff member without a signature gives an empty optional, not an error.
  EXPECT_FALSE(branding->signatureOf(ctx, sen));
  EXPECT_EQ(refusal([&] { upload("signature", "sig.png", picture(4, 4), 999); }),
            "that staff member is not on the clinic's staff");
}

TEST_F(BrandingTest, LogosAreScaledToFiveHundredAndTwelvePixels) {
  // The longer side is brought to 512 and the other follows in proportion, cut to a whole number:
  // 800 * 512 / 1200 = 341.3 gives 341. For 3000 by 2 the height would be 0.34, so it is held at
  // 1. The width of 511 for 561 is what cutting gives when the product lands just under 512.
  struct Case {
    std::string name, bytes;
    Size want;
    std::string mime, ext;
  } cases[] = {
      {"Logo.PNG", picture(1024, 300), {512, 150}, "image/png", ".png"},
      {"a.png", picture(561, 100), {511, 91}, "image/png", ".png"},
      {"b.png", picture(3000, 2), {512, 1}, "image/png", ".png"},
      {"photo.jpg", picture(1200, 800, true), {512, 341}, "image/jpeg", ".jpg"},
  };
  for (const auto& c : cases) {
    auto a = upload("logo", c.name, c.bytes);
    auto stored = slurp(pathOf(a.id));
    EXPECT_EQ(sizeOf(stored), c.want) << c.name;
    EXPECT_EQ(a.mime, c.mime) << c.name;
    // The stored extension is in lower case, whatever the upload's name had.
    EXPECT_EQ(fs::path(pathOf(a.id)).extension(), c.ext) << c.name;
    // The recorded size is that of the scaled file on disk, not of the bytes sent.
    EXPECT_EQ(a.sizeBytes, std::int64_t(stored.size())) << c.name;
  }
  // Kept byte for byte: small enough already, a drawing, and a format that is not decoded.
  const std::string kept[][2] = {{"square.png", picture(512, 512)},
                                 {"big.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='9000' height='9000'/>"},
                                 {"real.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)}};
  // The square picture is exactly 512 on each side, so the limit itself does not cause a
  // re-encoding, which would change the bytes.
  for (const auto& [name, bytes] : kept) {
    auto a = upload("logo", name, bytes);
    EXPECT_EQ(slurp(pathOf(a.id)), bytes) << name;
  }
}

TEST_F(BrandingTest, PicturesDeclaringMoreThanMayBeReadAreRefusedByTheirHeader) {
  const auto before = count("SELECT COUNT(*) FROM brand_assets");
  // Two separate limits are tried. 20001 × 10 is only 200,010 pixels, so it is refused for its
  // side; 8000 × 5001 has shorter sides but 40,008,000 pixels, so it is refused for its area.
  // Signatures are held to the same limits as logos.
  struct Case {
    std::string kind, name, bytes, words;
  } cases[] = {
      {"logo", "huge.png", declaredPNG(50000, 50000), "That picture is too large (50000 × 50000 pixels)."},
      {"logo", "wide.png", declaredPNG(20001, 10), "That picture is too large (20001 × 10 pixels)."},
      {"logo", "many.png", declaredPNG(8000, 5001), "That picture is too large (8000 × 5001 pixels)."},
      {"signature", "sig.png", declaredPNG(8000, 5001), "That picture is too large (8000 × 5001 pixels)."},
  };
  for (const auto& c : cases) {
    auto text = refusal([&] { upload(c.kind, c.name, c.bytes); });
    // Only the start of the message is fixed here; the whole text is printed if it differs.
    EXPECT_TRUE(text.starts_with(c.words)) << c.name << ": " << text;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM brand_assets"), before);
}

TEST_F(BrandingTest, ScalingStopsWhenTheRequestEnds) {
  // UploadAsset is called directly because the upload helper would pass the fixture's context, not
  // this cancelled one.
  auto [ended, cancel] = Ctx().withCancel();
  cancel();
  // Wider than 512, so the upload has scaling to do. A cancelled one must end in ErrCanceled and
  // leave no row.
  std::istringstream in(picture(1024, 300));
  auto [stopped, text] = thrown([&] { branding->UploadAsset(ended, "logo", "l.png", std::nullopt, in); }, ErrCanceled);
  EXPECT_TRUE(stopped) << text;
  EXPECT_EQ(count("SELECT COUNT(*) FROM brand_assets"), 0);
}

TEST(Bilinear, SamplesBetweenPixelsWithTheColourMultipliedByAlpha) {
  // black, white; half-transparent red below them
  Image img{2, 2, {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 128, 255, 0, 0, 128}};
  // Halfway between black and white is 127.5, which is cut to 127, not rounded up.
  EXPECT_EQ(bilinear(img, 0.5, 0), (RGBA{127, 127, 127, 255}));
  // Red 255 at alpha 128 gives 255 * 128 / 255 = 128, so the colour comes back already weighted by
  // its alpha.
  EXPECT_EQ(bilinear(img, 0, 1), (RGBA{128, 0, 0, 128})) << "premultiplied";
  EXPECT_EQ(bilinear(img, 5, 5), (RGBA{128, 0, 0, 128})) << "held inside the image";
  // Past the last column, x = 1.5 is held at 1, which gives the white pixel unblended.
  EXPECT_EQ(bilinear(img, 1.5, 0), (RGBA{255, 255, 255, 255}));
}

TEST_F(BrandingTest, OpenAssetStaysInsideTheBrandingFolder) {
  // This upload also has to come first because the branding folder must exist before the link is
  // made in it.
  auto a = upload("logo", "l.png", picture(10, 10));
  EXPECT_EQ(branding->OpenAsset(ctx, a.id).mime, "image/png");
  EXPECT_TRUE(thrown([&] { branding->OpenAsset(ctx, 999); }, ErrNotFound).first);

  // A row naming a file outside, directly or through a link planted in the folder.
  const auto outside = (dir / "secret.png").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything tries to open it.
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, fs::path(folder) / "link.png");
  for (const auto& path : {outside, folder + "/../secret.png", folder + "/link.png"}) {
    // The row is written straight to the table because an upload picks its own path and could not
    // produce these.
    auto id = db->InsertID(
        ctx, "INSERT INTO brand_assets (kind, name, path, mime) VALUES ('logo', 'x', ?, 'image/png')", path);
    // A path outside gives the same error as an id that does not exist, so the caller learns
    // nothing about the file. assetBytes gives an empty result instead of throwing.
    EXPECT_TRUE(thrown([&] { branding->OpenAsset(ctx, id); }, ErrNotFound).first) << path;
    EXPECT_FALSE(branding->assetBytes(ctx, id)) << path;
  }
  // The row stays while its file goes, which is a different message from an unknown id: it names
  // the path.
  fs::remove(pathOf(a.id));
  auto [found, text] = thrown([&] { branding->OpenAsset(ctx, a.id); }, ErrNotFound);
  EXPECT_TRUE(found);
  EXPECT_EQ(text, "not found: the file is missing from " + pathOf(a.id));
}

TEST_F(BrandingTest, DeletingAnAssetTakesItOffEverythingThatNamedIt) {
  auto logo = upload("logo", "l.png", picture(10, 10));
  auto other = upload("logo", "m.png", picture(10, 10));
  auto font = upload("font", "f.ttf", "true font bytes");
  // The logo and the favicon are different files, so that deleting one can be seen to leave the
  // other's setting alone.
  branding->SaveIdentity(ctx, {.logoAssetId = logo.id, .interfaceFontId = font.id, .interfaceFont = "uploaded",
                               .faviconAssetId = other.id});
  auto l = defaultLetterhead();
  l.logoAssetId = logo.id;
  l.headingFontId = font.id;
  l.bodyFontId = font.id;
  save(l);
  // Read before the deletion, since the row that holds the path goes with it.
  const auto path = pathOf(logo.id);

  branding->DeleteAsset(ctx, logo.id);
  EXPECT_EQ(setting("brand.logo_asset_id"), "");
  EXPECT_EQ(setting("brand.favicon_asset_id"), std::to_string(other.id)) << "only where it held that id";
  auto after = defaultLetterhead();
  EXPECT_FALSE(after.logoAssetId);
  EXPECT_EQ(after.headingFontId, font.id);
  EXPECT_FALSE(fs::exists(path));

  // One font fills both places on the letterhead, and one deletion must clear both.
  branding->DeleteAsset(ctx, font.id);
  after = defaultLetterhead();
  EXPECT_FALSE(after.headingFontId);
  EXPECT_FALSE(after.bodyFontId);
  // The chosen word outlives the font, so "uploaded" in this setting does not prove that a font is
  // still there.
  EXPECT_EQ(setting("brand.interface_font"), "uploaded");
  EXPECT_TRUE(thrown([&] { branding->DeleteAsset(ctx, font.id); }, ErrNotFound).first);
}

TEST_F(BrandingTest, TheFontsStyleSheetDeclaresEachFont) {
  // With no fonts the sheet is still valid CSS: the opening comment alone.
  EXPECT_EQ(branding->FontCSS(ctx), "/* Fonts uploaded to this clinic. Served locally; nothing is fetched. */\n");
  auto ttf = upload("font", "Noto.ttf", "true");
  upload("logo", "l.png", picture(4, 4));
  auto woff2 = upload("font", "x.woff2", "wOF2");
  // Doubled braces are fmt's way of writing a single one. The logo uploaded between the two fonts
  // must not appear.
  EXPECT_EQ(branding->FontCSS(ctx),
            fmt::format("/* Fonts uploaded to this clinic. Served locally; nothing is fetched. */\n"
                        "@font-face{{font-family:'Sorvanface{0}';src:url('/api/branding/asset/{0}') format('truetype');"
                        "font-display:swap;}}\n"
                        "@font-face{{font-family:'Sorvanface{1}';src:url('/api/branding/asset/{1}') format('woff2');"
                        "font-display:swap;}}\n",
                        ttf.id, woff2.id));
  auto listed = branding->assets(ctx);
  ASSERT_EQ(listed.size(), 3u);
  // The list goes by kind before age: the logo was uploaded second but comes last.
  EXPECT_EQ(listed[0].kind, "font");
  EXPECT_EQ(listed[2].kind, "logo");
  EXPECT_TRUE(listed[2].family.empty()) << "only fonts have a family in the list";
}

TEST_F(BrandingTest, SetLogoPutsItOnTheClinicAndTheDefaultLetterhead) {
  auto logo = upload("logo", "l.png", picture(10, 10));
  branding->SetLogo(ctx, logo.id);
  EXPECT_EQ(setting("brand.logo_asset_id"), std::to_string(logo.id));
  EXPECT_EQ(defaultLetterhead().logoAssetId, logo.id);
}

TEST_F(BrandingTest, UsesMoveBetweenLetterheads) {
  const std::vector<std::string> all(std::begin(letterheadUses), std::end(letterheadUses));
  // Before any use is given away, the default letterhead holds all of them.
  EXPECT_EQ(defaultLetterhead().usedOn, all);

  // A use that is not known is dropped without refusing the save, and "a4" in lower case is not a
  // known paper, so it becomes A5.
  auto b = save({.name = "B", .paper = "a4", .usedOn = {"bills", "nonsense"}});
  // A name of spaces alone becomes "Letterhead".
  auto c = save({.name = "   ", .usedOn = {"reports"}});
  EXPECT_EQ(named("B").paper, "A5");
  EXPECT_EQ(named("Letterhead").id, c);
  EXPECT_EQ(named("B").usedOn, std::vector<std::string>{"bills"});
  // Each use is kept in a setting of its own holding the letterhead's id, so a use can have only
  // one holder, and giving it to B takes it from the default.
  EXPECT_EQ(setting("letterhead.bills"), std::to_string(b));
  auto d = defaultLetterhead().usedOn;
  EXPECT_EQ(std::count(d.begin(), d.end(), "bills"), 0);

  // An id of 0 asks for none in particular, so the setting for the use decides. An id that does
  // not exist, 4242 below, falls back the same way.
  EXPECT_EQ(paperFor(ctx, *db, 0, "bills").letterhead.id, b);
  EXPECT_EQ(paperFor(ctx, *db, c, "bills").letterhead.id, c) << "the id asked for wins";
  EXPECT_EQ(paperFor(ctx, *db, 4242, "bills").letterhead.id, b);
  // A use without a setting is served by the default letterhead.
  EXPECT_EQ(paperFor(ctx, *db, 0, "menus").letterhead.name, "Default");

  // B again without bills hands them back; C's reports stay with C.
  save({.id = b, .name = "B", .usedOn = {}});
  EXPECT_EQ(setting("letterhead.bills"), "");
  EXPECT_EQ(paperFor(ctx, *db, 0, "bills").letterhead.name, "Default");
  EXPECT_EQ(paperFor(ctx, *db, 0, "reports").letterhead.id, c);

  // Marking B default clears the old default; the uses nobody holds follow B.
  save({.id = b, .name = "B", .isDefault = true});
  EXPECT_EQ(count("SELECT COUNT(*) FROM letterheads WHERE is_default = 1"), 1);
  EXPECT_EQ(defaultLetterhead().id, b);
  EXPECT_EQ(paperFor(ctx, *db, 0, "bills").letterhead.id, b);

  // A setting naming no letterhead serves on the first.
  store::putSetting(ctx, *db, "letterhead.reports", "999");
  // The first is B by now, because it has become the default.
  EXPECT_EQ(paperFor(ctx, *db, 0, "reports").letterhead.id, b);
}

TEST_F(BrandingTest, ALetterheadSaveChecksWhatItNames) {
  auto before = count("SELECT COUNT(*) FROM letterheads");
  EXPECT_EQ(refusal([&] { save({.name = "B", .marginTopMm = -1}); }), "a letterhead's top margin cannot be negative");
  EXPECT_EQ(refusal([&] { save({.name = "B", .logoAssetId = 77}); }), "that logo or font is no longer among the clinic's files");
  // This one also asks to be the default, so a refusal must leave the old default marked; the
  // count of one below checks that.
  EXPECT_EQ(refusal([&] { save({.name = "B", .isDefault = true, .bodyFontId = 78}); }),
            "that logo or font is no longer among the clinic's files");
  EXPECT_EQ(count("SELECT COUNT(*) FROM letterheads"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM letterheads WHERE is_default = 1"), 1) << "nothing of a refused save remains";
  // Saving under an id that does not exist is an error and does not create the letterhead. The use
  // it asked for must stay unassigned, so its setting was never written.
  EXPECT_TRUE(thrown([&] { save({.id = 4242, .name = "Gone", .usedOn = {"bills"}}); }, ErrNotFound).first);
  EXPECT_EQ(setting("letterhead.bills"), "<none>");
}

TEST_F(BrandingTest, NoLetterheadAtAllIsNotFound) {
  // The rows remain but are inactive, and an inactive letterhead cannot serve even as the last
  // resort.
  db->Exec(ctx, "UPDATE letterheads SET active = 0");
  auto [found, text] = thrown([&] { branding->pdfPaper(ctx, 0, "bills"); }, ErrNotFound);
  EXPECT_TRUE(found);
  EXPECT_EQ(text, "not found: no letterhead is set up");
}

TEST_F(BrandingTest, ThePageSetUpForPDFs) {
  auto png = upload("logo", "clinic.png", picture(10, 10));
  auto svg = upload("logo", "mark.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  auto ttf = upload("font", "body.ttf", "truetype bytes");
  auto otf = upload("font", "head.otf", "OTTO opentype bytes");
  // Set directly rather than with SetLogo, which would put the logo on the default letterhead too
  // and hide the fallback being tested.
  store::putSetting(ctx, *db, "brand.logo_asset_id", std::to_string(png.id));
  store::putSetting(ctx, *db, "brand.accent", "maroon");
  db->Exec(ctx, "UPDATE settings SET value = 'Kept by Asha' WHERE key = 'branding.credit_line'");

  auto p = branding->pdfPaper(ctx, 0, "bills");
  EXPECT_EQ(p.LogoType, "PNG") << "the clinic's logo on a letterhead without one";
  EXPECT_EQ(p.Logo, slurp(pathOf(png.id)));
  EXPECT_EQ(p.Accent, pdf::accentColour("maroon"));
  EXPECT_EQ(p.CreditLine, "Kept by Asha");

  auto l = defaultLetterhead();
  // The letterhead's own logo wins even though an SVG cannot go into the PDF: the logo comes out
  // empty and the clinic's PNG does not step in.
  l.logoAssetId = svg.id;
  l.bodyFontId = ttf.id;
  l.headingFontId = otf.id;
  l.showCreditLine = false;
  save(l);
  p = branding->pdfPaper(ctx, 0, "bills");
  EXPECT_TRUE(p.Logo.empty());
  EXPECT_TRUE(p.LogoType.empty());
  EXPECT_EQ(p.BodyFont, "truetype bytes");
  EXPECT_TRUE(p.HeadingFont.empty()) << "OpenType is not embedded";
  EXPECT_TRUE(p.CreditLine.empty());
  // Hiding the credit line affects only the PDF set-up; paperFor still returns the text, so its
  // callers must look at showCreditLine themselves.
  EXPECT_EQ(branding->paperFor(ctx, 0, "bills").creditLine, "Kept by Asha");
}

}  // namespace
}  // namespace sv::service
