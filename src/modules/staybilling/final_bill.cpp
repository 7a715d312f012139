/*
 * Works out a stay's final bill from its bill lines, payments and deposits, and lays the same
 * figures out as a printed sheet. Both public entry points read the stay, refuse a cancelled one,
 * take the running account and pass both to finalBill, so screen and paper follow one calculation.
 * The heads come from sorting each bill line once; the shares, the amount to pay or give back and
 * the open flag come from what is still owed. The code here only reads, so each call works the
 * figures out afresh.
 */
#include "modules/staybilling/final_bill.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "core/error.hpp"
#include "modules/billing/billing.hpp"
#include "modules/documents/branding.hpp"
#include "modules/staybilling/accounts.hpp"
#include "modules/staybilling/deposits.hpp"
#include "modules/staybilling/queries.hpp"
#include "modules/staybilling/rows.hpp"
#include "modules/staybilling/stay_account.hpp"
#include "modules/wards/admissions.hpp"
#include "pdf/stay_bill.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

constexpr std::string_view kFinalNote =
    "Each head is every line behind it, day by day, on the next page. Healthcare services are exempt from GST; a "
    "room's GST, where the law asks it, is on its line.";

// The values index both the sums in billHeads and kFinalHeadNames, and their order is the order of
// the heads on the bill. A head added or moved here must be added or moved at the same place in
// the names.
enum FinalHead : std::size_t {
  HeadCasualty,
  HeadPackage,
  HeadRoom,
  HeadNursing,
  HeadVisits,
  HeadInvestigations,
  HeadMedicines,
  HeadProcedures,
  HeadOther
};
// FinalBillDoc also compares against these names to recognise the casualty and visits heads, so it
// must go on using the array and not its own copy of the words.
constexpr std::array<std::string_view, 9> kFinalHeadNames = {
    "Casualty, before admission", "Package",        "Room", "Nursing", "Doctors' visits", "Investigations",
    "Medicines and consumables",  "Procedures", "Other charges"};

// The first matching test wins, so the order decides where a line's money goes. With fromVisitId
// 7, a lab line of visit 7 goes under casualty; the same line with fromVisitId 0 goes under
// investigations. The check against 0 keeps lines without a visit out of casualty when the stay
// came from none.
FinalHead headOfLine(const HeadLine& l, std::int64_t fromVisitId) {
  if (fromVisitId != 0 && l.visitId == fromVisitId) return HeadCasualty;
  if (l.category == "package") return HeadPackage;
  if (l.chargeKind == "bed" || l.chargeKind == "day_care") return HeadRoom;
  if (l.chargeKind == "nursing") return HeadNursing;
  if (l.doctor) return HeadVisits;
  if (l.routesTo == "lab" || l.category == "lab") return HeadInvestigations;
  if (l.category == "medicine" || l.category == "consumable") return HeadMedicines;
  if (l.category == "procedure" || l.category == "emergency") return HeadProcedures;
  return HeadOther;
}

// A time that cannot be parsed prints as empty text instead of failing the whole sheet.
std::string finalLocalTime(std::string_view rfc) {
  auto t = ParseSQLTime(rfc);
  return t ? stayBillTime(*t) : std::string();
}

}  // namespace

