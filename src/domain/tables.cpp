/*
 * Fills the lookup sets, code-to-text maps and compiled patterns of one Tables object, and defines
 * the error for too few quality-control runs. The first call of tables() runs the constructor,
 * which copies in the literal tables and passes each expression written here through compile();
 * that stores the pattern in compiled_ and hands back a reference for the matching member. A
 * pattern that fails to compile throws out of the constructor, so no half-built object is ever
 * returned. Several tables share codes, so a code added to one may need an entry in another.
 */
#include "domain/tables.hpp"

#include <re2/re2.h>

#include "domain/csv.hpp"

namespace sv::service {

namespace {
// Built from ownMeanRunsNeeded so that the message and the limit cannot drift apart: with the
// constant at 20 it reads "need 20 runs".
const std::string ownMeanRunsText =
    fmt::format("the lab's own mean and SD need {} runs in control or warning first", ownMeanRunsNeeded);
}  // namespace

// Must stay below ownMeanRunsText, because globals of one source file are initialised in the order
// they are defined. The order between source files is not fixed, so the initialiser of a global
// elsewhere cannot count on this value being ready.
const ErrorKind errOwnMeanRuns{ownMeanRunsText};

// Compiles one expression and keeps it for the life of the object. The constructor calls it while
// binding its reference members, so an error here ends the construction.
const re2::RE2& Tables::compile(const char* expr) {
  // Quiet stops RE2 from logging a bad expression itself; the error thrown below carries the
  // expression and the reason instead.
  auto re = std::make_unique<re2::RE2>(expr, re2::RE2::Quiet);
  if (!re->ok()) throw errorf("compiling the pattern {}: {}", expr, re->error());
  // The vector may move its pointers as it grows, but the RE2 objects they own stay where they
  // were allocated, so references returned earlier remain valid.
  compiled_.push_back(std::move(re));
  return *compiled_.back();
}

// Codes must agree across tables. The medico-legal types are all keys of caseTypeLabels, the
// intensive kinds are all in wardKinds, and procedureKinds holds every key of consentWordings but
// "general". outcomeWords and outcomeLabels have the same five keys, while dischargeTitles says
// "death" where they say "died". Names in braces are blanks that blankPattern finds: "{patient}"
// gives "patient" as group 1. csvNumberPattern is bound to an object owned elsewhere, so it adds
// nothing to compiled_; the sv:: is needed because the bare name would mean the member itself.
Tables::Tables()
    : medicoLegalCaseTypes{"accident", "poisoning", "assault", "burns"},
      intakeRoutes{"iv", "oral", "tube", "blood", "other"},
      outputRoutes{"urine", "drain", "vomit", "stool", "aspirate", "other"},
      consentBlanks{"patient", "age", "doctor", "procedure", "date"},
      procedureKinds{"procedure", "anaesthesia", "blood", "high_risk", "refusal"},
      doctorReports{"op", "revenue", "follow-ups"},
      wardKinds{"general", "private", "high_dependency", "labour", "icu", "ccu", "nicu"},
      intensiveKinds{"icu", "ccu", "nicu"},
      bedsForValues{"any", "men", "women"},
      rejectRules{"1-3s", "2-2s", "R-4s"},
      caseTypeLabels{
          {"accident", "Road traffic accident"},
          {"poisoning", "Poisoning"},
          {"assault", "Assault"},
          {"burns", "Burns"},
          {"animal_bite", "Animal bite"},
          {"cardiac", "Cardiac"},
          {"collapse", "Collapse"},
          {"other", "Other"},
      },
      outcomeWords{
          {"home", "home"},
          {"against_advice", "against advice"},
          {"referred", "referred"},
          {"absconded", "left without telling"},
          {"died", "died"},
      },
      outcomeLabels{
          {"home", "Went home"},
          {"against_advice", "Left against medical advice"},
          {"referred", "Referred"},
          {"absconded", "Left without telling anyone"},
          {"died", "Died"},
      },
      dischargeTitles{
          {"discharge", "Discharge summary"},
          {"against_advice", "Discharge against medical advice"},
          {"referred", "Referral summary"},
          {"death", "Death summary"},
      },
      certificateBlankHints{
          {"age", "the patient's age \u2014 add it on their record"},
          {"diagnosis", "a diagnosis"},
          {"activity", "the activity"},
          {"referrer", "a referring doctor \u2014 this patient did not come through one"},
      },
      certificateWordings{
          {"medical_leave",
           "This is to certify that {patient}, aged {age}, was examined by me on {date} and is suffering from "
           "{diagnosis}. Rest is advised from {from} to {until} ({days}), and fitness to resume duty from {resume}."},
          {"fitness_resume",
           "This is to certify that {patient}, aged {age}, was examined by me on {date}, has recovered from "
           "{diagnosis}, and is fit to resume duty from {resume}."},
          {"fitness_activity",
           "This is to certify that {patient}, aged {age}, was examined by me on {date} and found medically fit to "
           "take part in {activity}."},
          {"referral_reply",
           "Dear {referrer}, thank you for referring {patient}, aged {age}, whom I saw on {date}. My findings: "
           "{diagnosis}."},
      },
      consentWordings{
          {"general",
           "I agree to {patient} being admitted and to the examination, investigations and treatment that the "
           "doctors here consider necessary. I have been told how the stay is charged. Any operation, anaesthesia or "
           "procedure with its own risks will be explained and consented to separately."},
          {"procedure",
           "{doctor} has explained to me, in a language I understand, {procedure}: why it is advised, what it is "
           "expected to do, its risks and complications, and the other choices, including not having it. I was able "
           "to ask questions and they were answered. I agree to {patient} having it, and to anything further that "
           "becomes necessary during it to save life or prevent serious harm."},
          {"anaesthesia",
           "{doctor} has explained to me the anaesthesia planned for {patient}: {procedure}. I understand its risks, "
           "including reactions to medicines, difficulty in breathing and, rarely, harm to the heart or brain, or "
           "death. I agree to it."},
          {"blood",
           "{doctor} has explained to me why {patient} needs blood or blood products: {procedure}. I understand the "
           "risks, including reactions and, rarely, infection despite the blood being tested. I agree to the "
           "transfusion."},
          {"high_risk",
           "{doctor} has explained to me that the condition of {patient} is serious and that {procedure} carries a "
           "high risk, including of death. I understand this and agree to go ahead."},
          {"refusal",
           "{doctor} has advised {procedure} for {patient}, and explained what may happen without it, including the "
           "condition getting worse, or death. Against that advice, I refuse it, and I take responsibility for what "
           "follows."},
      },
      chargeKindLabels{
          {"consultation", "Consultation"},
          {"lab", "Lab"},
          {"procedure", "Procedure"},
          {"radiology", "Radiology"},
          {"stay", "Stay"},
          {"prescription", "Prescription"},
      },
      cameThroughLabels{
          {"", "Not asked"},
          {"walk_in", "Walked in / own choice"},
          {"doctor", "A doctor"},
          {"patient", "A patient"},
          {"camp", "Camp"},
          {"online", "Online"},
      },
      tubeLabels{
          {"edta", "EDTA \u00b7 lavender"},
          {"plain", "Plain \u00b7 red"},
          {"fluoride", "Fluoride \u00b7 grey"},
          {"citrate", "Citrate \u00b7 blue"},
          {"heparin", "Heparin \u00b7 green"},
          {"urine", "Urine container"},
          {"stool", "Stool container"},
          {"swab", "Swab"},
          {"", "Sample"},
      },
      refundReasons{
          {"doctor_away", "The doctor could not come"},
          {"not_done", "The test or procedure could not be done"},
          {"mistake", "Charged by mistake"},
          {"changed_mind", "The patient changed their mind"},
          {"medicine_returned", "Medicine returned"},
          {"other", "Other"},
      },
      dutyOrder{{"in", 0}, {"later", 1}, {"done", 2}, {"leave", 3}, {"off", 4}},
      hfrIDPattern(compile(R"(^IN\d{10}$)")),
      hprIDPattern(compile(R"(^\d{2}-\d{4}-\d{4}-\d{4}$)")),
      csvNumberPattern(sv::csvNumberPattern()),
      aeTitlePattern(compile(R"(^[A-Za-z0-9_\-]{1,16}$)")),
      blankPattern(compile(R"(\{(\w+)\})")),
      mobilePattern(compile(R"(^[6-9][0-9]{9}$)")),
      slotTimePattern(compile(R"(^([01][0-9]|2[0-3]):[0-5][0-9]$)")),
      ifscPattern(compile(R"(^[A-Z]{4}0[A-Z0-9]{6}$)")),
      panPattern(compile(R"(^[A-Z]{5}[0-9]{4}[A-Z]$)")),
      xlsxNumberPattern(compile(R"(^([-+])?\s*(\d+(?:\.\d+)?)(%?)$)")) {}

// Defined here and not in the header, which only forward-declares RE2: destroying the unique_ptr
// entries needs the complete type.
Tables::~Tables() = default;

const Tables& tables() {
  // The language runs this initialisation once even when threads arrive together, the others
  // waiting for it. If the constructor throws, the object does not count as built and the next
  // call tries again.
  static const Tables t;
  return t;
}

}  // namespace sv::service
