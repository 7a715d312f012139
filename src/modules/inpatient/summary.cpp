/*
 * Drafts, saves, signs and lays out for print the discharge summary of a stay. Until one is
 * stored, Get answers with a draft put together from the stay's records. Save and Sign check the
 * input first, then go through the private save, which overwrites an open draft or adds the next
 * version; signing marks that draft in the same transaction. Both return what Get reads after the
 * commit. Doc reads one stored version and adds the letterhead, the doctor and the patient's
 * details.
 */
#include "modules/inpatient/summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "modules/billing/printing.hpp"
#include "modules/inpatient/medchart.hpp"
#include "modules/inpatient/queries.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

struct SummaryVersionRow {
  std::int64_t version = 0;
  std::string status;
  std::string signedBy;
  // No value until the version is signed; Get hands that on as empty text.
  std::optional<std::string> signedAt;
};
BOOST_DESCRIBE_STRUCT(SummaryVersionRow, (), (version, status, signedBy, signedAt))

struct SummaryCurrentRow {
  // Just what a save has to know: the status decides between overwriting and adding, the version
  // gives the next number, and the id names the draft to overwrite.
  std::int64_t id = 0;
  std::int64_t version = 0;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(SummaryCurrentRow, (), (id, version, status))

struct SummaryDraftRow {
  std::int64_t id = 0;
  std::int64_t version = 0;
  // Signing needs the visit to keep the review date there as well.
  std::int64_t visitId = 0;
};
BOOST_DESCRIBE_STRUCT(SummaryDraftRow, (), (id, version, visitId))

struct SummaryStayRow {
  std::int64_t visitId = 0;
  std::string reason;
  std::string dischargeKind;
  // Its meaning follows dischargeKind: prefill takes it as the place referred to for "referred"
  // and as the cause of death for "died", and leaves it aside otherwise.
  std::string dischargeNote;
  std::string diagnosis;
  std::string icdCode;
  std::string complaint;
  std::string examination;
  std::string advice;
  std::string reviewOn;
};
BOOST_DESCRIBE_STRUCT(SummaryStayRow, (),
                      (visitId, reason, dischargeKind, dischargeNote, diagnosis, icdCode, complaint, examination,
                       advice, reviewOn))

struct SummaryLabRow {
  std::string description;
  std::string completedAt;
  std::string analyte;
  // When present it is shown in place of valueText.
  std::optional<double> valueNum;
  std::string valueText;
  std::string unit;
  std::string flag;
};
BOOST_DESCRIBE_STRUCT(SummaryLabRow, (), (description, completedAt, analyte, valueNum, valueText, unit, flag))

struct SummaryScanRow {
  std::string modality;
  std::optional<std::string> reportedAt;
  std::string impression;
};
BOOST_DESCRIBE_STRUCT(SummaryScanRow, (), (modality, reportedAt, impression))

struct SummaryDispensedRow {
  std::string description;
  std::int64_t qty = 0;
};
BOOST_DESCRIBE_STRUCT(SummaryDispensedRow, (), (description, qty))

struct SummaryDocStayRow {
  std::string number;
  std::string patientName;
  std::string patientCode;
  std::optional<std::int64_t> ageYears;
  std::string sex;
  std::string address;
  std::string language;
  std::string admittedAt;
  std::optional<std::string> dischargedAt;
  std::string consultant;
  // 0 when no doctor was found; Doc then looks up no signature.
  std::int64_t doctorId = 0;
  std::string doctorName;
  std::string qualifications;
  std::string councilRegNo;
};
BOOST_DESCRIBE_STRUCT(SummaryDocStayRow, (),
                      (number, patientName, patientCode, ageYears, sex, address, language, admittedAt, dischargedAt,
                       consultant, doctorId, doctorName, qualifications, councilRegNo))

const SummaryTitle summaryTitles[4] = {
    {"discharge", "Discharge summary"},
    {"against_advice", "Discharge against medical advice"},
    {"referred", "Referral summary"},
    {"death", "Death summary"},
};

namespace {

// Points into the static table, so the result stays valid; null for a kind not in it. `check`
// turns that null into a refusal before anything is stored, and Sign and Doc rely on it when they
// use the title directly.
const SummaryTitle* summaryTitleOf(std::string_view kind) {
  for (const auto& t : summaryTitles)
    if (t.kind == kind) return &t;
  return nullptr;
}

std::string summaryDay(std::string_view stored) {
  const auto t = ParseSQLTime(stored);
  return t ? dayMonth(*t) : std::string();
}

std::string summaryLines(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// Folds the rows, one for each value, into one line for each run of rows with the same
// description, so the statement has to return a test's rows together. A test CBC with Hb 9.50 g/dL
// flagged low and WBC 7 becomes "CBC", its day, then ": Hb 9.5 g/dL (low), WBC 7".
std::vector<std::string> summaryLabLines(const std::vector<SummaryLabRow>& rows) {
  std::vector<std::string> out;
  std::string test, day;
  std::vector<std::string> values;
  // Tells "no line begun" from a test whose description is empty, which would otherwise match the
  // empty `test` at the start.
  bool open = false;
  const auto close = [&] {
    if (!open) return;
    auto line = test + " " + day;
    if (!values.empty()) line += fmt::format(": {}", fmt::join(values, ", "));
    out.push_back(std::move(line));
  };
  for (const auto& r : rows) {
    if (!open || r.description != test) {
      close();
      open = true;
      test = r.description;
      day = summaryDay(r.completedAt);
      values.clear();
    }
    // The line is already begun, so a test without values still shows with its name and day.
    if (r.analyte.empty()) continue;
    auto value = r.valueNum ? labNumber(*r.valueNum) : r.valueText;
    if (!r.unit.empty()) value += " " + r.unit;
    if (r.flag == "high" || r.flag == "low") value += " (" + r.flag + ")";
    values.push_back(r.analyte + " " + value);
  }
  // The last run has no row after it to close it. With no rows at all this does nothing.
  close();
  return out;
}

}  // namespace

// At most two decimals, without trailing zeros: 7 gives "7", 9.5 gives "9.5" and 0.126 gives
// "0.13".
std::string labNumber(double v) {
  // fmt's fixed form ignores the locale, so no clinic setting turns the point into a comma.
  auto s = fmt::format("{:.2f}", v);
  // Zeros are stripped only behind a point, and the loop halts at the point itself, so 100.00 ends
  // as "100" and not as "1".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative such as -0.001 rounds to "-0.00" and is stripped to "-0".
  if (s == "-0") s = "0";
  return s;
}

// Two levels of strictness: a draft needs only a known kind and a readable review date, while
// signing also asks for the clinical essentials. The review date is trimmed in place, so the
// caller must store the object that was checked.
void DischargeSummary::check(bool forSigning) {
  if (!summaryTitleOf(kind)) throw refuse(ErrSummaryKind, 400);
  reviewOn = std::string(trimSpace(reviewOn));
  // Empty means no review and passes; anything else must be exactly ten characters and a day that
  // startOfDay can read.
  if (!reviewOn.empty() && (reviewOn.size() != 10 || !startOfDay(reviewOn))) throw refuse(ErrSummaryReview, 400);
  if (!forSigning) return;
  // A death summary is let off the condition on leaving; the next test asks for the cause of death
  // instead.
  if (trimSpace(diagnosis).empty() || (kind != "death" && trimSpace(condition).empty()))
    throw refuse(ErrSummaryUnsigned, 400);
  if ((kind == "referred" && trimSpace(referredTo).empty()) || (kind == "death" && trimSpace(deathCause).empty()))
    throw refuse(ErrSummaryWhere, 400);
}

DischargeSummary scanSummary(const Ctx& ctx, const Logger& log, const SummaryRow& r) {
  DischargeSummary s{.version = r.version,
                     .status = r.status,
                     .kind = r.kind,
                     .diagnosisAdmission = r.diagnosisAdmission,
                     .diagnosis = r.diagnosis,
                     .icdCode = r.icdCode,
                     .history = r.history,
                     .course = r.course,
                     .investigations = r.investigations,
                     .treatment = r.treatment,
                     .procedures = r.procedures,
                     .condition = r.condition,
                     .advice = r.advice,
                     .reviewOn = r.reviewOn,
                     .referredTo = r.referredTo,
                     .deathCause = r.deathCause,
                     .deathAt = r.deathAt,
                     .writtenBy = r.writtenByName,
                     .updatedAt = RFC3339FromSQL(r.updatedAt),
                     .signedBy = r.signedByName,
                     .signedAt = r.signedAt ? RFC3339FromSQL(*r.signedAt) : std::string()};
  s.id = r.id;
  // A list that cannot be read shows as none rather than hiding the whole summary.
  s.homeMedicines = orNone(ctx, log, "reading a summary's home medicines", {json::ErrDecode}, [&] {
                      std::vector<PrescriptionLine> lines;
                      json::decode(r.homeMedicines, lines);
                      return lines;
                    }).value_or(std::vector<PrescriptionLine>{});
  return s;
}

// Empty text stands both for a stay without a summary and for a read that failed, so a caller
// cannot tell them apart; the fault goes to orNone with the log.
std::string SummaryState(const Ctx& ctx, store::DB& db, std::int64_t stayId, const Logger& log) {
  return orNone(ctx, log, "reading the discharge summary's state", {AnyFault}, [&] {
           return db.Maybe<std::string>(ctx, q::summary_state, stayId).value_or("");
         }).value_or("");
}

// Shares its statement with Doc, which takes the `version` variant, so a column added there
// reaches both.
std::optional<SummaryRow> DischargeSummaries::latest(const Ctx& ctx, std::int64_t stayId) const {
  try {
    return db_->Maybe(ctx, q::summary_rows.with(q::summary_rows_when::current), stayId);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the discharge summary");
  }
}

// Stores nothing: the status "new" marks a summary that has no row yet. Only the stay itself must
// exist; results, scans, medicines and procedures may each be empty and leave their text empty.
DischargeSummary DischargeSummaries::prefill(const Ctx& ctx, std::int64_t stayId) const {
  DischargeSummary s{.version = 1, .status = "new", .kind = "discharge"};
  std::optional<SummaryStayRow> stay;
  try {
    stay = db_->Maybe(ctx, q::summary_stay_prefill, stayId);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the stay");
  }
  if (!stay) throw Error(ErrNotFound);
  s.diagnosisAdmission = stay->reason;
  s.diagnosis = stay->diagnosis;
  s.icdCode = stay->icdCode;
  s.history = stay->complaint;
  s.advice = stay->advice;
  s.reviewOn = stay->reviewOn;
  // Replaces the complaint set above with complaint and examination together; the trim drops the
  // leading line break when there is no complaint.
  if (!stay->examination.empty()) s.history = std::string(trimSpace(stay->complaint + "\n" + stay->examination));
  // The stay and the summary word a death differently, "died" against "death". A kind not matched
  // here keeps the plain "discharge".
  if (stay->dischargeKind == "referred") {
    s.kind = "referred";
    s.referredTo = stay->dischargeNote;
  } else if (stay->dischargeKind == "against_advice") {
    s.kind = "against_advice";
  } else if (stay->dischargeKind == "died") {
    s.kind = "death";
    s.deathCause = stay->dischargeNote;
  }

  std::vector<SummaryLabRow> labs;
  try {
    labs = db_->All(ctx, q::summary_lab_lines, stay->visitId);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the stay's results");
  }
  auto investigations = summaryLabLines(labs);
  std::vector<SummaryScanRow> scans;
  try {
    scans = db_->All(ctx, q::summary_scan_lines, stay->visitId);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the stay's scans");
  }
  for (const auto& r : scans) {
    auto line = asciiUpper(r.modality);
    // A scan without a readable report time is listed without a day, as "CT: " and its impression.
    if (r.reportedAt)
      if (const auto day = summaryDay(*r.reportedAt); !day.empty()) line += " " + day;
    investigations.push_back(line + ": " + r.impression);
  }
  s.investigations = summaryLines(investigations);

  std::vector<std::string> given;
  try {
    for (const auto& r : db_->All(ctx, q::summary_dispensed, stayId))
      given.push_back(fmt::format("{} × {}", r.description, r.qty));
  } catch (const std::exception& e) {
    throw wrap(e, "reading what the stay was given");
  }
  // Stands only where the medicine chart below returns no text.
  s.treatment = summaryLines(given);
  // The medicine chart says what was given and how; the bill only what went out of the pharmacy.
  if (auto charted = TreatmentGiven(ctx, *db_, stayId); !charted.empty()) s.treatment = std::move(charted);

  try {
    s.procedures = summaryLines(db_->All<std::string>(ctx, q::summary_procedures, stay->visitId));
  } catch (const std::exception& e) {
    throw wrap(e, "reading the stay's procedures");
  }
  return s;
}

// Before the first save each call drafts the summary afresh, so later results and changes to the
// stay still show up in it. Once a version is stored, its own text is returned instead.
StaySummary DischargeSummaries::Get(const Ctx& ctx, std::int64_t stayId) const {
  StaySummary out{.admissionId = stayId};
  const auto current = latest(ctx, stayId);
  out.summary = current ? scanSummary(ctx, log_, *current) : prefill(ctx, stayId);
  try {
    for (auto& r : db_->All(ctx, q::summary_versions, stayId))
      out.versions.push_back({.version = r.version,
                              .status = std::move(r.status),
                              .signedBy = std::move(r.signedBy),
                              .signedAt = r.signedAt ? RFC3339FromSQL(*r.signedAt) : std::string()});
  } catch (const std::exception& e) {
    throw wrap(e, "reading the summary's versions");
  }
  return out;
}

// Works in the caller's transaction, so that Sign can go on with the draft before anything is
// committed. An open draft is overwritten and keeps its version number; any other state gets a new
// row, so a signed text is not edited. With nothing stored the new version is 1, and after a
// signed version 2 it is 3.
void DischargeSummaries::save(const Ctx& ctx, store::On tx, std::int64_t stayId, const DischargeSummary& in,
                              const Staff& by) const {
  // The stay's row, held to the commit: the same lock serializes the saves and signings of it.
  if (!tx.Maybe<std::int64_t>(ctx, q::summary_stay_lock, stayId)) throw Error(ErrNotFound);
  const auto medicines = json::encode(in.homeMedicines);
  const auto current = tx.Maybe(ctx, q::summary_current, stayId);
  if (current && current->status == "draft") {
    tx.Exec(ctx, q::summary_update_draft, in.kind, in.diagnosisAdmission, in.diagnosis, in.icdCode, in.history,
            in.course, in.investigations, in.treatment, in.procedures, in.condition, medicines, in.advice, in.reviewOn,
            in.referredTo, in.deathCause, in.deathAt, store::orNull(by.id), current->id);
    return;
  }
  tx.Exec(ctx, q::summary_insert_draft, in.kind, in.diagnosisAdmission, in.diagnosis, in.icdCode, in.history,
          in.course, in.investigations, in.treatment, in.procedures, in.condition, medicines, in.advice, in.reviewOn,
          in.referredTo, in.deathCause, in.deathAt, store::orNull(by.id), stayId, (current ? current->version : 0) + 1);
}

StaySummary DischargeSummaries::Save(const Ctx& ctx, std::int64_t stayId, DischargeSummary in, const Staff& by) const {
  in.check(false);
  db_->InTx(ctx, [&](store::Tx& t) { save(ctx, store::On(*db_, t), stayId, in, by); });
  return Get(ctx, stayId);
}

// What was sent is saved first, so the signature falls on exactly this text and not on an older
// draft. The marking, the review date and the stay's event share the transaction with it.
StaySummary DischargeSummaries::Sign(const Ctx& ctx, std::int64_t stayId, DischargeSummary in, const Staff& by) const {
  in.check(true);
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    save(ctx, tx, stayId, in, by);
    // One can count on a row here: the save just above has left a draft, and the lock on the stay
    // keeps other saves out.
    const auto draft = tx.One(ctx, q::summary_draft_of_stay, stayId);
    // Comes before the marking, while the new version is still a draft and cannot be mistaken for
    // the earlier signed one.
    tx.Exec(ctx, q::summary_replace_signed, stayId);
    tx.Exec(ctx, q::summary_mark_signed, store::orNull(by.id), draft.id);
    // The update runs even with an empty date, so that signing without a review also reaches a row
    // already there. A new row is inserted only when none was updated and a date was given.
    if (tx.Exec(ctx, q::summary_review_update, in.reviewOn, draft.visitId).rowsAffected == 0 && !in.reviewOn.empty())
      tx.Exec(ctx, q::summary_review_insert, draft.visitId, by.id, in.diagnosis, in.icdCode, in.advice, in.reviewOn);
    std::string text(summaryTitleOf(in.kind)->title);
    // Version 1 is told as "Discharge summary signed", version 2 as "Discharge summary corrected —
    // version 2 signed".
    if (draft.version > 1) text += fmt::format(" corrected — version {}", draft.version);
    stayEvent(ctx, tx, stayId, by.id, "summary", text + " signed");
  });
  return Get(ctx, stayId);
}

