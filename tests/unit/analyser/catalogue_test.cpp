// The analyser catalogue and the code hints.
#include "analyser/catalogue.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace sv::analyser {
namespace {

// Tests the list of analyser models that Catalogue() returns and the hints that Hint() finds for a
// result code. The catalogue tests pin the order of the rows, the default codes of each
// discipline, the exact JSON, and that every call hands out a list of its own. The hint tests try
// a table of spellings, then walk a long list of codes to see that each has an analyte, a unit and
// words. The helper below reduces models to their keys so that a whole order is compared at once.
std::vector<std::string> keys(const std::vector<Model>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.key);
  return out;
}

TEST(AnalyserCatalogue, DisciplinesInByteOrderEachInItsOwnOrder) {
  const auto models = Catalogue();
  // Byte order puts "Biochemistry" before the longer "Biochemistry and immunoassay", and
  // "Haematology" before "HbA1c" because 'a' sorts before 'b'. Inside a discipline the keys are
  // not sorted: XN-550 stands before XN-1000, which a sort by key would reverse.
  EXPECT_EQ(keys(models),
            (std::vector<std::string>{"mindray-bs120", "mindray-bs200", "mindray-bs240", "mindray-bs480",
                                      "mindray-bs800", "erba-xl200", "erba-xl640", "roche-c111", "semi-auto",
                                      "abbott-architect", "sysmex-xn330", "sysmex-xn350", "sysmex-xn550",
                                      "sysmex-xn1000", "mindray-bc20s", "mindray-bc30s", "mindray-bc5000",
                                      "mindray-bc5150", "mindray-bc6200", "horiba-pentra60", "horiba-yumizen-h500",
                                      "biorad-d10", "mindray-cl900i", "snibe-maglumi800", "snibe-maglumix3",
                                      "roche-e411"}));
  const std::map<std::string, std::vector<std::string>> defaults{
      {"Haematology",
       {"WBC", "RBC", "HGB", "HCT", "MCV", "MCH", "MCHC", "PLT", "RDW-CV", "NEUT%", "LYMPH%", "MONO%", "EO%", "BASO%"}},
      {"Biochemistry", {"GLU", "UREA", "CREA", "ALT", "AST", "CHOL", "TG", "HDL", "LDL"}},
      {"Biochemistry and immunoassay", {"GLU", "CREA", "CHOL", "TSH", "FT4", "TNI"}},
      {"Immunoassay", {"TSH", "FT3", "FT4", "TNI", "CKMB", "NTPROBNP", "DDIMER"}},
      {"HbA1c", {"HBA1C"}}};
  for (const auto& m : models) {
    const std::vector<std::string> codes = m.codes;
    // A model with no protocol must have no codes, as with semi-auto, although its discipline has
    // defaults. For the others at() throws on a discipline missing from the map, so a new
    // discipline needs its defaults added above.
    EXPECT_EQ(codes, m.protocol.empty() ? std::vector<std::string>{} : defaults.at(m.discipline)) << m.key;
  }
}

TEST(AnalyserCatalogue, ItsJSONLeavesOutWhatARowLacks) {
  const auto models = Catalogue();
  const auto at = [&](std::string_view key) {
    for (const auto& m : models)
      if (m.key == key) return json::encode(m);
    // An unknown key gives an empty string, which equals none of the expected texts, so a renamed
    // row fails here.
    return std::string();
  };
  // An empty protocol and false flags are still written, while baud, worklist, menu, tested and
  // codes are left out.
  EXPECT_EQ(at("semi-auto"),
            R"({"key":"semi-auto","brand":"Semi-automatic","name":"Chem-5, Chem-7 and others like them",)"
            R"("discipline":"Biochemistry","protocol":"","network":false,"serial":false,)"
            R"("note":"These print their results but do not send them: type them in, as now."})");
  EXPECT_EQ(at("sysmex-xn330"),
            R"({"key":"sysmex-xn330","brand":"Sysmex","name":"XN-330","discipline":"Haematology","protocol":"astm",)"
            R"("network":true,"serial":true,"baud":9600,"worklist":"astm","menu":"Settings → Host Communication",)"
            R"("tested":true,"codes":["WBC","RBC","HGB","HCT","MCV","MCH","MCHC","PLT","RDW-CV","NEUT%","LYMPH%",)"
            R"("MONO%","EO%","BASO%"]})");
  // A row without a serial line has no baud, yet "serial":false stays. The text is compared whole,
  // so the order of the members counts too.
  EXPECT_EQ(at("mindray-bc5000"),
            R"({"key":"mindray-bc5000","brand":"Mindray","name":"BC-5000","discipline":"Haematology",)"
            R"("protocol":"hl7","network":true,"serial":false,"menu":"Setup → Communication → LIS",)"
            R"("codes":["WBC","RBC","HGB","HCT","MCV","MCH","MCHC","PLT","RDW-CV","NEUT%","LYMPH%","MONO%",)"
            R"("EO%","BASO%"]})");
}

