// Form F under the PC&PNDT Act: a part-filled form is kept as an unnumbered draft, a complete one
// takes the next number of its year and is never changed again (corrections are dated notes), and
// each month's numbered forms make the register the centre files with the district authority.
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/csv.hpp"
#include "modules/desk/reception.hpp"  // normalisePhone
#include "modules/radiology/queries.hpp"
#include "modules/radiology/radiology.hpp"
#include "modules/radiology/rows.hpp"
#include "pdf/form_f.hpp"
#include "pdf/text.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// After five tries SaveFormF gives up with ErrFormFNotNumbered. Each try reads the numbers taken
// afresh and adds its own index, so a clash moves on to a higher number.
constexpr int kNumberAttempts = 5;
// The Act's limit on how far back a last menstrual period may lie: 45 weeks.
constexpr auto kLongestPregnancy = std::chrono::hours(24 * 315);

// The seven texts the Act asks for, in the order a save checks them.
std::array<std::string, 7> actFields(const FormF& f) {
  // The positions are fixed: SaveFormF normalises index 2 (mobile) and checks index 5 (LMP), and
  // both inserts bind 0 to 6 in this order. A text moved here has to move there too.
  return {std::string(trimSpace(f.relativeName)), std::string(trimSpace(f.address)),
          std::string(trimSpace(f.mobile)),       std::string(trimSpace(f.referredBy)),
          std::string(trimSpace(f.children)),     std::string(trimSpace(f.lmp)),
          std::string(trimSpace(f.indication))};
}

// Expects a number that normalisePhone has already been through. The size is tested first, so
// front() is not read from an empty text.
bool mobileNumber(std::string_view m) { return m.size() == 10 && m.front() >= '6' && m.front() <= '9'; }

// "5 Mar 2026"
std::string shortDay(Time t) { return fmt::format("{} {}", dayMonth(t), localParts(t).year); }

// The seven texts and the sonologist of a numbered form's row or a draft's.
template <typename Row>
void fillTexts(FormF& f, Row& r) {
  // The texts are moved out of the row, which afterwards is good only for its other columns;
  // FormFFor still reads those.
  f.relativeName = std::move(r.relativeName);
  f.address = std::move(r.address);
  f.mobile = std::move(r.mobile);
  f.referredBy = std::move(r.referredBy);
  f.children = std::move(r.children);
  f.lmp = std::move(r.lmp);
  f.indication = std::move(r.indication);
  // A null sonologist becomes 0, which FormFPDF and sonologist() treat as no one chosen.
  f.sonologistId = r.sonologistId.value_or(0);
}

// A half-open span: end is the first moment of the next month, so March 2026 runs from 1 March up
// to, but not including, 1 April. Register and MarkFiled take the month as over once the clock
// reaches end.
struct Month {
  std::string key;  // YYYY-MM
  Time start, end;
};

Month monthOf(Time t) {
  const auto p = localParts(t);
  const auto start = startOfDay(fmt::format("{:04}-{:02}-01", p.year, p.month));
  if (!start) throw errorf("the month {}-{:02} lies outside the calendar", p.year, p.month);
  return {fmt::format("{:04}-{:02}", p.year, p.month), *start, addDate(*start, 0, 1, 0)};
}

// Numbering and draft saving of one study take turns, so that no draft is written for a study
// numbered meanwhile.
void holdStudy(const Ctx& ctx, store::Tx& tx, std::int64_t id) {
  // Keyed by study, so savers of different studies do not wait for each other here. Both savers
  // take it as the first step of their transaction.
  store::LockCounter(ctx, tx, fmt::format("form_f_study:{}", id));
}

}  // namespace

// Counts whole days and drops the odd hours: from 2026-01-01 to 10:00 on 2026-03-05 is 63 days and
// ten hours, so "9 weeks 0 days". An LMP that startOfDay cannot read gives an empty text.
std::string weeksOf(std::string_view lmp, Time at) {
  const auto from = startOfDay(lmp);
  // An LMP even a minute ahead counts as ahead, not as day 0.
  if (!from || at < *from) return "";
  const auto days = std::chrono::duration_cast<std::chrono::hours>(at - *from).count() / 24;
  return fmt::format("{} weeks {} days", days / 7, days % 7);
}

void Radiology::SetCentreRegistration(const Ctx& ctx, std::string_view registration) const {
  store::putSetting(ctx, store::On(*db_), "pcpndt.registration", trimSpace(registration));
}

