/*
 * Takes deposits for a stay or for a waiting admission request, gives them back on a voucher, and
 * sums what is held and what came in cash. Taking and giving back follow one path: inside a
 * transaction they lock the stay's or request's row, check the money under that lock, draw a
 * number and insert a row; afterwards they publish the change and read the row back. A refund is a
 * row of its own that carries the id of the deposit it returns. The cash check for a bill locks
 * the same stay row, so it takes turns with deposits.
 */
#include "modules/staybilling/deposits.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "domain/records.hpp"
#include "modules/staybilling/queries.hpp"
#include "modules/staybilling/rows.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/wards.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Returns a view of the argument for modes other than "upi", so the caller's string must outlive
// the result.
std::string_view modeWord(std::string_view mode) { return mode == "upi" ? "UPI" : mode; }

// The ward's flag or one of the three kinds is enough; advanceTax charges nothing for such a ward.
bool intensive(const DepositWard& w) {
  return w.intensiveCare || w.kind == "icu" || w.kind == "ccu" || w.kind == "nicu";
}

// Takes the row by value so its strings can be moved out rather than copied.
Deposit view(DepositListRow r) {
  Deposit d{.id = r.id,
            .number = std::move(r.number),
            .kind = std::move(r.kind),
            .amountPaise = r.amountPaise,
            .mode = std::move(r.mode),
            .reference = std::move(r.reference),
            .receivedFrom = std::move(r.receivedFrom),
            .takenBy = std::move(r.takenBy),
            .refundOf = std::move(r.refundOf),
            .returnedAs = std::move(r.returnedAs)};
  // A time that cannot be parsed leaves `at` at its default instead of failing the whole read.
  if (auto t = ParseSQLTime(r.createdAt)) d.at = RFC3339(*t);
  return d;
}

}  // namespace

// Keeps the cash already taken both in the message and in `Taken`, and marks itself a refusal with
// status 400 like the other refusals here.
CashCeilingError::CashCeilingError(Paise taken)
    : Error(fmt::format("cash for one stay must stay under ₹2,00,000 (section 269ST of the Income Tax Act) — {} has "
                        "already been taken in cash; take this by UPI or card",
                        taken.Display())),
      Taken(taken) {
  refusal_ = true;
  status_ = 400;
}

// Copies as the full type, so `Taken` survives when the error is held through its base.
std::shared_ptr<const Error> CashCeilingError::clone() const { return std::make_shared<CashCeilingError>(*this); }

// Only addresses are kept, so the four arguments must outlive this object.
Deposits::Deposits(store::DB& db, realtime::Hub& hub, const Wards& wards, const Clock& clock)
    : db_(&db), hub_(&hub), wards_(&wards), clock_(&clock) {}

Deposit Deposits::TakeDeposit(const Ctx& ctx, DepositInput in, const Staff& by) const {
  in.mode = std::string(trimSpace(in.mode));
  if (in.amountPaise <= Paise() || (in.mode != "cash" && in.mode != "upi" && in.mode != "card"))
    throw refuse(ErrDepositShape, 400);
  // Exactly one of the two ids must be set: both zero and both given are refused alike.
  if ((in.admissionId != 0) == (in.requestId != 0)) throw refuse(ErrDepositFor, 400);
  const std::string reference(trimSpace(in.reference));
  const std::string from(trimSpace(in.receivedFrom));
  // The clinic's choice of advance tax is a setting, not money; it is read before the lock.
  const bool taxAtReceipt = in.admissionId != 0 && wards_->StaySettings(ctx).depositGst == "at_receipt";

  std::int64_t id = 0;
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    std::int64_t patient = 0;
    // The row is locked before the cash is summed, so two desks taking cash for one stay are
    // counted one after the other. A stay must still be open and a request still waiting.
    if (in.admissionId != 0) {
      const auto stay = on.Maybe(ctx, q::deposit_lock_stay, in.admissionId);
      if (!stay) throw Error(ErrNotFound);
      if (!stay->open) throw refuse(ErrStayEnded, 400);
      patient = stay->patientId;
    } else {
      const auto request = on.Maybe(ctx, q::deposit_lock_request, in.requestId);
      if (!request) throw Error(ErrNotFound);
      if (request->status != "waiting") throw refuse(ErrRequestDealt, 400);
      patient = request->patientId;
    }
    if (in.mode == "cash") checkStayCash(ctx, on, in.admissionId, in.requestId, in.amountPaise);
    // Both parts stay zero for a request's deposit, or when the clinic does not tax at receipt.
    const AdvanceTax tax = taxAtReceipt ? advanceTax(ctx, on, in.admissionId, in.amountPaise) : AdvanceTax{};
    const std::string number = nextNumber(ctx, tx, "DR");
    id = on.InsertID(ctx, q::deposit_insert, number, "deposit", patient, store::orNull(in.admissionId),
                     store::orNull(in.requestId), in.amountPaise.value(), in.mode, reference, from, tax.taxable.value(),
                     tax.gst.value(), by.id, std::optional<std::int64_t>());
    if (in.admissionId != 0) {
      std::string text =
          fmt::format("Deposit {} · {} · {}", number, in.amountPaise.Display(), modeWord(in.mode));
      if (!from.empty()) text += " · from " + from;
      stayEvent(ctx, on, in.admissionId, by.id, "deposit", text);
    }
  });
  // Published only once the transaction has gone through; a refusal throws before this, so no
  // screen is told of a deposit that was not kept.
  moneyMoved(ctx, in.admissionId);
  return deposit(ctx, id);
}

