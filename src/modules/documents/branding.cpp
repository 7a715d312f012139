/*
 * Keeps the clinic's look: its identity settings, its uploaded logos, fonts and signatures, and
 * the letterheads documents print on. Settings are plain text by key, with asset ids stored as
 * digits and turned back by optionalID. An asset is a file in the branding folder plus a row
 * naming it, so uploads write the file first and deletions remove it last. For printing, paperFor
 * picks a letterhead and pdfPaper gathers its texts, logo and fonts, leaving out files that cannot
 * be read.
 */
#include "modules/documents/branding.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "modules/documents/document_rows.hpp"
#include "modules/documents/queries.hpp"
#include "modules/documents/uploads.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace fs = std::filesystem;

namespace {


// These stand in twice: when a stored value is blank on reading, and when a blank or unknown one
// is saved.
constexpr std::string_view DefaultAccent = "teal";
constexpr std::string_view DefaultInterfaceFont = "mono";

// By the lower-cased extension of the uploaded name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> assetMimeTypes{{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
}};

// The logo the first-run set-up was sent last.
constexpr std::string_view SetupLogoKey = "setup.logo_asset_id";

// The settings that name an asset, cleared when it goes.
constexpr std::array<std::string_view, 3> assetSettings{"brand.logo_asset_id", "brand.favicon_asset_id",
                                                        "brand.interface_font_id"};

// Built from the row's id, so two fonts uploaded under the same file name still get different
// families.
std::string family(std::int64_t id) { return fmt::format("Sorvanface{}", id); }

// Returns a reference: to the map's own text, so the map must outlive it, or to a static empty
// string when the key is absent.
const std::string& valueOf(const std::map<std::string, std::string>& values, const std::string& key) {
  static const std::string none;
  auto it = values.find(key);
  return it == values.end() ? none : it->second;
}

// The stored text, or the default when it is blank.
std::string orDefault(const std::map<std::string, std::string>& values, const std::string& key, std::string_view def) {
  const auto& v = valueOf(values, key);
  return trimSpace(v).empty() ? std::string(def) : v;
}

// Expects the extension in lower case with its dot. Empty for an unlisted one, which UploadAsset
// refuses.
std::string_view mimeFor(std::string_view ext) {
  for (auto [e, m] : assetMimeTypes)
    if (e == ext) return m;
  return {};
}

// The format word CSS uses in a font's src, which is not the MIME subtype: "font/ttf" is
// "truetype".
std::string_view fontFormat(std::string_view mime) {
  if (mime == "font/ttf") return "truetype";
  if (mime == "font/otf") return "opentype";
  if (mime == "font/woff") return "woff";
  if (mime == "font/woff2") return "woff2";
  return {};
}

Error fileKind(std::string_view detail) {
  return Error(ErrFileKind, fmt::format("{}: {}", ErrFileKind.text, detail)).asRefusal(400);
}

bool holds(const std::vector<std::string>& uses, std::string_view use) {
  return std::find(uses.begin(), uses.end(), use) != uses.end();
}

}  // namespace

Branding::Branding(store::DB& db, std::string dir) : Branding(db, std::move(dir), systemClock) {}

// ---- settings and the clinic's identity ----

std::map<std::string, std::string> settingValues(const Ctx& ctx, store::DB& db) {
  // Read in one go, so callers can look up many keys without a query for each.
  std::map<std::string, std::string> out;
  for (auto& s : db.All(ctx, q::branding_setting_values)) out[std::move(s.key)] = std::move(s.value);
  return out;
}