std::vector<FinalBillHead> billHeads(const std::vector<HeadLine>& lines, std::int64_t fromVisitId,
                                const std::string& packageDetail) {
  std::array<Paise, kFinalHeadNames.size()> sums{};
  std::map<std::string, std::int64_t> wardDays;  // ascending by the ward's name
  std::int64_t visits = 0;
  for (const auto& l : lines) {
    const auto h = headOfLine(l, fromVisitId);
    sums[h] += l.grossPaise;
    // Counts lines, not quantities: three bed lines of ward "A" and one of ward "B" give "A 3
    // days, B 1 day". Day care lines count here too.
    if (h == HeadRoom) ++wardDays[l.ward];
    // A doctor's line from the casualty visit has already been sorted under casualty, so it is not
    // counted as a visit of the stay.
    if (h == HeadVisits) ++visits;
  }
  std::vector<FinalBillHead> out;
  for (std::size_t h = 0; h < sums.size(); ++h) {
    if (sums[h] == Paise()) continue;
    FinalBillHead b{.head = std::string(kFinalHeadNames[h]), .amountPaise = sums[h]};
    if (h == HeadPackage) b.detail = packageDetail;
    // Only the bare count; FinalBillDoc adds the word for the paper.
    if (h == HeadVisits) b.detail = std::to_string(visits);
    if (h == HeadRoom) {
      std::vector<std::string> parts;
      for (const auto& [ward, n] : wardDays) parts.push_back(fmt::format("{} {} {}", ward, n, n == 1 ? "day" : "days"));
      b.detail = joined(parts, ", ");
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Dues of 500 left at settlement close a stay that owes 500, or less after a later payment. A new
// charge that takes the amount owed to 700 opens it again, since 500 no longer covers it. A stay
// with nothing owed and nothing held is closed even if it was never settled.
bool finalOpen(Paise owed, Paise held, bool settled, Paise dues) {
  if (owed <= Paise() && held <= Paise()) return false;
  return !(settled && dues >= owed && held <= Paise());
}

Paise stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId) {
  return Paise(on.Value<std::int64_t>(ctx, q::final_owed, stayId));
}

FinalBill StayAccounts::Final(const Ctx& ctx, std::int64_t stayId) const {
  const auto stay = admissions_->Stay(ctx, stayId);
  if (!stay.cancelledAt.empty()) throw refuse(ErrStayEnded, 400);
  return finalBill(ctx, stay, account(ctx, stay));
}

// Takes the stay and account already read by the caller, so FinalBillDoc can print its days and
// totals from the same account.
FinalBill StayAccounts::finalBill(const Ctx& ctx, const StayView& stay, const StayAccount& account) const {
  const auto row = db_->Maybe(ctx, q::final_stay, stay.id);
  if (!row) throw Error(ErrNotFound);
  // Designated initialisers must keep the order in which FinalBill declares its fields. Those left
  // out here start at their defaults and are filled in below where they apply.
  FinalBill f{.admissionId = stay.id,
              .number = stay.number,
              .billNumber = row->billNumber,
              .heads = heads(ctx, stay.id, row->fromVisitId),
              .discounts = discounts(ctx, stay.id),
              .totalPaise = account.chargedPaise,
              .paidPaise = account.paidPaise,
              .heldPaise = account.heldPaise,
              .deposits = db_->All<std::string>(ctx, q::final_deposit_numbers, stay.id),
              .payer = stay.payer,
              .cashTakenPaise = deposits_->cashTaken(ctx, *db_, stay.id, 0),
              .wardIssued = row->wardIssued,
              .fitAt = stay.fitAt,
              .fitBy = stay.fitBy,
              .dischargedAt = stay.dischargedAt,
              .duesPaise = row->duesPaise,
              .duesReason = row->duesReason,
              .duesBy = row->duesBy,
              .fromDepositsPaise = row->fromDepositsPaise,
              .onAccountPaise = row->onAccountPaise,
              .paidMoneyPaise = row->paidMoneyPaise,
              .givenBackPaise = row->givenBackPaise};
  for (const auto& b : account.bills)
    if (b.casualty) f.casualtyBills.push_back(b.number);
  if (row->settledAt) f.settledAt = RFC3339(*row->settledAt);
  if (row->lastReturn) f.lastReturn = RFC3339(*row->lastReturn);

  // With 10,000 owed, 6,000 of it the company's and 5,000 held, the patient's share is 4,000, so
  // nothing is left to pay and 1,000 goes back. The two max calls keep both results from going
  // below zero, and at most one of them is above it.
  const Paise owed = stayOwed(ctx, *db_, stay.id);
  if (row->payerId != 0) f.companySharePaise = companyShare(ctx, *row, stay.id);
  f.patientSharePaise = owed - f.companySharePaise;
  f.toPayPaise = std::max(f.patientSharePaise - f.heldPaise, Paise());
  f.toRefundPaise = std::max(f.heldPaise - f.patientSharePaise, Paise());
  const bool settled = row->settledAt.has_value();
  // Dues are the figure left at settlement. If 500 was left and 200 has been paid since, 300 is
  // shown. finalOpen gives the same answer with or without this cap.
  if (settled && f.duesPaise > owed) f.duesPaise = owed;
  f.open = finalOpen(owed, f.heldPaise, settled, f.duesPaise);
  return f;
}

// Adds up the unpaid amounts whose category the company covers. An inactive payer takes on
// nothing, which leaves everything owed with the patient.
Paise StayAccounts::companyShare(const Ctx& ctx, const FinalStayRow& stay, std::int64_t stayId) const {
  if (!stay.payerActive) return {};
  const auto covers = splitCovers(stay.covers);
  Paise share;
  for (const auto& s : db_->All(ctx, q::final_unpaid_categories, stayId))
    if (covered(covers, s.category)) share += s.amountPaise;
  return share;
}

std::vector<FinalBillHead> StayAccounts::heads(const Ctx& ctx, std::int64_t stayId, std::int64_t fromVisitId) const {
  std::string packageDetail;
  if (auto p = db_->Maybe(ctx, q::final_package, stayId))
    packageDetail = fmt::format("{} · {} days included", p->name, p->includedDays);
  return billHeads(db_->All(ctx, q::final_head_lines, stayId, stayId), fromVisitId, packageDetail);
}

std::vector<BillDiscount> StayAccounts::discounts(const Ctx& ctx, std::int64_t stayId) const {
  std::vector<BillDiscount> out;
  // The reference is not const so that the strings can be moved out of the rows, which are dropped
  // after the loop.
  for (auto& d : db_->All(ctx, q::final_discounts, stayId))
    out.push_back({.reason = std::move(d.reason), .by = std::move(d.approver), .amountPaise = d.amountPaise});
  return out;
}

// Returns the patient's id with the document so that the print handler can log whose bill was
// printed.
StayDoc StayAccounts::FinalBillDoc(const Ctx& ctx, std::int64_t stayId, std::int64_t letterheadId) const {
  const auto stay = admissions_->Stay(ctx, stayId);
  if (!stay.cancelledAt.empty()) throw refuse(ErrStayEnded, 400);
  const auto account = this->account(ctx, stay);
  const auto f = finalBill(ctx, stay, account);
  pdf::StayBill b{.Paper = branding_->pdfPaper(ctx, letterheadId, "bills"),
                  .Title = "FINAL BILL",
                  .Number = f.billNumber.find_first_not_of(" \t") != std::string::npos ? f.billNumber : stay.number,
                  .Printed = stayBillTime(clock_->now()),
                  .PatientName = stay.patientName,
                  .PatientCode = stay.patientCode,
                  .AgeSex = stay.ageSex,
                  .Admission = stay.number,
                  .Under = stay.consultant,
                  .Admitted = finalLocalTime(stay.admittedAt),
                  .Left = finalLocalTime(stay.dischargedAt),
                  .Payer = stay.payer,
                  .Charged = f.totalPaise,
                  .Paid = f.paidPaise,
                  .Held = f.heldPaise,
                  .Note = std::string(kFinalNote)};
  b.Bed = stay.bed;
  if (!stay.ward.empty()) b.Bed += b.Bed.empty() ? stay.ward : ", " + stay.ward;

  // These two sums show how far the printed rows are from the total. Heads of 10,000, listed
  // discounts of 500 and a total of 9,300 leave 200 unexplained, which is printed as a further
  // discount of -200.
  Paise headSum, discountSum;
  for (const auto& h : f.heads) {
    std::string detail = h.detail;
    // billHeads leaves the casualty detail empty because it does not know the bill numbers; they
    // are put in here.
    if (h.head == kFinalHeadNames[HeadCasualty]) detail = joined(f.casualtyBills, ", ");
    if (h.head == kFinalHeadNames[HeadVisits] && !detail.empty()) detail += " visits";
    b.Heads.push_back({.Description = h.head, .From = std::move(detail), .Amount = h.amountPaise});
    headSum += h.amountPaise;
  }
  for (const auto& d : f.discounts) {
    b.Heads.push_back({.Description = "Discount — " + d.by, .From = d.reason, .Amount = -d.amountPaise});
    discountSum += d.amountPaise;
  }
  // Heads are gross; line discounts given outside the listed ones show as one more line, so the
  // heads add up to the total.
  if (headSum - discountSum > f.totalPaise)
    b.Heads.push_back({.Description = "Discount", .Amount = f.totalPaise + discountSum - headSum});

  printStayBillDays(account, b);

  auto& t = b.Totals;
  t.push_back({"Total", f.totalPaise, true});
  if (f.onAccountPaise > Paise()) t.push_back({"On account · " + f.payer, -f.onAccountPaise});
  // Money given back is counted as deposit here and added again below. For a total of 4,000 and a
  // deposit of 5,000, the rows read 4,000, -5,000 and 1,000 given back, which comes to nothing
  // left to pay.
  if (const Paise fromDeposits = f.fromDepositsPaise + f.givenBackPaise; fromDeposits > Paise())
    t.push_back({"Deposits " + joined(f.deposits, ", "), -fromDeposits});
  if (f.paidMoneyPaise > Paise()) t.push_back({"Paid", -f.paidMoneyPaise});
  // A settled stay that is open again and has no dues falls through to the last branch, which
  // shows what is to be paid or given back now.
  const bool settled = !f.settledAt.empty();
  if (settled && !f.open && f.duesPaise == Paise()) {
    if (f.givenBackPaise > Paise()) t.push_back({"Deposit given back", f.givenBackPaise});
    t.push_back({"Settled — nothing left to pay", Paise(), true});
  } else if (settled && f.duesPaise > Paise()) {
    t.push_back({"Left due · " + f.duesReason, f.duesPaise, true});
  } else {
    if (f.heldPaise > Paise()) t.push_back({"Deposits held", -f.heldPaise});
    if (f.companySharePaise > Paise()) t.push_back({"On account · " + f.payer, -f.companySharePaise});
    // Less than one paisa means no refund, so "To pay" is printed even when it is zero.
    if (f.toRefundPaise < Paise(1))
      t.push_back({"To pay", f.toPayPaise, true});
    else
      t.push_back({"Deposit to give back", f.toRefundPaise, true});
  }
  return {pdf::StayBillSheet(b), stay.patientId};
}

}  // namespace sv::service
