#pragma once
// The clinic's letterheads and the page set-up documents are drawn on. Documents the web client
// lays out receive the chosen `Letterhead` and the credit line (`paperFor`); documents the server
// draws as PDF receive a `pdf::Paper` (`pdfPaper`). A document showing a doctor's signature finds
// it with `signatureOf`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "pdf/sheet.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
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

// Where letterheads come from. `paperFor` picks the one asked for by id, else the one given the
// use, else the default; ErrNotFound ("no letterhead is set up") when the clinic has none.
class Letterheads {
 public:
  virtual ~Letterheads() = default;
  virtual PaperChoice paperFor(const Ctx& ctx, std::int64_t letterheadId, std::string_view use) const = 0;
};

// Until the clinic keeps letterheads of its own, every document is drawn on the "Default" one a new
// clinic gets, made from the clinic's row, serving every use.
class ClinicLetterhead final : public Letterheads {
 public:
  explicit ClinicLetterhead(store::DB& db) : db_(&db) {}
  PaperChoice paperFor(const Ctx& ctx, std::int64_t letterheadId, std::string_view use) const override;

 private:
  store::DB* db_;
};

// An uploaded file of the clinic (logo, font, signature) read whole.
struct AssetBytes {
  std::string bytes;
  std::string mime;
};

// A visit's prescription as the web client lays it out, and the source of its saved PDF.
struct PrescriptionDoc {
  Letterhead letterhead;
  std::string creditLine;
  Staff doctor;  // the consultation's doctor, else the visit's: id, name, qualifications, registration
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
  Branding(store::DB& db, const Letterheads& letterheads);
  Branding(store::DB& db, const Letterheads& letterheads, const Clock& clock)
      : db_(&db), letterheads_(&letterheads), clock_(&clock) {}

  PaperChoice paperFor(const Ctx& ctx, std::int64_t letterheadId, std::string_view use) const {
    return letterheads_->paperFor(ctx, letterheadId, use);
  }
  // The page set-up of the letterhead `paperFor` picks. The size is left to the caller (empty
  // draws A4); the credit line only when the letterhead shows it.
  pdf::Paper pdfPaper(const Ctx& ctx, std::int64_t letterheadId, std::string_view use) const;
  // The id of the staff member's newest signature image, or none.
  std::optional<std::int64_t> signatureOf(const Ctx& ctx, std::int64_t staffId) const;
  // An uploaded file's bytes and type; none when no id is given or it cannot be read.
  std::optional<AssetBytes> assetBytes(const Ctx& ctx, std::optional<std::int64_t> id) const;

  // The visit's prescription on the letterhead asked for (0: the one for prescriptions), dated
  // today. ErrNotFound for an unknown visit or when no letterhead is set up.
  PrescriptionDoc Prescription(const Ctx& ctx, std::int64_t visitId, std::int64_t letterheadId) const;

 private:
  store::DB* db_;
  const Letterheads* letterheads_;
  const Clock* clock_;
};

// "34 F": the age in years and the first letter of the sex in capitals, either may be absent.
std::string ageSex(std::optional<std::int64_t> age, std::string_view sex);

}  // namespace sv::service
