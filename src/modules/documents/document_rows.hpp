/*
 * Carries query results as flat structs from the store to the code that builds documents. Each
 * struct is followed by a Boost.Describe list of its members, which lets generic code walk them by
 * name; a field added to the struct but left out of the list stays invisible to such code.
 * Optional members keep a database null apart from an empty string or 0 and leave the default to
 * the reader: the prescription turns a missing diagnosis into "" and a missing doctor id into 0.
 */
#pragma once
// The rows the documents' statements read (queries.sql) before they become the records the
// screens get: stored lists still as text, optional columns not yet defaulted.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace sv::service {

struct BrandingSetting {
  std::string key;
  // Text whatever the setting means, so a reader that needs a number, such as an asset id, has to
  // parse it.
  std::string value;
};
BOOST_DESCRIBE_STRUCT(BrandingSetting, (), (key, value))

struct BrandingAssetRow {
  std::int64_t id = 0;
  std::string kind;
  std::string name;
  std::string mime;
  std::int64_t sizeBytes = 0;
  // Null for a file that belongs to no staff member, as with a logo uploaded during set-up.
  std::optional<std::int64_t> staffId;
};
BOOST_DESCRIBE_STRUCT(BrandingAssetRow, (), (id, kind, name, mime, sizeBytes, staffId))

struct BrandingAssetFile {
  std::string path;
  std::string mime;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(BrandingAssetFile, (), (path, mime, kind))

struct LetterheadRow {
  std::int64_t id = 0;
  std::string name;
  bool isDefault = false;
  std::string clinicName;
  std::string subtitle;
  std::string registrationNo;
  std::string footerText;
  std::string paper;
  std::int64_t marginTopMm = 0;
  bool preprinted = false;
  bool showDoctorBlock = false;
  bool showSignature = false;
  bool showCreditLine = false;
  // Null in this and the two font ids means that the letterhead names no asset for that place.
  std::optional<std::int64_t> logoAssetId;
  std::optional<std::int64_t> headingFontId;
  std::optional<std::int64_t> bodyFontId;
};
BOOST_DESCRIBE_STRUCT(LetterheadRow, (),
                      (id, name, isDefault, clinicName, subtitle, registrationNo, footerText, paper, marginTopMm,
                       preprinted, showDoctorBlock, showSignature, showCreditLine, logoAssetId, headingFontId,
                       bodyFontId))

struct PrintVitals {
  // Each reading is nullable by itself, so a row may hold a pulse and no pressure. vitalsLine
  // tests them one at a time and prints the pressure only when both halves are there.
  std::optional<std::int64_t> bpSystolic;
  std::optional<std::int64_t> bpDiastolic;
  std::optional<std::int64_t> pulse;
  std::optional<double> tempF;
};
BOOST_DESCRIBE_STRUCT(PrintVitals, (), (bpSystolic, bpDiastolic, pulse, tempF))

// A visit's patient, first consultation and doctor, as the prescription prints them.
struct PrintVisit {
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  // Null makes the prescription print the sex alone, as it is stored, instead of an age with an
  // initial.
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string language;
  std::optional<std::string> token;
  std::optional<std::string> diagnosis;
  std::optional<std::string> icdCode;
  std::optional<std::string> advice;
  std::optional<std::string> reviewOn;
  // Null when the visit has no doctor; the prescription then uses id 0 and looks up no signature.
  std::optional<std::int64_t> doctorId;
  std::optional<std::string> doctor;
  std::optional<std::string> qualifications;
  std::optional<std::string> councilRegNo;
  // The role and the two flags below are plain values where the doctor's other columns are
  // optional, so the prescription takes them over without choosing a default.
  std::string doctorRole;
  bool doctorActive = false;
  bool doctorPractises = false;
};
BOOST_DESCRIBE_STRUCT(PrintVisit, (),
                      (patientId, patientName, patientCode, ageYears, sex, language, token, diagnosis, icdCode, advice,
                       reviewOn, doctorId, doctor, qualifications, councilRegNo, doctorRole, doctorActive,
                       doctorPractises))

struct PrintPrescriptionLine {
  std::string drug;
  std::string dose;
  std::string frequency;
  std::int64_t days = 0;
  std::string instructions;
};
BOOST_DESCRIBE_STRUCT(PrintPrescriptionLine, (), (drug, dose, frequency, days, instructions))

// A template with its lists still as the JSON text they are stored as.
struct DocumentTemplateRow {
  std::int64_t id = 0;
  std::string name;
  std::string diagnosis;
  std::string advice;
  std::string prescription;
  std::string orders;
  std::string advised;
  bool starred = false;
  bool shared = false;
  std::int64_t used = 0;
  bool mine = false;
  std::string owner;
};
BOOST_DESCRIBE_STRUCT(DocumentTemplateRow, (),
                      (id, name, diagnosis, advice, prescription, orders, advised, starred, shared, used, mine, owner))

}  // namespace sv::service