// Ids start at 1 and the whole text must be the number: " 42 " gives 42, while "", "0", "-3",
// "12x" and a number too large for 64 bits give nothing.
std::optional<std::int64_t> optionalID(std::string_view text) {
  text = trimSpace(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

// The way back from optionalID: no id, or 0, is stored as empty text, which reads as none again.
std::string idString(std::optional<std::int64_t> id) { return id && *id != 0 ? std::to_string(*id) : std::string(); }

// Reads at most one byte more than the limit, so the caller can tell a full file from one too
// large. With a limit of 10, a result of 11 bytes means too large; nothing is thrown for it here.
std::string readCapped(std::istream& in, std::size_t limit) {
  std::string out;
  char buf[64 << 10];
  while (out.size() <= limit && in) {
    const auto want = std::min(sizeof buf, limit + 1 - out.size());
    in.read(buf, static_cast<std::streamsize>(want));
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw Error("the upload stopped before its end");
  return out;
}

// The identity comes from one reading of the settings. Names and tagline may be blank, while
// accent, font and credit line fall back to their defaults.
Settings Branding::Get(const Ctx& ctx) const {
  const auto values = settingValues(ctx, *db_);
  Settings s;
  auto& id = s.identity;
  id.hospitalName = valueOf(values, "brand.hospital_name");
  id.shortName = valueOf(values, "brand.short_name");
  id.tagline = valueOf(values, "brand.tagline");
  id.accent = orDefault(values, "brand.accent", DefaultAccent);
  id.interfaceFont = orDefault(values, "brand.interface_font", DefaultInterfaceFont);
  id.creditLine = orDefault(values, "branding.credit_line", defaultCreditLine);
  id.logoAssetId = optionalID(valueOf(values, "brand.logo_asset_id"));
  id.faviconAssetId = optionalID(valueOf(values, "brand.favicon_asset_id"));
  id.interfaceFontId = optionalID(valueOf(values, "brand.interface_font_id"));
  if (id.hospitalName.empty()) {
    // Without its own name the clinic is called by its row's; a clinic that cannot be read then
    // shows none, which the screens word themselves.
    id.hospitalName = orNone(ctx, log_, "reading the clinic's name", {AnyFault}, [&] {
                        return store::ClinicName(ctx, *db_);
                      }).value_or("");
  }
  s.assets = assets(ctx);
  s.letterheads = letterheads(ctx, *db_);
  return s;
}

void Branding::SaveIdentity(const Ctx& ctx, const Identity& in) const {
  const std::string name(trimSpace(in.hospitalName));
  // "uploaded" counts only together with a font id; without one, or with an unknown word, the
  // default font is saved, so the setting never asks for an upload that was not named.
  std::string font(DefaultInterfaceFont);
  if (in.interfaceFont == "noto" || in.interfaceFont == "system") font = in.interfaceFont;
  else if (in.interfaceFont == "uploaded" && in.interfaceFontId) font = "uploaded";
  const std::pair<std::string_view, std::string> values[] = {
      {"brand.hospital_name", name},
      {"brand.short_name", std::string(trimSpace(in.shortName))},
      {"brand.tagline", std::string(trimSpace(in.tagline))},
      {"brand.accent", trimSpace(in.accent).empty() ? std::string(DefaultAccent) : in.accent},
      {"brand.logo_asset_id", idString(in.logoAssetId)},
      {"brand.favicon_asset_id", idString(in.faviconAssetId)},
      {"brand.interface_font_id", idString(in.interfaceFontId)},
      {"brand.interface_font", font},
  };
  db_->InTx(ctx, [&](store::Tx& tx) {
    // The settings are written through `on`, which carries this transaction, so an asset id that
    // fails the check or a failed write leaves none of them changed.
    store::On on(*db_, tx);
    // Only the clinic's own files: on the hosted database an id could name another clinic's.
    for (const auto& ref : {in.logoAssetId, in.faviconAssetId, in.interfaceFontId})
      if (ref && !tx.Value<bool>(ctx, q::branding_asset_exists, *ref))
        throw Error(ErrNotFound, fmt::format("{}: brand file {}", ErrNotFound.text, *ref));
    for (const auto& [key, value] : values) {
      try {
        store::putSetting(ctx, on, key, value);
      } catch (const Error& e) {
        throw wrapf(e, "saving {}", key);
      }
    }
    // The clinic's row follows the name. A blank name empties the setting but leaves the row
    // alone, and Get then falls back to that row.
    if (!name.empty()) on.Exec(ctx, q::branding_clinic_rename, name);
  });
}

// ---- uploaded files ----

std::vector<Asset> Branding::assets(const Ctx& ctx) const {
  std::vector<Asset> out;
  for (auto& r : db_->All(ctx, q::branding_assets)) {
    Asset a{.id = r.id,
            .kind = std::move(r.kind),
            .name = std::move(r.name),
            .mime = std::move(r.mime),
            .sizeBytes = r.sizeBytes,
            .staffId = r.staffId};
    if (a.kind == "font") a.family = family(a.id);
    out.push_back(std::move(a));
  }
  return out;
}

// What can be told from the name is checked before the body is read, and the content before
// anything is written. The file is then placed, and the row that names it comes last.
Asset Branding::UploadAsset(const Ctx& ctx, std::string_view kind, std::string_view name,
                            std::optional<std::int64_t> staffId, std::istream& body) const {
  if (kind != "logo" && kind != "font" && kind != "signature") throw refuse(ErrFileKind);
  auto ext = extensionOf(name);
  // The type is taken from the extension alone and decides whether the file is a font or an image.
  std::string mime(mimeFor(ext));
  if (mime.empty()) throw fileKind(ext);
  const bool fontType = mime.starts_with("font/");
  if (kind == "font" && !fontType) throw fileKind("a font must be .ttf, .otf, .woff or .woff2");
  if (kind != "font" && fontType) throw fileKind(fmt::format("a {} must be an image", kind));

  // The clinic's own staff only: on the hosted database the reference would also find another
  // clinic's person.
  if (staffId && !db_->Value<bool>(ctx, q::branding_staff_exists, *staffId))
    throw refuse("that staff member is not on the clinic's staff");

  std::error_code ec;
  // A folder already there is no error, so this can run before each upload.
  fs::create_directories(dir_, ec);
  if (ec) throw errorf("creating the branding directory: {}", ec.message());

  std::string bytes;
  try {
    bytes = readCapped(body, AssetLimit);
  } catch (const Error& e) {
    throw wrap(e, "reading the file");
  }
  // readCapped stops one byte past the limit, so this comparison is what catches a file that is
  // too large.
  if (bytes.size() > AssetLimit) throw refuse(ErrFileTooLarge, 413);
  // The name says what the file is taken for; its first bytes must agree.
  if (!holdsType(mime, bytes)) throw fileKind(fmt::format("the file does not hold what {} says", ext));

  if (kind == "logo") {
    auto scaled = scaleLogo(ctx, std::move(bytes), mime);
    bytes = std::move(scaled.bytes);
    mime = std::move(scaled.mime);
    // Scaling can change the format: a .jpg that comes back as PNG is stored under .png, so the
    // name agrees with the recorded type.
    if (mime == "image/png" && ext != ".png" && ext != ".svg") ext = ".png";
  } else if (auto header = images::readHeader(bytes)) {
    // A signature is kept as it came, and drawn later: too large a one is refused now.
    images::checkSize(*header);
  }

  // Named by the upload's nanosecond; one already taken (two uploads at once) takes the next.
  const auto stamp = clock_->now().time_since_epoch().count();
  const auto path = placeFile(
      dir_, bytes, [&](int n) { return fmt::format("{}-{}{}", kind, stamp + n - 1, ext); }, "saving the file");
  ::chmod(path.c_str(), 0644);

  // Type and size are those of the bytes as stored, after a logo was scaled.
  Asset a{.kind = std::string(kind), .name = std::string(name), .mime = mime,
          .sizeBytes = static_cast<std::int64_t>(bytes.size()), .staffId = staffId};
  try {
    a.id = db_->InsertID(ctx, q::branding_asset_insert, kind, name, path, mime, a.sizeBytes, staffId);
  } catch (const Error&) {
    // Nothing recorded: the file goes too.
    fs::remove(path, ec);
    throw;
  }
  a.family = family(a.id);
  return a;
}

// The set-up keeps one logo: the new one is stored first, then the setting moves to it, and only
// then is the earlier one deleted. A failure on the way leaves the earlier logo in place.
Asset Branding::UploadSetupLogo(const Ctx& ctx, std::string_view name, std::istream& body) const {
  auto a = UploadAsset(ctx, "logo", name, std::nullopt, body);
  std::optional<std::int64_t> previous;
  try {
    db_->InTx(ctx, [&](store::Tx& tx) {
      store::On on(*db_, tx);
      // The old id is read in the transaction that replaces it, and carried out for the deletion
      // below.
      previous = optionalID(store::getSetting(ctx, on, SetupLogoKey).value_or(""));
      store::putSetting(ctx, on, SetupLogoKey, std::to_string(a.id));
    });
  } catch (const Error&) {
    // Not recorded as the set-up's logo: it goes again rather than stay as one more.
    alsoTry(log_, "removing a set-up logo that was not recorded", [&] { DeleteAsset(ctx.detached(), a.id); });
    throw;
  }
  // An earlier logo that is already gone is fine, as the aim was to be rid of it.
  if (previous && *previous != a.id)
    orNone(ctx, log_, "removing the set-up's earlier logo", {ErrNotFound}, [&] { DeleteAsset(ctx, *previous); });
  return a;
}

// Hands over the open file with its type and kind; the caller owns it. No row, a path insideFolder
// rejects and a file that cannot be opened all end as ErrNotFound.
OpenedAsset Branding::OpenAsset(const Ctx& ctx, std::int64_t id) const {
  auto stored = db_->Maybe(ctx, q::branding_asset_file, id);
  if (!stored) throw Error(ErrNotFound);
  const auto missing = [&] {
    return Error(ErrNotFound, fmt::format("{}: the file is missing from {}", ErrNotFound.text, stored->path));
  };
  fs::path real;
  try {
    // The file is opened by the path insideFolder returns, not by the stored text.
    real = insideFolder(dir_, stored->path);
  } catch (const Error&) {
    throw missing();
  }
  File f(std::fopen(real.c_str(), "rb"));
  if (!f) throw missing();
  return {std::move(f), std::move(stored->mime), std::move(stored->kind)};
}

std::optional<AssetBytes> Branding::assetBytes(const Ctx& ctx, std::optional<std::int64_t> id) const {
  if (!id) return std::nullopt;
  // A document prints without a file it cannot read.
  auto opened = orNone(ctx, log_, "opening a branding file", {AnyFault}, [&] { return OpenAsset(ctx, *id); });
  if (!opened) return std::nullopt;
  OpenedAsset a = std::move(*opened);
  AssetBytes out{.mime = std::move(a.mime)};
  char buf[64 << 10];
  while (out.bytes.size() <= AssetLimit) {
    auto n = std::fread(buf, 1, sizeof buf, a.file.get());
    out.bytes.append(buf, n);
    // A short read means the end or an error; the ferror check below tells which, so half a file
    // is not passed on as whole.
    if (n < sizeof buf) break;
  }
  if (std::ferror(a.file.get())) return std::nullopt;
  return out;
}

// The row and the references to it go in one transaction. Removing a file cannot be rolled back,
// so the path is carried out and the file removed only afterwards.
void Branding::DeleteAsset(const Ctx& ctx, std::int64_t id) const {
  std::string path;
  const auto text = std::to_string(id);
  db_->InTx(ctx, [&](store::Tx& tx) {
    auto stored = tx.Maybe<std::string>(ctx, q::branding_asset_path, id);
    if (!stored) throw Error(ErrNotFound);
    path = std::move(*stored);
    tx.Exec(ctx, q::branding_asset_delete, id);
    // Settings hold ids as text, hence the id is passed in that form here.
    for (auto key : assetSettings) tx.Exec(ctx, q::branding_setting_forget_asset, key, text);
    tx.Exec(ctx, q::letterheads_forget_asset, id, id, id, id, id, id);
  });
  // Only once nothing names it any more; a file that cannot be removed is left behind.
  alsoTry(log_, "removing a deleted branding file", [&] {
    std::error_code ec;
    fs::remove(insideFolder(dir_, path), ec);
  });
}

// One rule for each uploaded font, with the family name assets gave it, so a screen that uses that
// name gets this file. Doubled braces are literal ones to fmt.
std::string Branding::FontCSS(const Ctx& ctx) const {
  std::string css = "/* Fonts uploaded to this clinic. Served locally; nothing is fetched. */\n";
  for (const auto& a : assets(ctx)) {
    if (a.kind != "font") continue;
    css += fmt::format("@font-face{{font-family:'{}';src:url('/api/branding/asset/{}') format('{}');font-display:swap;}}\n",
                       static_cast<const std::string&>(a.family), a.id, fontFormat(a.mime));
  }
  return css;
}

// The setting and the letterheads change in one transaction, so screens and paper do not end up
// with different logos after a failure.
void Branding::SetLogo(const Ctx& ctx, std::int64_t id) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    try {
      store::putSetting(ctx, on, "brand.logo_asset_id", std::to_string(id));
    } catch (const Error& e) {
      throw wrap(e, "saving the logo");
    }
    on.Exec(ctx, q::letterheads_default_logo, id);
  });
}