// A version of 0 or less asks for the current one. Unlike Get this does not fall back on a
// prefilled draft: without a stored summary there is nothing to print, and the answer is not
// found.
SummaryDoc DischargeSummaries::Doc(const Ctx& ctx, std::int64_t stayId, std::int64_t version,
                                   std::int64_t letterheadId) const {
  const auto row = version <= 0 ? latest(ctx, stayId)
                                : db_->Maybe(ctx, q::summary_rows.with(q::summary_rows_when::version), stayId, version);
  if (!row) throw Error(ErrNotFound);
  SummaryDoc doc{.title = std::string(summaryTitleOf(row->kind)->title), .summary = scanSummary(ctx, log_, *row)};
  auto paper = paperFor(ctx, *db_, letterheadId, "discharge");
  doc.letterhead = std::move(paper.letterhead);
  doc.creditLine = std::move(paper.creditLine);
  std::optional<SummaryDocStayRow> stay;
  try {
    stay = db_->Maybe(ctx, q::summary_doc_stay, store::orNull(row->signedById), store::orNull(row->writtenById),
                      stayId);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the stay");
  }
  if (!stay) throw Error(ErrNotFound);
  doc.doctor.id = stay->doctorId;
  doc.doctor.name = stay->doctorName;
  doc.doctor.qualifications = stay->qualifications;
  doc.doctor.councilRegNo = stay->councilRegNo;
  doc.number = stay->number;
  doc.patientName = stay->patientName;
  doc.patientCode = stay->patientCode;
  doc.ageSex = ageSex(stay->ageYears, stay->sex);
  doc.address = stay->address;
  doc.language = stay->language;
  doc.admittedAt = RFC3339FromSQL(stay->admittedAt);
  // Stays empty while the patient has not left, since a summary can be printed before the
  // discharge.
  if (stay->dischargedAt) doc.leftAt = RFC3339FromSQL(*stay->dischargedAt);
  doc.consultant = stay->consultant;
  // The signature is looked up only when branding was supplied and the doctor is known; otherwise
  // the asset id keeps its default.
  if (branding_ && doc.doctor.id) doc.signatureAssetId = branding_->signatureOf(ctx, doc.doctor.id);
  return doc;
}

}  // namespace sv::service
