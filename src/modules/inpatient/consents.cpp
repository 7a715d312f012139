/*
 * Makes a stay's consents, words them, and takes them from owed to signed or void. Create checks
 * the request, fills the wording for its kind and stores the filled text with the consent, so
 * later changes to the wording leave it alone. AddSigned and Void both read the status first and
 * then rely on the row count of their update, since another request may settle the consent in
 * between; each change is stored in one transaction with its stay event. EnsureGeneral and
 * EnsureAgainstAdvice make their consents through Create when none is there, and take a refusal as
 * already taken to mean that another request was quicker.
 */
#include "modules/inpatient/consents.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/none.hpp"
#include "core/text.hpp"
#include "modules/desk/messages.hpp"
#include "modules/inpatient/queries.hpp"
#include "modules/inpatient/rows.hpp"
#include "modules/lab/lab_reports.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/rows.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

// The codes are stored with each consent and the label is looked up on reading, so a code removed
// here leaves its old consents without a title. List hands out the kinds in this order.
const ConsentKind consentKinds[7] = {
    {"general", "General consent to admission and treatment"},
    {"procedure", "Consent to a procedure or surgery"},
    {"anaesthesia", "Consent to anaesthesia"},
    {"blood", "Consent to blood transfusion"},
    {"high_risk", "High-risk consent"},
    {"refusal", "Refusal of treatment"},
    {"against_advice", "Leaving against medical advice"},
};

// English is not listed: throughout this code an empty language means English alone. The codes
// also end the settings keys of translated wordings.
const std::string_view patientLanguages[5] = {"ta", "te", "kn", "hi", "ml"};

// The blanks a wording may use. blanks() has to supply a value for each name here, so the two
// change together.
const TextSet consentBlanks = {"patient", "age", "doctor", "procedure", "date"};

// "against_advice" has no entry, so SetWording refuses it and Create stores it with empty text.
// The kinds here must be spelt as in consentKinds.
const DefaultWording consentWordings[6] = {
    {"general",
     "I agree to {patient} being admitted and to the examination, investigations and treatment that the doctors here "
     "consider necessary. I have been told how the stay is charged. Any operation, anaesthesia or procedure with its "
     "own risks will be explained and consented to separately."},
    {"procedure",
     "{doctor} has explained to me, in a language I understand, {procedure}: why it is advised, what it is expected "
     "to do, its risks and complications, and the other choices, including not having it. I was able to ask "
     "questions and they were answered. I agree to {patient} having it, and to anything further that becomes "
     "necessary during it to save life or prevent serious harm."},
    {"anaesthesia",
     "{doctor} has explained to me the anaesthesia planned for {patient}: {procedure}. I understand its risks, "
     "including reactions to medicines, difficulty in breathing and, rarely, harm to the heart or brain, or death. I "
     "agree to it."},
    {"blood",
     "{doctor} has explained to me why {patient} needs blood or blood products: {procedure}. I understand the risks, "
     "including reactions and, rarely, infection despite the blood being tested. I agree to the transfusion."},
    {"high_risk",
     "{doctor} has explained to me that the condition of {patient} is serious and that {procedure} carries a high "
     "risk, including of death. I understand this and agree to go ahead."},
    {"refusal",
     "{doctor} has advised {procedure} for {patient}, and explained what may happen without it, including the "
     "condition getting worse, or death. Against that advice, I refuse it, and I take responsibility for what "
     "follows."},
};