Deposit Deposits::GiveBack(const Ctx& ctx, std::int64_t id, std::string_view reference, const Staff& by) const {
  const std::string ref(trimSpace(reference));
  std::int64_t voucher = 0;
  std::int64_t stayId = 0;
  try {
    db_->InTx(ctx, [&](store::Tx& tx) {
      store::On on(*db_, tx);
      auto head = on.Maybe(ctx, q::deposit_head, id);
      if (!head || head->kind != "deposit") throw Error(ErrNotFound);
      if (head->requestId != 0) {
        // An admission moving the request's deposits to its stay holds the request's row; read
        // the deposit again after it, for the stay it now belongs to.
        on.Maybe(ctx, q::deposit_lock_request, head->requestId);
        head = on.One(ctx, q::deposit_head, id);
      }
      // The stay comes after the request, and the id is taken from the second read, so a deposit
      // that has just moved locks its new stay.
      if (head->admissionId != 0) on.Maybe(ctx, q::deposit_lock_stay, head->admissionId);
      const Paise holding = held(ctx, on, head->admissionId, head->requestId);
      // Asked before the amount held, so a deposit already returned is reported as returned even
      // when the money held is short as well.
      if (on.Value<std::int64_t>(ctx, q::deposit_given_back, id) > 0) throw refuse(ErrDepositReturned, 400);
      // A deposit goes back whole or not at all, measured against what the stay or request holds
      // altogether. With ₹4,000 held, a ₹3,000 deposit can be returned and a ₹5,000 one cannot.
      if (holding < head->amountPaise) throw refuse(ErrDepositUsed, 400);
      const std::string number = nextNumber(ctx, tx, "DV");
      voucher = on.InsertID(ctx, q::deposit_insert, number, "refund", head->patientId, store::orNull(head->admissionId),
                            store::orNull(head->requestId), head->amountPaise.value(), head->mode, ref,
                            head->receivedFrom, std::int64_t{0}, std::int64_t{0}, by.id, id);
      if (head->admissionId != 0)
        stayEvent(ctx, on, head->admissionId, by.id, "deposit_back",
                  fmt::format("Deposit {} given back · {} · {} · {}", head->number, number,
                              head->amountPaise.Display(), modeWord(head->mode)));
      stayId = head->admissionId;
    });
  } catch (const std::exception& e) {
    // The one voucher a deposit may have was written by another desk meanwhile.
    if (!isRefusal(e) && store::IsUniqueViolation(e)) throw refuse(ErrDepositReturned, 400);
    throw;
  }
  moneyMoved(ctx, stayId);
  return deposit(ctx, voucher);
}

DepositAccount Deposits::StayDeposits(const Ctx& ctx, std::int64_t stayId) const {
  const auto asked = db_->Maybe<std::int64_t>(ctx, q::deposit_stay_asked, stayId);
  if (!asked) throw Error(ErrNotFound);
  auto out = depositAccount(ctx, stayId, 0);
  out.askedPaise = Paise(*asked);
  return out;
}

DepositAccount Deposits::RequestDeposits(const Ctx& ctx, std::int64_t requestId) const {
  if (!db_->Maybe<std::int64_t>(ctx, q::deposit_request_exists, requestId)) throw Error(ErrNotFound);
  auto out = depositAccount(ctx, 0, requestId);
  // The request is known to exist by now, so a missing amount means nothing was asked and counts
  // as zero.
  out.askedPaise = Paise(db_->Maybe<std::int64_t>(ctx, q::deposit_request_asked, requestId).value_or(0));
  return out;
}

// One id is set and the other zero; a stay id wins if both are given.
DepositAccount Deposits::depositAccount(const Ctx& ctx, std::int64_t stayId, std::int64_t requestId) const {
  DepositAccount out;
  const auto rows = stayId != 0 ? db_->All(ctx, q::deposit_rows.with(q::deposit_rows_when::stay), stayId)
                                : db_->All(ctx, q::deposit_rows.with(q::deposit_rows_when::request), requestId);
  for (auto r : rows) out.deposits.push_back(view(std::move(r)));
  out.heldPaise = held(ctx, *db_, stayId, requestId);
  out.cashTakenPaise = cashTaken(ctx, *db_, stayId, requestId);
  return out;
}