// Having no signature and failing to read it look the same to the caller: nothing.
std::optional<std::int64_t> Branding::signatureOf(const Ctx& ctx, std::int64_t staffId) const {
  // A document without the signature still prints.
  return orNone(ctx, log_, "reading a doctor's signature", {AnyFault},
                [&] { return db_->Maybe<std::int64_t>(ctx, q::branding_signature_of, staffId); })
      .value_or(std::nullopt);
}

// ---- letterheads ----

std::vector<Letterhead> letterheads(const Ctx& ctx, store::DB& db) {
  std::vector<Letterhead> list;
  for (auto& r : db.All(ctx, q::letterheads_active))
    list.push_back({.id = r.id,
                    .name = std::move(r.name),
                    .isDefault = r.isDefault,
                    .clinicName = std::move(r.clinicName),
                    .subtitle = std::move(r.subtitle),
                    .registrationNo = std::move(r.registrationNo),
                    .footerText = std::move(r.footerText),
                    .paper = std::move(r.paper),
                    .marginTopMm = r.marginTopMm,
                    .preprinted = r.preprinted,
                    .showDoctorBlock = r.showDoctorBlock,
                    .showSignature = r.showSignature,
                    .showCreditLine = r.showCreditLine,
                    .logoAssetId = r.logoAssetId,
                    .headingFontId = r.headingFontId,
                    .bodyFontId = r.bodyFontId});
  // An empty list has no front to give the uses to below.
  if (list.empty()) return list;
  const auto values = settingValues(ctx, db);
  // Each use goes to exactly one letterhead: the one its setting names, or the first of the list
  // when the setting is blank or names one that is not active. With "7" stored and no active
  // letterhead 7, the first serves.
  for (auto use : letterheadUses) {
    auto given = optionalID(valueOf(values, fmt::format("letterhead.{}", use)));
    auto serving = std::find_if(list.begin(), list.end(), [&](const Letterhead& l) { return given && l.id == *given; });
    (serving == list.end() ? list.front() : *serving).usedOn.emplace_back(use);
  }
  return list;
}