TEST(AnalyserCatalogue, ChangingAListLeavesTheNextAlone) {
  // The edits touch a row's name, a row's code list and the length of the list, so sharing at any
  // of these depths would show in the next call.
  auto first = Catalogue();
  first.front().name = "changed";
  first.front().codes.push_back("XYZ");
  first.pop_back();
  const auto next = Catalogue();
  // The order test above lists 26 keys; the changed list now holds 25.
  EXPECT_EQ(next.size(), 26u);
  EXPECT_EQ(next.front().name, "BS-120");
  // LDL ends the Biochemistry defaults; a shared code list would end in XYZ.
  EXPECT_EQ(next.front().codes.back(), "LDL");
}

// Blanks and letter case do not matter, and a suffix after '-' or '_' may be dropped: "GLU-2" and
// "GLU_F" both find glucose. "RDW-CV" keeps its own hint although it contains a dash. "CREAT-S"
// finds nothing even though CREA is a known code, and neither does a code that starts with a
// separator.
TEST(AnalyserHint, Table) {
  struct Case {
    const char* code;
    const char* analyte;  // empty: no hint
    const char* unit;
  } cases[] = {
      {" hb ", "Haemoglobin", "g/dL"},  {"neu%", "Neutrophils", "%"}, {"TNT", "Troponin I", "ng/mL"},
      {"GLU-2", "Glucose", "mg/dL"},    {"GLU_F", "Glucose", "mg/dL"}, {"sgot", "AST (SGOT)", "U/L"},
      {"RDW-CV", "RDW-CV", "%"},         {"CREAT-S", "", ""},           {"-GLU", "", ""},
      {"_GLU-X", "", ""},                {"", "", ""},                  {"XYZ", "", ""},
  };
  for (const auto& c : cases) {
    const auto* h = Hint(c.code);
    if (!*c.analyte) {
      EXPECT_EQ(h, nullptr) << c.code;
      continue;
    }
    // Stops the test before a null hint is dereferenced below.
    ASSERT_NE(h, nullptr) << c.code;
    EXPECT_EQ(h->analyte, c.analyte) << c.code;
    EXPECT_EQ(h->unit, c.unit) << c.code;
  }
  // The whole list is compared, so the order of the words counts as well.
  EXPECT_EQ(Hint("GLU")->words, (std::vector<std::string_view>{"sugar", "glucose", "fbs", "ppbs", "rbs"}));
}

TEST(AnalyserHint, EveryCodeHasAnAnalyteAUnitAndLowerCaseWords) {
  // The list is kept by hand: a code that Hint learns later is not checked until it is added here.
  for (const char* code :
       {"WBC",   "RBC",   "HGB",   "HB",   "HCT",   "MCV",  "MCH",  "MCHC",  "RDW-CV", "RDW-SD",   "PLT",    "MPV",
        "PCT",   "PDW",   "NEUT%", "LYMPH%", "MONO%", "EO%",  "BASO%", "NEUT#", "LYMPH#", "GLU",      "UREA",   "BUN",
        "CREA",  "UA",    "TBIL",  "DBIL", "ALT",   "AST",  "ALP",  "TP",    "ALB",    "CHOL",     "TG",     "HDL",
        "LDL",   "CA",    "NA",    "K",    "CL",    "HBA1C", "TSH", "FT3",   "FT4",    "T3",       "T4",     "CRP",
        "TNI",   "CTNI",  "HSTNI", "CKMB", "NTPROBNP", "DDIMER", "VITD", "B12", "FERR"}) {
    const auto* h = Hint(code);
    ASSERT_NE(h, nullptr) << code;
    EXPECT_FALSE(h->analyte.empty()) << code;
    EXPECT_FALSE(h->unit.empty()) << code;
    ASSERT_FALSE(h->words.empty()) << code;
    // Lowering a word that is already in lower case changes nothing, so equality means it holds no
    // capital letters.
    for (auto w : h->words) EXPECT_EQ(asciiLower(w), w) << code;
  }
  // Every blood count is found on a rate card by its usual names.
  for (const char* code : {"WBC", "MCH", "PDW", "BASO%", "LYMPH#"}) {
    // Needs at least three words in the hint. Only these three are compared, so words particular
    // to one count may follow them.
    const auto& words = Hint(code)->words;
    EXPECT_EQ(std::vector<std::string_view>(words.begin(), words.begin() + 3),
              (std::vector<std::string_view>{"cbc", "blood count", "haemogram"}))
        << code;
  }
}

}  // namespace
}  // namespace sv::analyser
