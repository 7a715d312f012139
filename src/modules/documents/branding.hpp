#pragma once
// The clinic's identity (name, accent, logo, fonts as the web client and the installable app show
// them), the files it uploads for it (logos, fonts, doctors' signatures: rows of brand_assets, the
// bytes in the data folder's branding folder) and its letterheads, the page set-up documents are
// drawn on. Documents the web client lays out receive the chosen `Letterhead` and the credit line
// (`paperFor`); documents the server draws as PDF receive a `pdf::Paper` (`pdfPaper`). A document
// showing a doctor's signature finds it with `signatureOf`.

#include <cstdint>
#include <cstdio>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "images/images.hpp"
#include "pdf/sheet.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class Tx;
}  // namespace store
}  // namespace sv

namespace sv::service {

// The document uses a letterhead can be chosen for, in the order `usedOn` lists them.
inline constexpr std::string_view letterheadUses[] = {"prescriptions", "reports",      "stay_forms", "discharge",
                                                      "certificates",  "bills",        "receipts"};

// Printed at the foot of letterhead documents that show it, unless the clinic's setting says otherwise.
inline constexpr std::string_view defaultCreditLine = "Powered by Sorvantile · Halvorin";

struct Letterhead {
  std::int64_t id = 0;
  std::string name;
  bool isDefault = false;
  std::string clinicName;
  std::string subtitle;
  std::string registrationNo;
  std::string footerText;
  std::string paper = "A5";
  std::int64_t marginTopMm = 12;
  bool preprinted = false;
  bool showDoctorBlock = true;
  bool showSignature = true;
  bool showCreditLine = true;
  Optional<std::int64_t> logoAssetId;
  Optional<std::int64_t> headingFontId;
  Optional<std::int64_t> bodyFontId;
  std::vector<std::string> usedOn;
};
BOOST_DESCRIBE_STRUCT(Letterhead, (),
                      (id, name, isDefault, clinicName, subtitle, registrationNo, footerText, paper, marginTopMm,
                       preprinted, showDoctorBlock, showSignature, showCreditLine, logoAssetId, headingFontId,
                       bodyFontId, usedOn))

// The letterhead a document is drawn on, with the credit line (whatever the letterhead's
// `showCreditLine` says: a document the web client lays out applies that flag itself).
struct PaperChoice {
  Letterhead letterhead;
  std::string creditLine;
};

// The clinic's identity as the web client sends and receives it. The credit line is read only.
struct Identity {
  std::string hospitalName;
  std::string shortName;
  std::string tagline;
  std::string accent;
  Optional<std::int64_t> logoAssetId;
  Optional<std::int64_t> interfaceFontId;
  std::string interfaceFont;
  std::string creditLine;
  Optional<std::int64_t> faviconAssetId;
};
BOOST_DESCRIBE_STRUCT(Identity, (),
                      (hospitalName, shortName, tagline, accent, logoAssetId, interfaceFontId, interfaceFont,
                       creditLine, faviconAssetId))

// One uploaded file. `family` is the style-sheet family a font is declared under.
struct Asset {
  std::int64_t id = 0;
  std::string kind;  // "logo", "font" or "signature"
  std::string name;  // as uploaded
  std::string mime;
  std::int64_t sizeBytes = 0;
  Optional<std::int64_t> staffId;
  Omit<std::string> family;
};
BOOST_DESCRIBE_STRUCT(Asset, (), (id, kind, name, mime, sizeBytes, staffId, family))

struct Settings {
  Identity identity;
  std::vector<Asset> assets;
  std::vector<Letterhead> letterheads;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (identity, assets, letterheads))

inline const ErrorKind ErrFileKind{"that kind of file cannot be used here"};
inline const ErrorKind ErrFileTooLarge{"that file is too large"};

// The most an uploaded branding file may hold.
inline constexpr std::size_t AssetLimit = 8u << 20;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// An uploaded file, open for reading, with its stored media type and its kind.
struct OpenedAsset {
  File file;
  std::string mime;
  std::string kind;
};

// An uploaded file read whole.
struct AssetBytes {
  std::string bytes;
  std::string mime;
};

// A logo as the PDF writer takes it: the bytes and "PNG" or "JPG".
struct PDFLogo {
  std::string bytes;
  std::string type;
};

// A visit's prescription as the web client lays it out, and the source of its saved PDF.
struct PrescriptionDoc {
  Letterhead letterhead;
  std::string creditLine;
  // The consultation's doctor, else the visit's: id, name, role, qualifications, registration,
  // active and practises as stored.
  Staff doctor;
  Optional<std::int64_t> signatureAssetId;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string ageSex;
  Omit<std::string> token;
  std::string date;  // the day it is printed, "05 Mar 2024"
  std::string diagnosis;
  std::string icdCode;
  std::string advice;
  Omit<std::string> language;
  Omit<std::string> reviewOn;  // YYYY-MM-DD
  Omit<std::string> vitals;    // "BP 120/80 · Pulse 72 · Temp 98.6°F" from the latest set
  std::vector<PrescriptionLine> prescription;
  std::vector<std::string> investigationsHere;
  std::vector<std::string> advisedOutside;
};
BOOST_DESCRIBE_STRUCT(PrescriptionDoc, (),
                      (letterhead, creditLine, doctor, signatureAssetId, patientId, patientName, patientCode, ageSex,
                       token, date, diagnosis, icdCode, advice, language, reviewOn, vitals, prescription,
                       investigationsHere, advisedOutside))

class Branding {
 public:
  // `dir`: the folder the uploaded files are stored in.
  Branding(store::DB& db, std::string dir);
  Branding(store::DB& db, std::string dir, const Clock& clock) : db_(&db), dir_(std::move(dir)), clock_(&clock) {}