// Three choices in rising order, each overriding the one before: the first letterhead, the one
// serving this use, and the one asked for by id.
PaperChoice paperFor(const Ctx& ctx, store::DB& db, std::int64_t letterheadId, std::string_view use) {
  auto list = letterheads(ctx, db);
  if (list.empty()) throw Error(ErrNotFound, fmt::format("{}: no letterhead is set up", ErrNotFound.text));
  const Letterhead* chosen = &list.front();
  for (const auto& l : list)
    if (holds(l.usedOn, use)) chosen = &l;
  // Zero or less asks for none in particular, and an id no longer active is passed over, so the
  // document still prints on the letterhead of its use.
  for (const auto& l : list)
    if (letterheadId > 0 && l.id == letterheadId) chosen = &l;
  const auto values = settingValues(ctx, db);
  return {*chosen, orDefault(values, "branding.credit_line", defaultCreditLine)};
}

PaperChoice Branding::paperFor(const Ctx& ctx, std::int64_t letterheadId, std::string_view use) const {
  // The namespace is needed: inside the class the member's name hides the free function.
  return service::paperFor(ctx, *db_, letterheadId, use);
}

// Takes the settings from the caller, so pdfPaper reads them once for the logo and the accent.
std::optional<PDFLogo> Branding::logoOf(const Ctx& ctx, const Letterhead& l,
                                        const std::map<std::string, std::string>& values) const {
  // A letterhead without a logo of its own carries the clinic's.
  std::optional<std::int64_t> logo = l.logoAssetId;
  if (!logo) logo = optionalID(valueOf(values, "brand.logo_asset_id"));
  auto a = assetBytes(ctx, logo);
  if (!a) return std::nullopt;
  // Only PNG and JPEG reach the sheet; a logo of another type, such as WebP, is left off.
  if (a->mime == "image/png") return PDFLogo{std::move(a->bytes), "PNG"};
  if (a->mime == "image/jpeg") return PDFLogo{std::move(a->bytes), "JPG"};
  return std::nullopt;
}