// Answers with the numbered form if there is one, else the draft, else a new form filled in from
// the patient's record. The savers return through it, and the register, CSV and PDF are built on
// it, so a change here reaches them all.
FormF Radiology::FormFFor(const Ctx& ctx, std::int64_t id) const {
  auto found = studies(ctx, {.id = id});
  if (found.empty()) throw Error(ErrNotFound);
  const auto& s = found.front();
  FormF f{.studyId = id, .patientName = s.patientName, .ageSex = s.ageSex,
          .centreRegistration = CentreRegistration(ctx)};
  auto row = db_->Maybe(ctx, q::form_f_of_study, id);
  if (!row) {
    // Offered only while the form can still be filled in; a numbered one carries the one name from
    // its own row.
    f.sonologists = sonologists(ctx);
    // A draft wins over the patient's record even where its texts are blank, so a field that
    // someone emptied stays empty.
    if (auto d = db_->Maybe(ctx, q::form_f_draft_of_study, id)) {
      fillTexts(f, *d);
      f.draft = true;
      f.draftBy = std::move(d->savedBy);
      f.draftAt = longTime(d->savedAt);
    } else if (auto p = db_->Maybe(ctx, q::form_f_patient, id)) {
      f.address = std::move(p->address);
      f.mobile = std::move(p->phone);
      f.referredBy = std::move(p->referrer);
      // Without a recorded referrer, whoever ordered the study stands in, marked as "here".
      if (f.referredBy.empty() && !s.orderedBy.empty()) f.referredBy = s.orderedBy + " · here";
    }
    return f;
  }
  f.id = row->id;
  f.number = std::move(row->number);
  fillTexts(f, *row);
  f.sonologist = std::move(row->sonologist);
  f.createdAt = longTime(row->createdAt);
  // Counted to the form's creation, so the weeks never change afterwards.
  if (row->createdAt) f.weeks = weeksOf(f.lmp, *row->createdAt);
  // The notes are looked up by the form's id, not the study's, so f.id has to be set first.
  for (auto& n : db_->All(ctx, q::form_f_notes_of, f.id))
    f.notes.push_back({.note = std::move(n.note), .by = std::move(n.byName), .at = longTime(n.createdAt)});
  return f;
}

// The gate both savers pass first: an ultrasound that asks about pregnancy and has no numbered
// form yet. It looks before any lock is held, which is why SaveFormFDraft asks again inside its
// transaction.
service::Study Radiology::formFScan(const Ctx& ctx, std::int64_t id) const {
  auto found = studies(ctx, {.id = id});
  if (found.empty()) throw Error(ErrNotFound);
  auto& s = found.front();
  if (s.modality != "usg" || !s.asksPregnancy) throw refuse(ErrNotFormFScan, 400);
  if (!s.formF.empty()) throw refuse(ErrFormFNumbered, 400);
  return std::move(s);
}

// A draft (required false) may leave the doctor out and stores a null, but a doctor it does name
// has to be PCPNDT-listed just as for numbering.
std::optional<std::int64_t> Radiology::sonologist(const Ctx& ctx, std::int64_t staffId, bool required) const {
  if (!required && staffId <= 0) return std::nullopt;
  if (staffId <= 0 || !radiologyStaff(ctx, staffId).pcpndtListed) throw refuse(ErrNotPCPNDTListed, 400);
  return staffId;
}

FormF Radiology::SaveFormF(const Ctx& ctx, std::int64_t id, std::int64_t staffId, const FormF& in) const {
  const auto s = formFScan(ctx, id);
  auto f = actFields(in);
  for (const auto& field : f)
    if (field.empty()) throw refuse(ErrFormFIncomplete, 400);
  auto& mobile = f[2];
  const auto& lmp = f[5];
  // The normalised number replaces the typed one in f, so it is what gets both checked and stored.
  mobile = normalisePhone(mobile);
  // One reading of the clock serves the LMP check, the year in the prefix and the stored time, so
  // a save around New Year cannot mix two years.
  const Time now = clock_->now();
  const auto lmpDay = startOfDay(lmp);
  if (!lmpDay || *lmpDay > now || now - *lmpDay > kLongestPregnancy) throw refuse(ErrFormFIncomplete, 400);
  if (!mobileNumber(mobile)) throw refuse(ErrFormFIncomplete, 400);
  const auto doctor = sonologist(ctx, in.sonologistId, true);
  const std::string prefix = fmt::format("F-{:04}-", localParts(now).year);
  const std::optional<std::int64_t> creator = staffId > 0 ? std::optional(staffId) : std::nullopt;
  db_->InTx(ctx, [&](store::Tx& tx) {
    // The study's lock comes first and the year's second. Draft saving takes only the study's, so
    // the two savers cannot end up waiting for each other in a ring.
    holdStudy(ctx, tx, id);
    // The year's forms are numbered one at a time, so that two saves never count the same total.
    store::LockCounter(ctx, tx, "form_f:" + prefix);
    for (int attempt = 0; attempt < kNumberAttempts; ++attempt) {
      // Each attempt in a savepoint of its own: on PostgreSQL a clash on a unique key would
      // otherwise spoil the rest of the transaction.
      tx.Exec(ctx, q::form_f_savepoint);
      try {
        const auto taken = tx.Value<std::int64_t>(ctx, q::form_f_numbers_taken, prefix + "%");
        // With 6 taken in 2026 the first attempt writes F-2026-0007. If that clashes, the next one
        // reads again and, still finding 6, tries F-2026-0008.
        tx.Exec(ctx, q::form_f_insert, fmt::format("{}{:04}", prefix, taken + attempt + 1), id, s.patientId, f[0],
                f[1], f[2], f[3], f[4], f[5], f[6], doctor, creator, now);
        tx.Exec(ctx, q::form_f_release);
        // Deleted in the transaction that numbers the form, and only after the insert succeeded,
        // so a save that finds no number leaves the draft alone.
        tx.Exec(ctx, q::form_f_draft_delete, id);
        return;
      } catch (const Error& e) {
        if (!store::IsUniqueViolation(e)) throw;
        // Rolling back to a savepoint undoes the failed insert but keeps the savepoint; the
        // release then drops it, so the next attempt can set it anew.
        tx.Exec(ctx, q::form_f_rollback);
        tx.Exec(ctx, q::form_f_release);
      }
    }
    throw refuse(ErrFormFNotNumbered, 400);
  });
  // A Form F records a pregnancy.
  if (!possiblyPregnant(s.pregnant))
    alsoTry(log_, "recording the pregnancy of a Form F", [&] { db_->Exec(ctx, q::radiology_set_pregnant, "yes", id); });
  changed(ctx, id);
  return FormFFor(ctx, id);
}