namespace {

// The closing dot is part of the prefix: Wording cuts off exactly this length and expects the kind
// to come next.
constexpr std::string_view WordingPrefix = "consents.";

// The kinds that need what is to be done, and the doctor explaining it.
constexpr std::string_view procedureKinds[5] = {"procedure", "anaesthesia", "blood", "high_risk", "refusal"};

bool procedureKind(std::string_view kind) {
  return std::find(std::begin(procedureKinds), std::end(procedureKinds), kind) != std::end(procedureKinds);
}

// Points into the constant table, so the result stays valid; null for an unknown kind. Create uses
// this to refuse such a kind.
const ConsentKind* kindOf(std::string_view kind) {
  for (const auto& k : consentKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

// Asks the table of defaults, so a kind can be reworded only if it has a default wording to fall
// back on.
bool worded(std::string_view kind) {
  return std::any_of(std::begin(consentWordings), std::end(consentWordings),
                     [&](const DefaultWording& w) { return w.kind == kind; });
}

// An empty language is not one of these, so callers that accept English test for empty first.
bool secondLanguage(std::string_view language) {
  return std::find(std::begin(patientLanguages), std::end(patientLanguages), language) != std::end(patientLanguages);
}

// The only kinds a stay holds one of at a time.
bool oneToAStay(std::string_view kind) { return kind == "general" || kind == "against_advice"; }

Consent scanConsent(ConsentRow r) {
  Consent c{.id = r.id, .kind = std::move(r.kind), .details = std::move(r.details)};
  if (const auto* k = kindOf(c.kind)) c.title = std::string(k->label);
  if (r.doctorId) c.doctorId = r.doctorId;
  c.doctor = std::move(r.doctor);
  c.language = std::move(r.language);
  c.body = std::move(r.body);
  c.bodyLocal = std::move(r.bodyLocal);
  c.signer = std::move(r.signer);
  c.signerName = std::move(r.signerName);
  c.signerRelation = std::move(r.signerRelation);
  c.status = std::move(r.status);
  c.createdBy = std::move(r.createdBy);
  c.createdAt = RFC3339FromSQL(r.createdAt);
  if (r.printedAt) c.printedAt = RFC3339FromSQL(*r.printedAt);
  c.signedOn = std::move(r.signedOn);
  c.witness = std::move(r.witness);
  c.recordedBy = std::move(r.recordedBy);
  c.pageName = std::move(r.originalName);
  c.voidReason = std::move(r.voidReason);
  c.voidedBy = std::move(r.voidedBy);
  return c;
}

// Why a consent may not change: it is signed, or void.
[[noreturn]] void settled(std::string_view status) {
  // Any status other than void is reported as signed, so "owed" has to be ruled out before
  // calling. It never returns, and callers need no return after it.
  if (status == "void") throw refuse(ErrConsentVoid, 409);
  throw refuse(ErrConsentSigned, 409);
}

}  // namespace

std::int64_t ConsentsOwed(const Ctx& ctx, store::DB& db, std::int64_t stayId) {
  // The stay view shows the count as a reminder: one it cannot read shows none rather than failing the view.
  return orNone(ctx, Logger(), "counting the stay's consents owed", {AnyFault},
                [&] { return db.Value<std::int64_t>(ctx, q::consents_owed, stayId); })
      .value_or(0);
}

// Starts from the defaults and lays the stored settings over them. Only kinds with a default are
// in the map, so a setting for any other kind is passed over.
std::map<std::string, ConsentWording> Consents::Wording(const Ctx& ctx) const {
  std::map<std::string, ConsentWording> out;
  for (const auto& w : consentWordings) out[std::string(w.kind)].english = std::string(w.text);
  std::vector<store::Setting> rows;
  try {
    rows = store::settingsWithPrefix(ctx, *db_, WordingPrefix);
  } catch (const std::exception& e) {
    throw wrap(e, "reading consent wording");
  }
  for (const auto& [key, value] : rows) {
    // "consents.blood.wording.ta" splits into blood, wording and ta, a translation;
    // "consents.blood.wording" has two parts and replaces the English.
    const auto parts = splitOn(std::string_view(key).substr(WordingPrefix.size()), '.');
    // A blank value counts as not set, so the default English shows again, or the translation is
    // missing.
    if (parts.size() < 2 || parts[1] != "wording" || trimSpace(value).empty()) continue;
    const auto it = out.find(std::string(parts[0]));
    if (it == out.end()) continue;
    if (parts.size() == 2)
      it->second.english = value;
    else if (secondLanguage(parts[2]))
      it->second.local[std::string(parts[2])] = value;
  }
  return out;
}

// An empty language sets the English text. Saving a blank text is how a wording is put back to its
// default, since Wording skips blank values.
void Consents::SetWording(const Ctx& ctx, std::string_view kind, std::string_view language,
                          std::string_view text) const {
  if (!worded(kind)) throw refuse(ErrWordingKind, 400);
  if (!language.empty() && !secondLanguage(language)) throw refuse(ErrWordingKind, 400);
  // Checked before anything is stored, against the same names that are filled in when a consent is
  // made.
  checkBlanks(text, consentBlanks);
  auto key = fmt::format("{}{}.wording", WordingPrefix, kind);
  if (!language.empty()) key += fmt::format(".{}", language);
  store::putSetting(ctx, *db_, key, trimSpace(text));
}

// Gives the English text first and the translation second. Both are empty for a kind without
// wording, and the second is empty when no language was asked for or no translation is stored.
std::pair<std::string, std::string> Consents::words(const Ctx& ctx, std::string_view kind, std::string_view language,
                                                    const std::map<std::string, std::string, std::less<>>& values) const {
  const auto all = Wording(ctx);
  const auto it = all.find(std::string(kind));
  if (it == all.end()) return {};
  std::pair<std::string, std::string> out{fill(it->second.english, values).text, {}};
  if (!language.empty())
    if (const auto local = it->second.local.find(std::string(language)); local != it->second.local.end())
      out.second = fill(local->second, values).text;
  return out;
}

// The date is that of the moment the words are filled, which for a stored consent is the day it
// was made and not the day it is signed.
std::map<std::string, std::string, std::less<>> Consents::blanks(std::string patient, std::string age,
                                                                 std::string doctor, std::string procedure) const {
  return {{"patient", std::move(patient)},
          {"age", std::move(age)},
          {"doctor", std::move(doctor)},
          {"procedure", std::move(procedure)},
          {"date", longDate(clock_->now())}};
}

// Throws ErrNotFound for an unknown stay. An age that is not recorded becomes empty text, so the
// blank prints nothing rather than "0 years".
Consents::StayFacts Consents::facts(const Ctx& ctx, std::int64_t stayId) const {
  auto r = db_->Maybe(ctx, q::consent_facts, stayId);
  if (!r) throw Error(ErrNotFound);
  return {.patientName = std::move(r->patientName),
          .age = r->ageYears ? fmt::format("{} years", *r->ageYears) : std::string(),
          .sex = std::move(r->sex),
          .language = std::move(r->language),
          .consultant = std::move(r->consultant),
          .consultantId = r->consultantId,
          .attendantName = std::move(r->attendantName),
          .attendantRelation = std::move(r->attendantRelation),
          .open = r->open};
}

// A consent id of 0 reads all of the stay's consents. The stay's id is bound in both forms.
std::vector<Consent> Consents::read(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId) const {
  std::vector<ConsentRow> rows;
  try {
    rows = consentId ? db_->All(ctx, q::consent_rows, stayId, consentId)
                     : db_->All(ctx, q::consent_rows.with(0), stayId);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the consents");
  }
  std::vector<Consent> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(scanConsent(std::move(r)));
  return out;
}

// An id that gives no row for this stay is not found, which also guards the methods that call Get
// before changing a consent.
Consent Consents::Get(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId) const {
  auto one = read(ctx, stayId, consentId);
  if (one.empty()) throw Error(ErrNotFound);
  return std::move(one.front());
}

// Reading the list can write: the general consent is made first so that the rows read next already
// hold it. The owed count is taken from those same rows, so it agrees with what is listed.
StayConsents Consents::List(const Ctx& ctx, std::int64_t stayId, const Staff& by) const {
  EnsureGeneral(ctx, stayId, by);
  StayConsents out{.consents = read(ctx, stayId, 0)};
  out.owed = std::count_if(out.consents.begin(), out.consents.end(), [](const Consent& c) { return c.status == "owed"; });
  out.kinds.assign(std::begin(consentKinds), std::end(consentKinds));
  // The language only preselects the list's choice; one that cannot be read leaves it to staff.
  if (auto f = orNone(ctx, Logger(), "reading the patient's language", {AnyFault}, [&] { return facts(ctx, stayId); }))
    out.language = std::move(f->language);
  return out;
}

Consent Consents::Create(const Ctx& ctx, std::int64_t stayId, NewConsent in, const Staff& by) const {
  // Trimmed before the checks below, so a name or detail of blanks alone counts as missing.
  for (auto* s : {&in.details, &in.signerName, &in.signerRelation}) *s = std::string(trimSpace(*s));
  const auto* kind = kindOf(in.kind);
  if (!kind) throw refuse(ErrConsentKind, 400);
  if (procedureKind(in.kind) && in.details.empty()) throw refuse(ErrConsentDetails, 400);
  if (procedureKind(in.kind) && in.doctorId == 0) throw refuse(ErrConsentDoctor, 400);
  if (in.signer == "relative" && (in.signerName.empty() || in.signerRelation.empty()))
    throw refuse(ErrConsentRelative, 400);
  if (!in.language.empty() && !secondLanguage(in.language)) throw refuse(ErrConsentKind, 400);
  // Anything but "relative" is taken as the patient, and a relation sent along is dropped.
  if (in.signer != "relative") {
    in.signer = "patient";
    in.signerRelation.clear();
  }
  // Catches the usual case before any work is done. It cannot stop two requests at once; the
  // unique violation caught further down does that.
  if (oneToAStay(in.kind) && db_->Maybe<std::int64_t>(ctx, q::consent_kind_standing, stayId, in.kind))
    throw refuse(ErrConsentTaken, 409);
  const auto f = facts(ctx, stayId);
  // A consent made without a doctor is worded with the stay's consultant, but its own doctor
  // column stays empty.
  std::string doctor = f.consultant;
  if (in.doctorId != 0) {
    auto name = db_->Maybe<std::string>(ctx, q::consent_staff_name, in.doctorId);
    if (!name) throw refuse(ErrConsentDoctor, 400);
    doctor = std::move(*name);
  }
  // The patient's name comes from the stay, whatever name was sent.
  if (in.signer == "patient") in.signerName = f.patientName;
  // Filled once and stored, so a reprint shows what was agreed to even after the wording, the
  // consultant or the patient's age has changed.
  const auto [body, local] = words(ctx, in.kind, in.language, blanks(f.patientName, f.age, doctor, in.details));
  std::int64_t id = 0;
  try {
    db_->InTx(ctx, [&](store::Tx& t) {
      store::On tx(*db_, t);
      id = tx.InsertID(ctx, q::consent_insert, stayId, in.kind, in.details, store::orNull(in.doctorId), in.language,
                       body, local, in.signer, in.signerName, in.signerRelation, store::orNull(by.id));
      stayEvent(ctx, tx, stayId, by.id, "consent", fmt::format("{} made, to sign", kind->label));
    });
  } catch (const std::exception& e) {
    // Another request made the stay's one consent of the kind since the look above.
    if (oneToAStay(in.kind) && store::IsUniqueViolation(e)) throw refuse(ErrConsentTaken, 409);
    throw;
  }
  // Read back because the status and the time of making are not among the values inserted above.
  return Get(ctx, stayId, id);
}

// Called on every List and General, so it has to do nothing when repeated. An ended stay is not
// given a consent it never had.
void Consents::EnsureGeneral(const Ctx& ctx, std::int64_t stayId, const Staff& by) const {
  // Once made, never made again by itself: a voided general consent is made again by hand.
  if (db_->Value<std::int64_t>(ctx, q::consent_kind_count, stayId, "general") > 0) return;
  const auto f = facts(ctx, stayId);
  if (!f.open) return;
  try {
    // A language the list does not know (stored before it was checked) prints in English alone.
    Create(ctx, stayId, {.kind = "general", .language = secondLanguage(f.language) ? f.language : ""}, by);
  } catch (const std::exception& e) {
    // Taken means that another request made it since the count, which is just what was wanted; any
    // other failure goes on to the caller.
    if (!is(e, ErrConsentTaken)) throw;
  }
}

// Nothing is returned when no general consent stands, as when it was voided and not made again, or
// when the stay ended without one. Going through Doc fills in the words of a consent stored
// without them.
std::optional<Consent> Consents::General(const Ctx& ctx, std::int64_t stayId, const Staff& by) const {
  EnsureGeneral(ctx, stayId, by);
  const auto id = db_->Maybe<std::int64_t>(ctx, q::consent_kind_standing, stayId, "general");
  if (!id) return std::nullopt;
  return Doc(ctx, stayId, *id, 0).consent;
}

void Consents::EnsureAgainstAdvice(const Ctx& ctx, std::int64_t stayId, const Staff& by) const {
  auto id = db_->Maybe<std::int64_t>(ctx, q::consent_kind_standing, stayId, "against_advice");
  if (!id) {
    const auto f = facts(ctx, stayId);
    NewConsent in{.kind = "against_advice", .signer = "patient"};
    // Both the attendant's name and relation are needed, because Create refuses a relative lacking
    // either. With one missing, the patient is set to sign.
    if (!f.attendantName.empty() && !f.attendantRelation.empty())
      in = {.kind = "against_advice", .signer = "relative", .signerName = f.attendantName,
            .signerRelation = f.attendantRelation};
    try {
      id = Create(ctx, stayId, std::move(in), by).id;
    } catch (const std::exception& e) {
      // Two prints at once: the other one made it.
      if (!is(e, ErrConsentTaken)) throw;
      id = db_->Maybe<std::int64_t>(ctx, q::consent_kind_standing, stayId, "against_advice");
      // Taken a moment ago but no longer standing, so there is nothing to print and the refusal is
      // passed on.
      if (!id) throw;
    }
  }
  // Marked on every call, whether the consent was made just now or stood already.
  Printed(ctx, stayId, *id);
}

void Consents::Printed(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId) const {
  db_->Exec(ctx, q::consent_printed, consentId, stayId);
}

// All checks run before the page is written to disk, and the page is written before the
// transaction because the row needs its path, size and checksum. From then on, every way out that
// does not record the page must remove it.
Consent Consents::AddSigned(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId, SignedPage page,
                            const Staff& by) const {
  const auto c = Get(ctx, stayId, consentId);
  if (c.status != "owed") settled(c.status);
  for (auto* s : {&page.witness, &page.signerName, &page.signerRelation}) *s = std::string(trimSpace(*s));
  if (page.fileName.empty() || !page.content) throw refuse(ErrConsentPage, 400);
  const auto day = startOfDay(page.signedOn);
  // The start of the day is compared, so today passes: at 15:00 its midnight is already behind.
  // Tomorrow's date is refused.
  if (!day || *day > clock_->now()) throw refuse(ErrConsentSignedOn, 400);
  if (page.witness.empty()) throw refuse(ErrConsentWitness, 400);
  // With no signer given, the one named when the consent was made is taken to have signed.
  if (page.signer.empty()) {
    page.signer = c.signer;
    page.signerName = c.signerName;
    page.signerRelation = c.signerRelation;
  }
  if (page.signer == "relative") {
    if (page.signerName.empty() || page.signerRelation.empty()) throw refuse(ErrConsentRelative, 400);
  } else {
    // When a relative was expected and the patient signed instead, the name is taken from the
    // stay, so the relative's name is not left standing as the patient's.
    if (page.signerName.empty() || c.signer == "relative") page.signerName = facts(ctx, stayId).patientName;
    page.signer = "patient";
    page.signerRelation.clear();
  }
  checkUploadType(page.fileName);
  const auto stored = writeUpload(folder_, fmt::format("consent-{}", consentId), page.fileName, *page.content, *clock_);
  auto who = page.signerName;
  // For the stay's event only: a relation typed as "Son" is added after the name as "(son)".
  if (page.signer == "relative") who += fmt::format(" ({})", asciiLower(page.signerRelation));
  // Nothing recorded: the page goes too.
  const auto unstore = [&] {
    // The error code form does not throw, so a failed removal cannot replace the error that led
    // here.
    std::error_code ec;
    std::filesystem::remove(stored.path, ec);
  };
  bool changed = false;
  try {
    db_->InTx(ctx, [&](store::Tx& t) {
      store::On tx(*db_, t);
      // The row count tells whether this request was the one to sign it. The event below is
      // written only then, in the same transaction.
      changed = tx.Exec(ctx, q::consent_sign, page.signedOn, page.witness, page.signer, page.signerName,
                        page.signerRelation, store::orNull(by.id), stored.path, displayName(page.fileName),
                        static_cast<std::int64_t>(stored.size), stored.sha256, consentId, stayId)
                    .rowsAffected > 0;
      if (changed)
        stayEvent(ctx, tx, stayId, by.id, "consent",
                  fmt::format("{} signed by {} · witness {} · page added", c.title, who, page.witness));
    });
  } catch (...) {
    // Covers a failed commit as well as a failed statement, as both come out of InTx.
    unstore();
    throw;
  }
  if (!changed) {
    // Signed or voided since it was read.
    unstore();
    settled(Get(ctx, stayId, consentId).status);
  }
  return Get(ctx, stayId, consentId);
}

// Only an owed consent can be voided; a signed one is refused here just as a void one is. The
// reason is required and goes into the stay's event too.
Consent Consents::Void(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId, std::string_view reason,
                       const Staff& by) const {
  const auto why = std::string(trimSpace(reason));
  if (why.empty()) throw refuse(ErrConsentVoidWhy, 400);
  const auto c = Get(ctx, stayId, consentId);
  if (c.status != "owed") settled(c.status);
  bool changed = false;
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    changed = tx.Exec(ctx, q::consent_void, why, store::orNull(by.id), consentId, stayId).rowsAffected > 0;
    if (changed) stayEvent(ctx, tx, stayId, by.id, "consent", fmt::format("{} void · {}", c.title, why));
  });
  // Signed or voided since it was read: nothing changed and nothing is logged.
  if (!changed) settled(Get(ctx, stayId, consentId).status);
  return Get(ctx, stayId, consentId);
}