std::optional<PDFLogo> Branding::pdfLogo(const Ctx& ctx, const Letterhead& l) const {
  return logoOf(ctx, l, settingValues(ctx, *db_));
}

// Turns the chosen letterhead into what the PDF writer needs. A logo or font that cannot be had
// leaves its field empty and does not stop the document.
pdf::Paper Branding::pdfPaper(const Ctx& ctx, std::int64_t letterheadId, std::string_view use) const {
  auto [l, credit] = paperFor(ctx, letterheadId, use);
  const auto values = settingValues(ctx, *db_);
  pdf::Paper p;
  p.ClinicName = l.clinicName;
  p.Subtitle = l.subtitle;
  p.Registration = l.registrationNo;
  p.Footer = l.footerText;
  p.TopMarginMM = static_cast<double>(l.marginTopMm);
  p.Preprinted = l.preprinted;
  p.Accent = pdf::accentColour(orDefault(values, "brand.accent", DefaultAccent));
  // The credit line is left unset when the letterhead does not show it.
  if (l.showCreditLine) p.CreditLine = credit;
  if (auto logo = logoOf(ctx, l, values)) {
    p.Logo = std::move(logo->bytes);
    p.LogoType = std::move(logo->type);
  }
  // Only TrueType is embedded; the sheet draws other fonts in its own family.
  auto trueType = [&](const std::optional<std::int64_t>& id) {
    auto a = assetBytes(ctx, id);
    return a && a->mime == "font/ttf" ? std::move(a->bytes) : std::string();
  };
  p.HeadingFont = trueType(l.headingFontId);
  p.BodyFont = trueType(l.bodyFontId);
  return p;
}