FormF Radiology::SaveFormFDraft(const Ctx& ctx, std::int64_t id, std::int64_t staffId, const FormF& in) const {
  formFScan(ctx, id);
  // Stored as typed: a draft is checked only when it is numbered.
  const auto f = actFields(in);
  const auto doctor = sonologist(ctx, in.sonologistId, false);
  const std::optional<std::int64_t> saver = staffId > 0 ? std::optional(staffId) : std::nullopt;
  db_->InTx(ctx, [&](store::Tx& tx) {
    holdStudy(ctx, tx, id);
    // formFScan looked before the lock was held, and the study may have been numbered since.
    if (tx.Value<std::int64_t>(ctx, q::form_f_exists, id) > 0) throw refuse(ErrFormFNumbered, 400);
    // Delete and insert together replace the earlier draft whole, its saver and time included.
    tx.Exec(ctx, q::form_f_draft_delete, id);
    tx.Exec(ctx, q::form_f_draft_insert, id, f[0], f[1], f[2], f[3], f[4], f[5], f[6], doctor, saver, clock_->now());
  });
  return FormFFor(ctx, id);
}

FormF Radiology::AddFormFNote(const Ctx& ctx, std::int64_t id, std::string_view note, std::int64_t staffId) const {
  const auto text = trimSpace(note);
  if (text.empty()) throw refuse(ErrCorrectionEmpty, 400);
  // The id is the study's, not the form's. When the insert adds no row there was nothing to attach
  // the note to, and the answer is not found.
  if (db_->Exec(ctx, q::form_f_note_insert, text, staffId > 0 ? std::optional(staffId) : std::nullopt,
                clock_->now(), id)
          .rowsAffected == 0)
    throw Error(ErrNotFound);
  return FormFFor(ctx, id);
}

FormFRegister Radiology::Register(const Ctx& ctx, Time month) const {
  const auto m = monthOf(month);
  const auto label = longDate(m.start);  // "1 March 2026"
  // For March 2026 the label drops everything up to the first space of "1 March 2026", and the due
  // date is four days after 1 April: 5 April 2026.
  FormFRegister r{.month = m.key,
                  .label = label.substr(label.find(' ') + 1),
                  .dueBy = longDate(addDate(m.end, 0, 0, 4)),
                  .centreRegistration = CentreRegistration(ctx)};
  for (const auto study : db_->All<std::int64_t>(ctx, q::form_f_of_month, m.start, m.end))
    r.forms.push_back(FormFFor(ctx, study));
  // A month is open until its end and ready from then on; a filing record, looked up next,
  // overrides either with "filed".
  r.status = clock_->now() >= m.end ? "ready" : "open";
  if (auto filed = db_->Maybe(ctx, q::form_f_filed_month, m.key)) {
    r.status = "filed";
    if (auto day = startOfDay(filed->filedOn)) r.filedOn = longDate(*day);
    r.filedNote = std::move(filed->note);
    r.filedBy = std::move(filed->filedBy);
  }
  r.unfinished = db_->Value<std::int64_t>(ctx, q::form_f_unfinished, m.start, m.end);
  return r;
}