// The path comes from the database, looked up by both ids, and never from the caller. No row is
// answered as not found.
Opened Consents::Page(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId) const {
  const auto path = db_->Maybe<std::string>(ctx, q::consent_page, consentId, stayId);
  if (!path) throw Error(ErrNotFound);
  return openUpload(folder_, *path);
}

ConsentDoc Consents::Doc(const Ctx& ctx, std::int64_t stayId, std::int64_t consentId,
                         std::int64_t letterheadId) const {
  auto c = Get(ctx, stayId, consentId);
  auto paper = paperFor(ctx, *db_, letterheadId, "stay_forms");
  ConsentDoc d;
  // Assigns only the heading part that ConsentDoc inherits; the letterhead, doctor and consent are
  // set separately.
  static_cast<StayHeading&>(d) = stayHeading(ctx, *db_, stayId);
  d.letterhead = std::move(paper.letterhead);
  d.creditLine = std::move(paper.creditLine);
  StayFacts f;
  std::optional<ConsentDoctorRow> doctor;
  try {
    f = facts(ctx, stayId);
    // The doctor named on the consent, or the stay's consultant when it names none.
    doctor = db_->Maybe(ctx, q::consent_doctor, c.doctorId ? *c.doctorId : f.consultantId);
  } catch (const std::exception& e) {
    // Passed on unwrapped, so that an unknown stay is still told as not found and not as a failed
    // read.
    if (is(e, ErrNotFound)) throw;
    throw wrap(e, "reading the stay");
  }
  // Without a matching row the doctor stays blank on the page, and so does the doctor's name in
  // words filled below.
  if (doctor) {
    d.doctor.id = doctor->id;
    d.doctor.name = std::move(doctor->name);
    d.doctor.qualifications = std::move(doctor->qualifications);
    d.doctor.councilRegNo = std::move(doctor->councilRegNo);
  }
  // A consent stored without its words is worded as it is printed; nothing is stored.
  if (c.body.empty() && c.kind != "against_advice") {
    // Uses the wording and date in force now, so two prints of such a consent can differ.
    // Against-advice consents are left out because the wording table has no text for them.
    auto [body, local] = words(ctx, c.kind, c.language, blanks(d.patientName, f.age, d.doctor.name, c.details));
    c.body = std::move(body);
    c.bodyLocal = std::move(local);
  }
  // Moved last, since the doctor lookup and the wording above still read from it.
  d.consent = std::move(c);
  return d;
}

}  // namespace sv::service
