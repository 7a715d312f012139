// Bed requests and admission: asking for a bed, cancelling the ask, and opening a numbered stay.
#include <chrono>

#include <fmt/format.h>

#include "core/none.hpp"
#include "core/text.hpp"
#include "modules/billing/printing.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/rows.hpp"
#include "modules/wards/stay_money.hpp"
#include "modules/wards/wards.hpp"
#include "realtime/event.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

// The row is taken by value and its strings are moved into the view, so each one has to be read
// before its own move. The initialisers run in order: ageSex reads r.sex before the .sex line
// below it moves that string away.
BedRequest Admissions::view(BedRequestRow r) const {
  BedRequest b{.id = r.id,
               .patientId = r.patientId,
               .patientName = std::move(r.patientName),
               .patientCode = std::move(r.patientCode),
               .ageSex = ageSex(r.ageYears, r.sex),
               .sex = std::move(r.sex),
               .fromKind = std::move(r.fromKind)};
  // Ids are copied only when the row has one, which leaves an absent id as an empty optional.
  // Admit relies on this when it reads them with value_or(0).
  if (r.fromVisitId) b.fromVisitId = r.fromVisitId;
  b.fromLabel = std::move(r.fromLabel);
  if (r.doctorId) b.doctorId = r.doctorId;
  b.doctor = std::move(r.doctor);
  if (r.wardId) b.wardId = r.wardId;
  b.ward = std::move(r.ward);
  b.reason = std::move(r.reason);
  if (r.heldBedId) b.heldBedId = r.heldBedId;
  b.heldBed = std::move(r.heldBed);
  if (r.isMlc) b.isMlc = true;
  // A plan is overdue once more than two hours have passed: one for 10:00 is not yet overdue at
  // 12:00 sharp, but is just after. A time that does not read sets no flag. This has to stay above
  // the next line, which moves plannedFor out of the row.
  if (auto t = localMinute(r.plannedFor); t && clock_->now() - *t > std::chrono::hours(2)) b.overdue = true;
  b.plannedFor = std::move(r.plannedFor);
  b.at = RFC3339FromSQL(r.createdAt);
  return b;
}

BedRequest Admissions::request(const Ctx& ctx, std::int64_t requestId) const {
  // The statement takes the id twice. The list in requests passes 0 for both, so an id of 0 does
  // not stand for a single request here.
  auto r = db_->Maybe(ctx, q::request_view, requestId, requestId);
  if (!r) throw Error(ErrNotFound);
  return view(std::move(*r));
}

std::vector<BedRequest> Admissions::requests(const Ctx& ctx) const {
  std::vector<BedRequest> out;
  try {
    for (auto& r : db_->All(ctx, q::request_view, 0, 0)) out.push_back(view(std::move(r)));
  } catch (const std::exception& e) {
    throw wrap(e, "reading who is waiting for a bed");
  }
  return out;
}