  // Where what the service passes over is logged (else the process's default logger).
  Branding& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }

  // The identity, the uploaded files and the letterheads.
  Settings Get(const Ctx& ctx) const;
  void SaveIdentity(const Ctx& ctx, const Identity& identity) const;

  // Stores an uploaded logo (scaled down to 512 px on its longer side where needed), font or
  // signature. ErrFileKind for another kind or a type that does not suit the kind; ErrFileTooLarge
  // past AssetLimit (at most AssetLimit + 1 bytes of the stream are read).
  Asset UploadAsset(const Ctx& ctx, std::string_view kind, std::string_view name, std::optional<std::int64_t> staffId,
                    std::istream& body) const;
  // Stores a logo sent to the first-run set-up in place of the one sent before (which goes), so
  // that the set-up keeps one logo however often it is sent.
  Asset UploadSetupLogo(const Ctx& ctx, std::string_view name, std::istream& body) const;
  // ErrNotFound for an unknown id and for a file that is gone or lies outside the folder.
  OpenedAsset OpenAsset(const Ctx& ctx, std::int64_t id) const;
  // Removes the asset and takes it off every setting and letterhead naming it; the file goes once
  // that is committed. ErrNotFound for an unknown id.
  void DeleteAsset(const Ctx& ctx, std::int64_t id) const;
  // One @font-face rule per uploaded font, after a comment line.
  std::string FontCSS(const Ctx& ctx) const;
  // Makes the asset the clinic's logo and the default letterhead's.
  void SetLogo(const Ctx& ctx, std::int64_t id) const;
  // Fonts, then logos, then signatures, each by id.
  std::vector<Asset> assets(const Ctx& ctx) const;

  // Keeps a letterhead (id 0 or less: a new one) and the uses it serves; its id.
  std::int64_t SaveLetterhead(const Ctx& ctx, Letterhead l) const;

  PaperChoice paperFor(const Ctx& ctx, std::int64_t letterheadId, std::string_view use) const;
  // The page set-up of the letterhead `paperFor` picks. The size is left to the caller (empty
  // draws A4); the credit line only when the letterhead shows it.
  pdf::Paper pdfPaper(const Ctx& ctx, std::int64_t letterheadId, std::string_view use) const;
  // The logo a PDF on the letterhead draws: its own, else the clinic's; none when that is not a PNG
  // or JPEG, or cannot be read.
  std::optional<PDFLogo> pdfLogo(const Ctx& ctx, const Letterhead& l) const;
  // The id of the staff member's newest signature image, or none.
  std::optional<std::int64_t> signatureOf(const Ctx& ctx, std::int64_t staffId) const;
  // An uploaded file's bytes and type; none when no id is given or it cannot be read.
  std::optional<AssetBytes> assetBytes(const Ctx& ctx, std::optional<std::int64_t> id) const;

  // The visit's prescription on the letterhead asked for (0: the one for prescriptions), dated
  // today. ErrNotFound for an unknown visit or when no letterhead is set up.
  PrescriptionDoc Prescription(const Ctx& ctx, std::int64_t visitId, std::int64_t letterheadId) const;

 private:
  void saveUses(const Ctx& ctx, store::Tx& tx, std::int64_t id, const Letterhead& l) const;
  std::optional<PDFLogo> logoOf(const Ctx& ctx, const Letterhead& l, const std::map<std::string, std::string>& values) const;

  store::DB* db_;
  std::string dir_;
  const Clock* clock_;
  Logger log_;
};

// Every setting of the clinic, by key.
std::map<std::string, std::string> settingValues(const Ctx& ctx, store::DB& db);
// A stored asset id: the trimmed text as a base-10 number; none when it does not read or is below 1.
std::optional<std::int64_t> optionalID(std::string_view text);
// The id in decimal; empty for none or 0.
std::string idString(std::optional<std::int64_t> id);
// The stream's bytes, but at most limit + 1 of them.
std::string readCapped(std::istream& in, std::size_t limit);

// The active letterheads, the default first, then by name, each with the uses it serves: a use
// goes to the letterhead its setting names, else to the first of the list.
std::vector<Letterhead> letterheads(const Ctx& ctx, store::DB& db);
// The letterhead asked for by id, else the one serving the use, else the first; with the credit
// line. ErrNotFound ("no letterhead is set up") when the clinic has none.
PaperChoice paperFor(const Ctx& ctx, store::DB& db, std::int64_t letterheadId, std::string_view use);

// Pixels row by row, four 8-bit channels each (r, g, b, a), and the bilinear sampling logos are
// scaled with.
using images::bilinear;
using images::Image;
using images::RGBA;

struct Scaled {
  std::string bytes;
  std::string mime;
};
// A logo no larger than 512 px on its longer side: a larger PNG or JPEG is scaled down while it is
// read (a JPEG stays JPEG at quality 90, a PNG stays PNG). An SVG, a body that is neither and one
// that does not decode come back unchanged; one whose header declares more than 40 megapixels or
// 20,000 px a side is refused with a sentence, before anything is decoded.
Scaled scaleLogo(const Ctx& ctx, std::string bytes, std::string mime);

}  // namespace sv::service
