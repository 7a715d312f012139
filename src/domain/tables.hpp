#pragma once
// Fixed tables, compiled patterns and error values that the domain services share. Each belongs
// to the service that reads it; they are gathered here because one start-up step builds them
// all and several services read the same one. No clinic setting changes them: a clinic words
// things its own way through its settings, never by changing these.
//
// tables() builds them on its first call. The application assembly calls it before it creates
// any service, so a pattern that does not compile stops the start with that error. Afterwards
// nothing changes them, and every request and background task reads them without a lock.
//
// The patterns are RE2 (linear time on hostile input); a reader includes <re2/re2.h> itself.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace re2 {
class RE2;
}

namespace sv::service {

using TextSet = std::set<std::string, std::less<>>;
using TextMap = std::map<std::string, std::string, std::less<>>;

class Tables {
 private:
  // Owns the compiled patterns; declared first so that it exists before the references below
  // are bound to its entries.
  std::vector<std::unique_ptr<re2::RE2>> compiled_;
  const re2::RE2& compile(const char* expr);

 public:
  // Throws an sv::Error when a pattern does not compile.
  Tables();
  ~Tables();
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // Sets: membership is all that is read.

  // Casualty case types that make a case medico-legal when it is opened or updated.
  TextSet medicoLegalCaseTypes;
  // The routes an intake entry ("in") and an output entry ("out") of the fluid chart may name.
  TextSet intakeRoutes;
  TextSet outputRoutes;
  // The only blanks a clinic's own consent wording may use.
  TextSet consentBlanks;
  // Consent kinds that must say what is to be done and its risks, and name the explaining doctor.
  TextSet procedureKinds;
  // Report tables that take a doctor filter (and carry the doctor in the exported sheet's title).
  TextSet doctorReports;
  // The kinds a ward may be.
  TextSet wardKinds;
  // Ward kinds always saved as intensive care; their bed-days and deposits carry no room GST.
  TextSet intensiveKinds;
  // Whom a ward's beds are for; a ward must give one of these.
  TextSet bedsForValues;
  // Westgard rules whose breach rejects a quality-control run; any other broken rule only warns.
  TextSet rejectRules;

  // Maps from a code to a text.

  // The label of each casualty case type on the printed case sheet; its keys are the types a case
  // may have.
  TextMap caseTypeLabels;
  // A stay's outcome in the admissions register (it follows a count: "3 died").
  TextMap outcomeWords;
  // The label of a discharge's outcome; an outcome that is not a key is refused at discharge.
  TextMap outcomeLabels;
  // Kinds of discharge summary and the title each is printed and signed under.
  TextMap dischargeTitles;
  // What the doctor is told is missing when a certificate blank would stay empty; a blank
  // without an entry is named in braces instead.
  TextMap certificateBlankHints;
  // The default English wording of each certificate kind; the kinds the clinic issues are
  // exactly its keys.
  TextMap certificateWordings;
  // The default English wording of each consent kind for a stay; against_advice has none.
  TextMap consentWordings;
  // The heading of each kind of charge in the printed patient summary.
  TextMap chargeKindLabels;
  // How a patient came to the clinic, as the referral analysis labels it. The empty code
  // ("Not asked") is a real key.
  TextMap cameThroughLabels;
  // The label staff see for each tube kind a lab test is drawn into; the empty kind ("Sample")
  // is a real key. The kinds must match the check on rate_items.tube.
  TextMap tubeLabels;
  // The reasons a refund may give, as bills, refunds and credit notes show them.
  TextMap refundReasons;

  // The order of doctors on the day's duty board, lower first.
  std::map<std::string, int, std::less<>> dutyOrder;

  // Compiled patterns.

  // The clinic's Health Facility Registry ID, trimmed and upper-cased.
  const re2::RE2& hfrIDPattern;
  // A doctor's Healthcare Professionals Registry ID, trimmed (14 characters without dashes are
  // first grouped 2-4-4-4).
  const re2::RE2& hprIDPattern;
  // A plain signed number or percentage that the CSV cell guard lets through; the same object
  // as sv::csvNumberPattern().
  const re2::RE2& csvNumberPattern;
  // DICOM application entity titles, trimmed and upper-cased.
  const re2::RE2& aeTitlePattern;
  // A blank in a message, certificate or consent wording; group 1 is the blank's name.
  const re2::RE2& blankPattern;
  // A normalised mobile number: ten digits, the first 6 to 9.
  const re2::RE2& mobilePattern;
  // The time of a home-collection slot, 00:00 to 23:59.
  const re2::RE2& slotTimePattern;
  // A bank IFSC and a PAN.
  const re2::RE2& ifscPattern;
  const re2::RE2& panPattern;
  // A report cell (trimmed, commas removed) that goes into a spreadsheet as a number: group 1
  // the sign, 2 the digits with an optional fraction, 3 an optional per cent sign.
  const re2::RE2& xlsxNumberPattern;
};

// The tables, built on the first call (see above).
const Tables& tables();

// How many runs in control or warning the lab's own mean and SD of a control need.
inline constexpr int ownMeanRunsNeeded = 20;
// "the lab's own mean and SD need 20 runs in control or warning first"
extern const ErrorKind errOwnMeanRuns;

}  // namespace sv::service