// A patient keeps one waiting ask: a second ask updates the first instead of adding another. The
// checks come before any write, and a clash with someone writing at the same moment is caught
// afterwards through the unique violation. The answer is read back from the database, not built
// from the input.
BedRequest Admissions::RequestBed(const Ctx& ctx, BedRequestInput in, const Staff& by) const {
  in.reason = std::string(trimSpace(in.reason));
  const bool planned = in.fromKind == "planned";
  // The kind must be planned, op or casualty. A planned ask also needs a time that reads and a bed
  // to hold; the other two need neither.
  if (in.patientId == 0 || (!planned && in.fromKind != "op" && in.fromKind != "casualty") ||
      (planned && (!localMinute(in.plannedFor) || in.heldBedId == 0)))
    throw refuse(ErrAskShape, 400);
  // A time or bed sent with an op or casualty ask is dropped, so neither the bed check nor the
  // writes below see it.
  if (!planned) {
    in.plannedFor.clear();
    in.heldBedId = 0;
  }
  ours(ctx, *db_, in.patientId, in.fromVisitId, in.wardId);
  if (openStay(ctx, *db_, in.patientId) != 0) throw refuse(ErrInBed, 400);
  if (in.doctorId != 0) clinician(ctx, *db_, in.doctorId);
  if (in.heldBedId != 0 && bedState(ctx, *db_, in.heldBedId).state != "free") throw refuse(ErrBedTaken, 400);

  const auto heldBed = store::orNull(in.heldBedId);
  // Shared by the two paths that find an ask already waiting. The count of rows tells the insert's
  // fallback whether there was one to update. The arguments follow the statement's order, which
  // takes the reason twice.
  auto update = [&] {
    return db_->Exec(ctx, q::request_update, in.fromKind, in.plannedFor, heldBed, store::orNull(in.fromVisitId),
                     store::orNull(in.doctorId), store::orNull(in.wardId), in.reason, in.reason, in.patientId)
        .rowsAffected;
  };
  std::int64_t id = 0;
  try {
    if (auto waiting = db_->Maybe<std::int64_t>(ctx, q::request_waiting_of_patient, in.patientId)) {
      update();
      id = *waiting;
    } else {
      try {
        id = db_->InsertID(ctx, q::request_insert, in.patientId, in.fromKind, store::orNull(in.fromVisitId),
                           store::orNull(in.doctorId), store::orNull(in.wardId), in.reason, in.plannedFor, heldBed,
                           store::orNull(by.id));
      } catch (const std::exception& e) {
        if (!store::IsUniqueViolation(e)) throw wrap(e, "asking for a bed");
        // Another ask of this patient came first: this one updates it, as a second ask does.
        // Where none of theirs is waiting, it was the held bed that was taken.
        if (update() == 0) throw refuse(ErrBedTaken, 400);
        id = db_->Value<std::int64_t>(ctx, q::request_waiting_of_patient, in.patientId);
      }
    }
  } catch (const std::exception& e) {
    // The update can break a unique rule too, when the bed it asks to hold has gone to someone
    // else. Refusals thrown inside the block already carry their own message and pass through
    // unchanged.
    if (!isRefusal(e) && store::IsUniqueViolation(e)) throw refuse(ErrBedTaken, 400);
    throw;
  }
  publish(ctx, realtime::kind::BedRequested, id);
  return request(ctx, id);
}

void Admissions::CancelRequest(const Ctx& ctx, std::int64_t requestId) const {
  // A request with deposit money still held against it cannot be cancelled. The 0 is the place of
  // the stay, since the money here belongs to a request.
  if (held(ctx, *db_, 0, requestId) > Paise()) throw refuse(ErrDepositHeld, 400);
  // No row changed means the request was no longer there to cancel, so the caller is refused and
  // no event goes out.
  if (db_->Exec(ctx, q::request_cancel, clock_->now(), requestId).rowsAffected == 0)
    throw refuse(ErrRequestDealt, 400);
  publish(ctx, realtime::kind::BedRequestCancelled, requestId);
}

// Only a plain mismatch warns: a female patient in a ward for men, or a male patient in one for
// women. Any other value of either field gives an empty list. An unknown patient or bed is an
// error, not a warning.
std::vector<std::string> Admissions::wrongWard(const Ctx& ctx, std::int64_t patientId, std::int64_t bedId) const {
  auto sex = db_->Maybe<std::string>(ctx, q::admit_patient_sex, patientId);
  auto ward = db_->Maybe(ctx, q::admit_bed_ward, bedId);
  if (!sex || !ward) throw Error(ErrNotFound);
  if ((ward->bedsFor == "men" && *sex == "female") || (ward->bedsFor == "women" && *sex == "male"))
    return {fmt::format("{} is a ward for {}, and this patient is {}.", ward->name, ward->bedsFor, *sex)};
  return {};
}

// Admit calls this after a unique violation to tell a real clash from a stay number already used.
// A null answer means neither the bed nor the patient explains it, so Admit tries the next number.
// The bed is asked about first, so it is the reason given when both apply. A read that fails
// counts as no explanation.
const ErrorKind* Admissions::whyTaken(const Ctx& ctx, std::int64_t bedId, std::int64_t patientId) const {
  auto bed = orNone(ctx, log_, "reading why the admission clashed", {AnyFault},
                    [&] { return bedState(ctx, *db_, bedId).state; });
  if (bed && *bed == "in_use") return &ErrBedTaken;
  auto stay = orNone(ctx, log_, "reading why the admission clashed", {AnyFault},
                     [&] { return openStay(ctx, *db_, patientId); });
  if (stay && *stay != 0) return &ErrInBed;
  return nullptr;
}