// Adds a letterhead when its id is 0 or less, otherwise changes that one, and returns the id
// either way. A blank name and an unknown paper size are replaced by defaults; a negative margin
// is refused.
std::int64_t Branding::SaveLetterhead(const Ctx& ctx, Letterhead l) const {
  if (trimSpace(l.name).empty()) l.name = "Letterhead";
  if (l.paper != "A4" && l.paper != "A5") l.paper = "A5";
  if (l.marginTopMm < 0) throw refuse("a letterhead's top margin cannot be negative");
  std::int64_t id = l.id;
  db_->InTx(ctx, [&](store::Tx& tx) {
    // The clinic's own files only: on the hosted database a reference would also find another
    // clinic's file.
    for (const auto* ref : {&l.logoAssetId, &l.headingFontId, &l.bodyFontId}) {
      if (*ref && !tx.Value<bool>(ctx, q::branding_asset_exists, **ref))
        throw refuse("that logo or font is no longer among the clinic's files");
    }
    // This statement takes no id, so it has to run before the row is written; afterwards it would
    // take the flag from this letterhead too.
    if (l.isDefault) tx.Exec(ctx, q::letterheads_clear_default);
    const std::optional<std::int64_t> logo = l.logoAssetId, heading = l.headingFontId, body = l.bodyFontId;
    if (id <= 0) {
      // The new id replaces the 0 the caller sent, because saveUses and the return value need it.
      id = tx.InsertID(ctx, q::letterhead_insert, l.name, l.isDefault, l.clinicName, l.subtitle, l.registrationNo,
                       l.footerText, l.paper, l.marginTopMm, l.preprinted, l.showDoctorBlock, l.showSignature,
                       l.showCreditLine, logo, heading, body);
    } else {
      auto changed = tx.Exec(ctx, q::letterhead_update, l.name, l.isDefault, l.clinicName, l.subtitle, l.registrationNo,
                             l.footerText, l.paper, l.marginTopMm, l.preprinted, l.showDoctorBlock, l.showSignature,
                             l.showCreditLine, logo, heading, body, id);
      // Saving a letterhead that is not there must not read as saved.
      if (changed.rowsAffected == 0) throw Error(ErrNotFound);
    }
    // Same transaction, so a letterhead is not saved without the uses chosen for it.
    saveUses(ctx, tx, id, l);
  });
  return id;
}

// Goes through each known use: a chosen one is pointed at this letterhead, taking it from
// whichever held it, and one not chosen is handed back.
void Branding::saveUses(const Ctx& ctx, store::Tx& tx, std::int64_t id, const Letterhead& l) const {
  // The default serves every use no other letterhead holds.
  if (l.isDefault) return;
  const auto text = std::to_string(id);
  store::On on(*db_, tx);
  for (auto use : letterheadUses) {
    const auto key = fmt::format("letterhead.{}", use);
    if (holds(l.usedOn, use)) {
      try {
        store::putSetting(ctx, on, key, text);
      } catch (const Error& e) {
        throw wrapf(e, "choosing the letterhead for {}", use);
      }
      continue;
    }
    // The id goes along with the key because a use not chosen here may belong to another
    // letterhead, whose claim has to stay.
    tx.Exec(ctx, q::letterhead_use_hand_back, key, text);
  }
}

}  // namespace sv::service