FormFRegister Radiology::MarkFiled(const Ctx& ctx, Time month, std::string_view filedOn, std::int64_t staffId,
                                   std::string_view note) const {
  const auto m = monthOf(month);
  const Time now = clock_->now();
  // A month still running could gain more forms, so it cannot be filed yet.
  if (now < m.end) throw refuse(ErrMonthNotOver, 400);
  const auto day = startOfDay(trimSpace(filedOn));
  // The filing day has to lie between the month's first day and now. The unreadable case is tested
  // first because the other two dereference the day.
  if (!day || *day > now || *day < m.start) throw refuse(ErrFiledOn, 400);
  if (Register(ctx, month).unfinished > 0) throw refuse(ErrDraftsLeft, 400);
  db_->InTx(ctx, [&](store::Tx& tx) {
    // Marking a month again replaces its earlier filing record, in one transaction, so the month
    // is not left without one if the insert fails.
    tx.Exec(ctx, q::form_f_filed_delete, m.key);
    tx.Exec(ctx, q::form_f_filed_insert, m.key, localDay(*day), trimSpace(note),
            staffId > 0 ? std::optional(staffId) : std::nullopt, now);
  });
  return Register(ctx, month);
}

void Radiology::RegisterCSV(const Ctx& ctx, Time month, std::string& out) const {
  const auto r = Register(ctx, month);
  // Built aside and appended at the end, so an error on the way leaves the caller's text as it
  // was.
  std::string file;
  SafeCSV csv(file);
  csv.Write({"Form F number", "Date", "Patient", "Age/sex", "Husband/father", "Address", "Mobile", "Referred by",
             "Children living", "LMP", "Weeks", "Indication", "Sonologist", "Centre registration", "Corrections"});
  for (const auto& f : r.forms) {
    std::string corrections;
    // Notes share one cell, each as time and text, with " | " between them.
    for (const auto& n : f.notes) corrections += (corrections.empty() ? "" : " | ") + n.at + ": " + n.note;
    csv.Write({f.number, f.createdAt, f.patientName, f.ageSex, f.relativeName, f.address, f.mobile, f.referredBy,
               f.children, f.lmp, f.weeks, f.indication, f.sonologist, r.centreRegistration, corrections});
  }
  csv.Flush();
  out += file;
}

FormFDocument Radiology::FormFPDF(const Ctx& ctx, std::int64_t id, std::int64_t letterheadId) const {
  auto f = FormFFor(ctx, id);
  // Neither a new form nor a draft has a number, so neither can be printed.
  if (f.number.empty()) throw refuse(ErrFormFUnsaved, 400);
  const auto s = Study(ctx, id);
  pdf::FormFSheet sheet{.Paper = branding_->pdfPaper(ctx, letterheadId, "reports")};
  const auto more = db_->Maybe(ctx, q::form_f_patient, id);
  std::string lmp;
  // Printed as "5 Mar 2026 · 9 weeks 0 days"; the weeks are those FormFFor counted to the form's
  // creation, not to the day of printing.
  if (auto day = startOfDay(f.lmp)) lmp = pdf::joinNonEmpty(" · ", shortDay(*day), f.weeks);
  std::string detail;
  if (f.sonologistId > 0)
    if (auto d = db_->Maybe(ctx, q::radiology_report_doctor, f.sonologistId))
      detail = pdf::joinNonEmpty(" · ", d->qualifications, d->councilRegNo);
  sheet.Number = f.number;
  sheet.Filled = f.createdAt;
  sheet.CentreName = sheet.Paper.ClinicName;
  sheet.CentreAddress = sheet.Paper.Subtitle;
  sheet.CentreReg = f.centreRegistration;
  sheet.PatientName = f.patientName;
  sheet.Age = more && more->ageYears ? fmt::format("{} years", *more->ageYears) : "";
  sheet.Children = f.children;
  sheet.Relative = f.relativeName;
  sheet.Address = pdf::joinNonEmpty(" · Ph ", f.address, f.mobile);
  sheet.PatientCode = s.patientCode;
  sheet.ReferredBy = f.referredBy;
  sheet.LMP = std::move(lmp);
  sheet.Doctor = f.sonologist;
  sheet.DoctorDetail = std::move(detail);
  sheet.Indication = f.indication;
  sheet.Procedure = "Ultrasonography — " + std::string(trimSpace(s.description));
  sheet.DoneOn = more ? longTime(more->takenAt) : "";
  // The impression is printed only once the study is reported; until then the result stays blank.
  sheet.Result = s.status == "reported" ? s.impression : "";
  for (auto& n : f.notes) sheet.Notes.push_back({.At = std::move(n.at), .By = std::move(n.by), .Note = std::move(n.note)});
  return {.doc = pdf::FormF(sheet), .patientId = s.patientId};
}

}  // namespace sv::service