// The work has three stages: checks that write nothing, one transaction that opens the stay and is
// retried when its number clashes, and follow-up steps that run once the stay is committed.
StayView Admissions::Admit(const Ctx& ctx, AdmitInput in, const Staff& by) const {
  in.reason = std::string(trimSpace(in.reason));
  in.estimateNote = std::string(trimSpace(in.estimateNote));
  if (in.estimatePaise < Paise()) throw refuse(ErrEstimate, 400);
  if (in.packageId != 0) {
    const auto price = packagePrice(ctx, *db_, in.packageId);
    // The package price fills in only an estimate left at zero; an amount that was typed stands.
    if (in.estimatePaise == Paise()) in.estimatePaise = price;
  }
  in.attendant.name = std::string(trimSpace(in.attendant.name));
  in.attendant.relation = std::string(trimSpace(in.attendant.relation));
  in.attendant.phone = std::string(trimSpace(in.attendant.phone));
  in.payerRef = std::string(trimSpace(in.payerRef));

  std::string fromKind = "direct";
  std::int64_t fromVisit = 0;
  // The request decides the patient, whatever the input said, while its doctor and reason only
  // fill blanks. This must come before the shape check below, which would otherwise refuse an
  // input that leaves these to the request.
  if (in.requestId != 0) {
    const auto r = request(ctx, in.requestId);
    in.patientId = r.patientId;
    fromKind = r.fromKind;
    fromVisit = r.fromVisitId.value_or(0);
    if (in.consultantId == 0) in.consultantId = r.doctorId.value_or(0);
    if (in.reason.empty()) in.reason = r.reason;
  }
  if (in.patientId == 0 || in.consultantId == 0 || in.bedId == 0 || in.attendant.name.empty() ||
      in.attendant.phone.empty())
    throw refuse(ErrAdmitShape, 400);
  ours(ctx, *db_, in.patientId, 0, 0);
  clinician(ctx, *db_, in.consultantId);
  if (in.payerId != 0) {
    const auto active = n_.money->payers(ctx, true);
    if (std::none_of(active.begin(), active.end(), [&](const StayPayer& p) { return p.id == in.payerId; }))
      throw refuse(ErrPayerInactive, 400);
  }
  if (openStay(ctx, *db_, in.patientId) != 0) throw refuse(ErrInBed, 400);
  const auto bed = bedState(ctx, *db_, in.bedId);
  // A held bed is open only to the request it is held for; a direct admission, or one from another
  // request, is refused.
  if (bed.state != "free" && !(bed.state == "held" && in.requestId != 0 && bed.requestId == in.requestId))
    throw refuse(ErrBedTaken, 400);
  // The warnings are thrown, so nothing has been written yet. The same input sent again with
  // confirm set skips this check.
  if (!in.confirm)
    if (auto warnings = wrongWard(ctx, in.patientId, in.bedId); !warnings.empty()) throw Warnings(std::move(warnings));

  MlcRow mlc;
  const bool fromCasualty = fromKind == "casualty" && fromVisit != 0;
  if (fromCasualty)
    if (auto c = db_->Maybe(ctx, q::admit_casualty_case, fromVisit)) mlc = std::move(*c);
  const bool carryBills = fromCasualty && n_.wards->StaySettings(ctx).casualty == "carry";

  // Read once, so that the year in the number, the visit's day and the time the request is closed
  // agree across all the tries.
  const auto now = clock_->now();
  const std::string year = std::to_string(localParts(now).year);
  std::int64_t id = 0;
  std::string number;
  // Each try runs a fresh transaction and adds k to the number. With 41 stays counted for 2025 the
  // first try is IP-2025-0042; if that clashes and the count is still 41, the next is
  // IP-2025-0043.
  for (int k = 0; k < 6 && id == 0; ++k) {
    try {
      db_->InTx(ctx, [&](store::Tx& tx) {
        // The bed's ward is held to the commit: a ward closing meanwhile waits, then sees this stay.
        const auto ward = tx.Maybe(ctx, q::admit_ward_of_bed, in.bedId);
        if (!ward) throw refuse(ErrBedTaken, 400);
        // The counter is locked before the stays are counted, and the two must keep this order
        // because the number is derived from the count.
        store::LockCounter(ctx, tx, "IP-" + year);
        const auto count = tx.Value<std::int64_t>(ctx, q::admit_count_year, "IP-" + year + "-%");
        number = fmt::format("IP-{}-{:04}", year, count + 1 + k);
        std::int64_t visit = 0;
        try {
          visit = tx.InsertID(ctx, q::admit_visit_insert, in.patientId, localDay(now), in.consultantId, in.reason);
        } catch (const std::exception& e) {
          throw wrap(e, "opening the stay");
        }
        // A stay with a payer is opened with no deposit asked; otherwise the ward's own amount
        // applies.
        const Paise deposit = in.payerId != 0 ? Paise() : ward->depositPaise;
        std::int64_t made = 0;
        try {
          made = tx.InsertID(ctx, q::admit_insert, visit, number, in.patientId, in.bedId, in.consultantId, fromKind,
                             store::orNull(fromVisit), store::orNull(in.requestId), in.reason,
                             store::orNull(in.payerId), in.payerRef, in.attendant.name, in.attendant.relation,
                             in.attendant.phone, mlc.isMlc, mlc.mlcNumber, mlc.policeStation, mlc.mlcIntimatedAt,
                             by.id, in.estimatePaise.value(), in.estimateNote, deposit.value());
        } catch (const std::exception& e) {
          // A unique violation leaves here unwrapped, so that the catch around the transaction can
          // recognise it and decide whether to retry.
          if (store::IsUniqueViolation(e)) throw;
          throw wrap(e, "admitting");
        }
        tx.Exec(ctx, q::admit_first_bed, made);
        if (in.requestId != 0) {
          tx.Exec(ctx, q::admit_close_request, now, in.requestId);
          // Runs on the same transaction, so the request's deposits move to the stay only if the
          // stay itself is committed.
          n_.money->moveDeposits(ctx, store::On(*db_, tx), in.requestId, made);
        }
        if (carryBills) tx.Exec(ctx, q::admit_carry_bills, made, fromVisit);
        const auto doctor = tx.Value<std::string>(ctx, q::admit_doctor_name, in.consultantId);
        std::string text = fmt::format("Admitted to {}, {} · under {}", ward->label, ward->name, doctor);
        if (!in.reason.empty()) text += " · " + in.reason;
        service::stayEvent(ctx, store::On(*db_, tx), made, by.id, "admitted", text);
        id = made;
      });
    } catch (const std::exception& e) {
      // The transaction body may have set id before the commit failed. Without this reset the loop
      // would stop and report a stay that does not exist.
      id = 0;
      if (!store::IsUniqueViolation(e)) throw;
      if (auto why = whyTaken(ctx, in.bedId, in.patientId)) throw refuse(*why, 400);
    }
  }
  if (id == 0) throw refuse(ErrNumberTaken, 400);

  // The stay is admitted whatever follows: the boards hear of it at once, and what could not be
  // done after it is said with the stay's number, to be done from the stay.
  publish(ctx, realtime::kind::Admitted, id);
  // Logs the cause and answers with the stay's number, so staff know the admission stands and do
  // not repeat it. It throws, so nothing after a failed step runs.
  auto after = [&](const char* what, const char* sentence, auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_.error(what, {{"stay", number}, {"error", e.what()}});
      throw refuse(fmt::format("{} is admitted, but {}", number, sentence), 500);
    }
  };
  if (in.packageId != 0)
    after("putting the stay package on the bill", "its package is not on the bill yet — put it on from the stay",
          [&] { chargePackage(ctx, id, in.packageId, by); });
  if (fromCasualty && n_.casualty)
    after("closing the casualty case of an admission",
          "the casualty case is still open — close it from casualty",
          [&] { n_.casualty->closeForAdmission(ctx, fromVisit, by); });
  return Stay(ctx, id);
}

}  // namespace sv::service