Deposit Deposits::deposit(const Ctx& ctx, std::int64_t id) const {
  auto row = db_->Maybe(ctx, q::deposit_rows.with(q::deposit_rows_when::id), id);
  if (!row) throw Error(ErrNotFound);
  return view(std::move(*row));
}

// Takes a connection or an open transaction: GiveBack passes its transaction to see the sum under
// its locks, while depositAccount reads straight from the database.
Paise Deposits::held(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const {
  if (stayId != 0) return Paise(on.Value<std::int64_t>(ctx, q::deposit_held_stay, stayId, stayId));
  return Paise(on.Value<std::int64_t>(ctx, q::deposit_held_request, requestId));
}

Paise Deposits::cashTaken(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const {
  if (stayId != 0) return Paise(on.Value<std::int64_t>(ctx, q::deposit_cash_stay, stayId, stayId));
  return Paise(on.Value<std::int64_t>(ctx, q::deposit_cash_request, requestId));
}

// Meant to run inside the payment's transaction, since the lock must last until the cash is
// recorded. A bill that belongs to no stay has no ceiling here.
void Deposits::checkCashCeiling(const Ctx& ctx, store::On tx, std::int64_t invoiceId, Paise amount) const {
  const auto stayId = tx.Value<std::int64_t>(ctx, q::deposit_bill_stay, invoiceId);
  if (stayId == 0) return;
  tx.Maybe(ctx, q::deposit_lock_stay, stayId);
  checkStayCash(ctx, tx, stayId, 0, amount);
}

void Deposits::checkStayCash(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId,
                             Paise amount) const {
  const Paise taken = cashTaken(ctx, on, stayId, requestId);
  // Reaching the ceiling is already too much: at ₹2,00,000 with ₹1,50,000 taken, ₹50,000 is
  // refused and ₹49,999 passes.
  if (amount >= kCashCeiling - taken) throw CashCeilingError(taken);
}

// Returns zeros when no tax is due: no stay, a clinic not registered for GST, an unknown ward or
// an exempt room. A bed rate of 500,000 paise is still exempt; 500,001 is not.
AdvanceTax Deposits::advanceTax(const Ctx& ctx, store::On on, std::int64_t stayId, Paise amount) const {
  if (stayId == 0 || !gstRegistered(ctx, on)) return {};
  const auto ward = on.Maybe(ctx, q::deposit_stay_ward, stayId);
  // A room of ₹5,000 a day or less, or in intensive care, carries no GST.
  if (!ward || intensive(*ward) || ward->bedRatePaise <= Paise(500'000)) return {};
  const Paise gst = amount.TaxIncluded(500);
  // The taxable part is what remains after the tax, so the two add up to the amount exactly,
  // whatever the rounding.
  return {amount - gst, gst};
}

// Numbers run per prefix and local year, since both are in the stem: after DR-2026-0041 comes
// DR-2026-0042, and a new year starts a new run. Past 9999 the number simply grows a digit.
std::string Deposits::nextNumber(const Ctx& ctx, store::Tx& tx, std::string_view prefix) const {
  const std::string stem = fmt::format("{}-{:04}-", prefix, localParts(clock_->now()).year);
  // Locked before the highest number is read; otherwise two desks could read the same one and draw
  // the same next number.
  store::LockCounter(ctx, tx, stem);
  return fmt::format("{}{:04}", stem, highest(ctx, store::On(*db_, tx), stem) + 1);
}

std::int64_t Deposits::highest(const Ctx& ctx, store::On on, std::string_view stem) const {
  // The first value is the position just after the stem, where the digits begin: "DR-2026-" has 8
  // characters, so 9.
  return on.Value<std::int64_t>(ctx, q::deposit_highest, static_cast<std::int64_t>(stem.size()) + 1,
                                std::string(stem) + "%");
}

DepositSums Deposits::sums(const Ctx& ctx, store::On on, std::string_view kind, Time from, Time to) const {
  const auto r = on.One(ctx, q::deposit_sums, kind, from, to);
  return {r.count, r.sumPaise, r.cashPaise};
}

// The caller must already hold the request's row in this transaction, because GiveBack waits on
// that row before it reads which stay a deposit belongs to.
void Deposits::moveDeposits(const Ctx& ctx, store::On tx, std::int64_t requestId, std::int64_t stayId) const {
  tx.Exec(ctx, q::deposit_move, stayId, requestId);
}

// Billing hears of every change, with stay id 0 for a request's deposit; the ward hears only when
// there is a stay.
void Deposits::moneyMoved(const Ctx& ctx, std::int64_t stayId) const {
  hub_->Publish(ctx, {.topic = realtime::topic::Billing,
                      .kind = realtime::kind::Deposit,
                      .payload = realtime::payload::Admission{stayId}});
  if (stayId != 0)
    hub_->Publish(ctx,
                  {.topic = realtime::topic::Ward, .kind = realtime::kind::Deposit, .payload = realtime::payload::Id{stayId}});
}

}  // namespace sv::service
