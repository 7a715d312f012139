/*
 * Holds the analyser models and the meaning of the codes they send as built-in tables. Catalogue
 * turns each model row into a Model and adds its discipline's usual codes when the row has a
 * protocol. Hint goes from a code as the machine spells it to one CodeHint, by way of the hint
 * table and the table of other spellings. The lookup maps are built on first use and not changed
 * after that, so the pointers Hint gives stay valid while the program runs and the caller must not
 * free them.
 */
#include "analyser/catalogue.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "core/text.hpp"

namespace sv::analyser {

namespace {

// Rows fill these members by position, so moving or inserting one changes what every row means.
// The views point at string literals, which lets the whole table be constexpr. An empty protocol
// stands for a model that sends nothing, and a baud of 0 for one with no rate to fill in. The
// table's size is written out: a row too many does not compile, while a size too large leaves
// blank rows that Catalogue would list.
struct ModelRow {
  std::string_view key, brand, name, discipline, protocol;
  bool network, serial;
  int baud;
  std::string_view worklist, menu;
  bool tested;
  std::string_view note;
};

// Each name is both the text the page gets and the key defaultCodes looks up, so rows and code
// lists must share these constants. Catalogue also sorts by their bytes, so rewording one can move
// its whole group.
constexpr std::string_view Biochemistry = "Biochemistry", Haematology = "Haematology", HbA1c = "HbA1c",
                           Immunoassay = "Immunoassay", BiochemistryImmuno = "Biochemistry and immunoassay";

// In the order the page lists each discipline's models.
constexpr std::array<ModelRow, 26> modelRows{{
    {"mindray-bs120", "Mindray", "BS-120", Biochemistry, "hl7", true, false, 0, "mindray", "Setup → LIS → Bidirectional", false, ""},
    {"mindray-bs200", "Mindray", "BS-200", Biochemistry, "hl7", true, false, 0, "mindray", "Setup → LIS → Bidirectional", false, ""},
    {"mindray-bs240", "Mindray", "BS-240", Biochemistry, "hl7", true, false, 0, "mindray", "Setup → Communication → LIS", false, ""},
    {"mindray-bs480", "Mindray", "BS-480", Biochemistry, "hl7", true, false, 0, "mindray", "Setup → Communication → LIS", false, ""},
    {"mindray-bs800", "Mindray", "BS-800", Biochemistry, "hl7", true, false, 0, "mindray", "Setup → Communication → LIS", false, ""},
    {"erba-xl200", "Erba", "XL-200", Biochemistry, "astm", true, true, 9600, "astm", "Utilities → LIS settings", false, ""},
    {"erba-xl640", "Erba", "XL-640", Biochemistry, "astm", true, true, 9600, "astm", "Utilities → LIS settings", false, ""},
    {"roche-c111", "Roche", "cobas c 111", Biochemistry, "astm", false, true, 9600, "astm", "Utilities → Host", false, ""},
    {"semi-auto", "Semi-automatic", "Chem-5, Chem-7 and others like them", Biochemistry, "", false, false, 0, "", "", false,
     "These print their results but do not send them: type them in, as now."},
    {"abbott-architect", "Abbott", "Architect c / i", BiochemistryImmuno, "astm", true, true, 9600, "astm", "System → Configuration → Host", false, ""},
    {"sysmex-xn330", "Sysmex", "XN-330", Haematology, "astm", true, true, 9600, "astm", "Settings → Host Communication", true, ""},
    {"sysmex-xn350", "Sysmex", "XN-350", Haematology, "astm", true, true, 9600, "astm", "Settings → Host Communication", false, ""},
    {"sysmex-xn550", "Sysmex", "XN-550", Haematology, "astm", true, true, 9600, "astm", "Settings → Host Communication", false, ""},
    {"sysmex-xn1000", "Sysmex", "XN-1000", Haematology, "astm", true, true, 9600, "astm", "Settings → Host Communication", false, ""},
    {"mindray-bc20s", "Mindray", "BC-20s", Haematology, "hl7", true, false, 0, "", "Setup → Communication → LIS", false, ""},
    {"mindray-bc30s", "Mindray", "BC-30s", Haematology, "hl7", true, false, 0, "", "Setup → Communication → LIS", false, ""},
    {"mindray-bc5000", "Mindray", "BC-5000", Haematology, "hl7", true, false, 0, "", "Setup → Communication → LIS", false, ""},
    {"mindray-bc5150", "Mindray", "BC-5150", Haematology, "hl7", true, false, 0, "", "Setup → Communication → LIS", false, ""},
    {"mindray-bc6200", "Mindray", "BC-6200", Haematology, "hl7", true, false, 0, "", "Setup → Communication → LIS", false, ""},
    {"horiba-pentra60", "Horiba", "ABX Pentra 60", Haematology, "astm", false, true, 9600, "", "Setup → Host", false, ""},
    {"horiba-yumizen-h500", "Horiba", "Yumizen H500", Haematology, "astm", true, true, 9600, "", "Settings → LIS", false, ""},
    {"biorad-d10", "Bio-Rad", "D-10", HbA1c, "astm", false, true, 9600, "", "Settings → LIS", false, ""},
    {"mindray-cl900i", "Mindray", "CL-900i", Immunoassay, "hl7", true, false, 0, "mindray", "Setup → Communication → LIS", false, ""},
    {"snibe-maglumi800", "Snibe", "Maglumi 800", Immunoassay, "astm", true, true, 9600, "astm", "Setting → LIS", false, ""},
    {"snibe-maglumix3", "Snibe", "Maglumi X3", Immunoassay, "astm", true, false, 0, "astm", "Setting → LIS", false, ""},
    {"roche-e411", "Roche", "cobas e 411", Immunoassay, "astm", true, true, 9600, "astm", "Utility → System → Host", false, ""},
}};

// The result refers to a static list, which Catalogue copies into the model. Every code listed
// here is itself a key of codeHints, so Hint finds it at the first lookup; a code added here needs
// an entry there too, or it comes without analyte and unit.
const std::vector<std::string>& defaultCodes(std::string_view discipline) {
  static const std::map<std::string_view, std::vector<std::string>> codes{
      {Haematology,
       {"WBC", "RBC", "HGB", "HCT", "MCV", "MCH", "MCHC", "PLT", "RDW-CV", "NEUT%", "LYMPH%", "MONO%", "EO%", "BASO%"}},
      {Biochemistry, {"GLU", "UREA", "CREA", "ALT", "AST", "CHOL", "TG", "HDL", "LDL"}},
      {BiochemistryImmuno, {"GLU", "CREA", "CHOL", "TSH", "FT4", "TNI"}},
      {Immunoassay, {"TSH", "FT3", "FT4", "TNI", "CKMB", "NTPROBNP", "DDIMER"}},
      {HbA1c, {"HBA1C"}},
  };
  // An unknown discipline gets this empty list. It is static because the function returns a
  // reference, which would dangle if the list were a local.
  static const std::vector<std::string> none;
  const auto it = codes.find(discipline);
  return it == codes.end() ? none : it->second;
}

// The words every blood-count code carries, before its own.
#define SV_CBC "cbc", "blood count", "haemogram"

// Keys must be upper case, because Hint upper-cases a code before it looks here and the comparison
// is exact. The blood-count entries share the panel words, so a rate-card name such as "CBC" can
// fit each of them, while a word like "platelet" narrows the choice. If a key is entered twice,
// the map keeps only the first entry and says nothing.
const std::map<std::string_view, CodeHint>& codeHints() {
  static const std::map<std::string_view, CodeHint> hints{
      {"WBC", {"Total WBC count", "10^3/uL", {SV_CBC, "wbc", "tlc"}}},
      {"RBC", {"RBC count", "10^6/uL", {SV_CBC, "rbc"}}},
      {"HGB", {"Haemoglobin", "g/dL", {SV_CBC, "haemoglobin", "hemoglobin", "hb"}}},
      {"HB", {"Haemoglobin", "g/dL", {SV_CBC, "haemoglobin", "hemoglobin", "hb"}}},
      {"HCT", {"Haematocrit (PCV)", "%", {SV_CBC, "pcv", "haematocrit"}}},
      {"MCV", {"MCV", "fL", {SV_CBC}}},
      {"MCH", {"MCH", "pg", {SV_CBC}}},
      {"MCHC", {"MCHC", "g/dL", {SV_CBC}}},
      {"RDW-CV", {"RDW-CV", "%", {SV_CBC, "rdw"}}},
      {"RDW-SD", {"RDW-SD", "fL", {SV_CBC, "rdw"}}},
      {"PLT", {"Platelet count", "10^3/uL", {SV_CBC, "platelet"}}},
      {"MPV", {"Mean platelet volume (MPV)", "fL", {SV_CBC, "platelet"}}},
      {"PCT", {"Plateletcrit (PCT)", "%", {SV_CBC, "platelet"}}},
      {"PDW", {"Platelet distribution width (PDW)", "fL", {SV_CBC, "platelet"}}},
      {"NEUT%", {"Neutrophils", "%", {SV_CBC, "dlc", "differential"}}},
      {"LYMPH%", {"Lymphocytes", "%", {SV_CBC, "dlc", "differential"}}},
      {"MONO%", {"Monocytes", "%", {SV_CBC, "dlc", "differential"}}},
      {"EO%", {"Eosinophils", "%", {SV_CBC, "dlc", "differential"}}},
      {"BASO%", {"Basophils", "%", {SV_CBC, "dlc", "differential"}}},
      {"NEUT#", {"Neutrophils, absolute", "10^3/uL", {SV_CBC}}},
      {"LYMPH#", {"Lymphocytes, absolute", "10^3/uL", {SV_CBC}}},
      {"GLU", {"Glucose", "mg/dL", {"sugar", "glucose", "fbs", "ppbs", "rbs"}}},
      {"UREA", {"Urea", "mg/dL", {"urea", "renal", "kidney", "kft", "rft"}}},
      {"BUN", {"Blood urea nitrogen", "mg/dL", {"bun", "urea", "renal", "kidney", "kft", "rft"}}},
      {"CREA", {"Creatinine", "mg/dL", {"creatinine", "renal", "kidney", "kft", "rft"}}},
      {"UA", {"Uric acid", "mg/dL", {"uric"}}},
      {"TBIL", {"Bilirubin, total", "mg/dL", {"bilirubin", "liver", "lft"}}},
      {"DBIL", {"Bilirubin, direct", "mg/dL", {"bilirubin", "direct", "liver", "lft"}}},
      {"ALT", {"ALT (SGPT)", "U/L", {"sgpt", "alt", "liver", "lft"}}},
      {"AST", {"AST (SGOT)", "U/L", {"sgot", "ast", "liver", "lft"}}},
      {"ALP", {"Alkaline phosphatase", "U/L", {"alkaline phosphatase", "alp", "liver", "lft"}}},
      {"TP", {"Total protein", "g/dL", {"protein", "liver", "lft"}}},
      {"ALB", {"Albumin", "g/dL", {"albumin", "lft", "liver"}}},
      {"CHOL", {"Cholesterol, total", "mg/dL", {"lipid", "cholesterol"}}},
      {"TG", {"Triglycerides", "mg/dL", {"lipid", "triglyceride"}}},
      {"HDL", {"HDL cholesterol", "mg/dL", {"lipid", "hdl"}}},
      {"LDL", {"LDL cholesterol", "mg/dL", {"lipid", "ldl"}}},
      {"CA", {"Calcium", "mg/dL", {"calcium"}}},
      {"NA", {"Sodium", "mmol/L", {"electrolyte", "sodium"}}},
      {"K", {"Potassium", "mmol/L", {"electrolyte", "potassium"}}},
      {"CL", {"Chloride", "mmol/L", {"electrolyte", "chloride"}}},
      {"HBA1C", {"HbA1c", "%", {"hba1c", "glycated", "a1c"}}},
      {"TSH", {"TSH", "uIU/mL", {"thyroid", "tsh"}}},
      {"FT3", {"Free T3", "pg/mL", {"thyroid", "ft3", "free t3"}}},
      {"FT4", {"Free T4", "ng/dL", {"thyroid", "ft4", "free t4"}}},
      {"T3", {"T3", "ng/dL", {"thyroid", "t3"}}},
      {"T4", {"T4", "ug/dL", {"thyroid", "t4"}}},
      {"CRP", {"C-reactive protein", "mg/L", {"crp", "c-reactive"}}},
      {"TNI", {"Troponin I", "ng/mL", {"troponin", "cardiac"}}},
      {"CTNI", {"Troponin I", "ng/mL", {"troponin", "cardiac"}}},
      {"HSTNI", {"hs-Troponin I", "ng/L", {"troponin", "cardiac"}}},
      {"CKMB", {"CK-MB", "ng/mL", {"ck-mb", "ckmb", "cardiac"}}},
      {"NTPROBNP", {"NT-proBNP", "pg/mL", {"bnp", "cardiac"}}},
      {"DDIMER", {"D-dimer", "ng/mL", {"d-dimer", "dimer"}}},
      {"VITD", {"Vitamin D (25-OH)", "ng/mL", {"vitamin d"}}},
      {"B12", {"Vitamin B12", "pg/mL", {"b12", "vitamin b12"}}},
      {"FERR", {"Ferritin", "ng/mL", {"ferritin", "iron"}}},
  };
  return hints;
}

#undef SV_CBC

// Other spellings analysers send for the codes above.
const std::map<std::string_view, std::string_view>& codeAliases() {
  // Each right-hand side must be a key of codeHints, since Hint follows an alias once and does not
  // look the result up as an alias again. Spellings with a hyphen need their own row: without one,
  // "CK-MB" would be cut to "CK", which has no hint.
  static const std::map<std::string_view, std::string_view> aliases{
      {"NEU%", "NEUT%"}, {"LYM%", "LYMPH%"}, {"MON%", "MONO%"},    {"EOS%", "EO%"},
      {"BAS%", "BASO%"}, {"NEU#", "NEUT#"},  {"LYM#", "LYMPH#"},    {"GLUC", "GLU"},
      {"CREAT", "CREA"}, {"CRE", "CREA"},    {"SGPT", "ALT"},       {"SGOT", "AST"},
      {"T-BIL", "TBIL"}, {"CK-MB", "CKMB"},  {"NT-PROBNP", "NTPROBNP"}, {"D-DIMER", "DDIMER"},
      {"TROP", "TNI"},   {"TNT", "TNI"},     {"D-BIL", "DBIL"},     {"BILT", "TBIL"},
      {"BILD", "DBIL"},  {"TRIG", "TG"},     {"A1C", "HBA1C"},      {"UREAL", "UREA"},
  };
  return aliases;
}

// Gives the address of the entry inside the static map, not of a copy, or null when the exact key
// is absent.
const CodeHint* direct(std::string_view code) {
  const auto& hints = codeHints();
  const auto it = hints.find(code);
  return it == hints.end() ? nullptr : &it->second;
}

}  // namespace

// Rebuilds the list from the table on every call, so a caller may change its copy freely.
std::vector<Model> Catalogue() {
  std::vector<Model> out;
  out.reserve(modelRows.size());
  for (const auto& r : modelRows) {
    // Members not named here keep their defaults. Those for baud, tested and codes are set below
    // only when the row has something to say, so that they are otherwise left out rather than
    // given as 0, false or an empty list.
    Model m{.key = std::string(r.key),
            .brand = std::string(r.brand),
            .name = std::string(r.name),
            .discipline = std::string(r.discipline),
            .protocol = std::string(r.protocol),
            .network = r.network,
            .serial = r.serial,
            .worklist = std::string(r.worklist),
            .menu = std::string(r.menu),
            .note = std::string(r.note)};
    // The row for "erba-xl200" gives 9600, while "mindray-bs120" has 0 and so gets no baud at all.
    if (r.baud) m.baud = r.baud;
    if (r.tested) m.tested = true;
    // "semi-auto" has no protocol and so gets no codes, although its discipline, Biochemistry,
    // would give nine.
    if (!r.protocol.empty()) m.codes = defaultCodes(r.discipline);
    out.push_back(std::move(m));
  }
  // The sort must be stable to keep the table's order within a discipline. The rows already stand
  // in this order, "Haematology" before "HbA1c" because 'a' is below 'b', so nothing moves now; a
  // row added out of place still joins its group.
  std::stable_sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.discipline < b.discipline; });
  return out;
}

// Tries three lookups from the most exact to the loosest and stops at the first that applies. The
// order matters: "RDW-CV" has its own entry and must be found whole, before the cut at the hyphen
// would reduce it to "RDW", which has none.
const CodeHint* Hint(std::string_view code) {
  // This string must outlive the lookups below, as the last one takes a view into it.
  const auto key = asciiUpper(trimSpace(code));
  if (const auto* h = direct(key)) return h;
  const auto& aliases = codeAliases();
  // A known alias settles the answer here, and the cut below is not tried. " sgpt " becomes
  // "SGPT", then "ALT", and gives the hint for ALT.
  if (const auto it = aliases.find(key); it != aliases.end()) return direct(it->second);
  // "GLU-2", "GLU_F": the machine's variant of a known code, looked up without aliases.
  const auto cut = key.find_first_of("-_");
  // For "GLU-2" the cut is 3, which leaves "GLU". "CREAT-2" leaves "CREAT", which is only an
  // alias, and so gives null. A code that starts with the separator has nothing before it and
  // gives null as well.
  if (cut != std::string::npos && cut > 0) return direct(std::string_view(key).substr(0, cut));
  return nullptr;
}

}  // namespace sv::analyser
