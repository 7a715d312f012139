/*
 * Lists, saves, reorders and closes wards together with their beds, and gathers what the wards
 * screen shows. A save tidies and checks its input, writes the ward and its beds in one
 * transaction, then finds the ward again through the same listing the screen uses, so its rates
 * and in-charge name are read rather than echoed. Refusals are thrown as errors, and one thrown
 * inside a transaction's callback skips the writes still to come. The clock supplies the local day
 * that decides which beds are out of use.
 */
#include "modules/wards/wards.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "domain/tables.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/rows.hpp"
#include "modules/wards/stay_money.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// A calendar date written YYYY-MM-DD.
bool calendarDate(std::string_view s) {
  // The length is tested first, so the fixed positions read here and in the loop exist.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  // Shape alone would let 2025-02-30 through; startOfDay has the last word on whether the text
  // stands for a day.
  return startOfDay(s).has_value();
}

// An id of 0 means no charge and passes without a query; for another id a count of 0 is refused.
void checkCharge(const Ctx& ctx, store::DB& db, std::int64_t itemId) {
  if (itemId != 0 && db.Value<std::int64_t>(ctx, q::ward_bed_item_count, itemId) == 0) throw refuse(ErrWardCharge, 400);
}

}  // namespace

// Dates written YYYY-MM-DD sort as text, so no parsing is needed. The last day is included: until
// 2025-03-10 the bed is out on the 10th and back in use on the 11th. Without a reason the bed is
// in use whatever the date says.
bool outOfUse(std::string_view reason, std::string_view until, std::string_view today) {
  return !reason.empty() && (until.empty() || until >= today);
}

Wards::Wards(store::DB& db, const StayMoney& money, const Clock& clock) : db_(&db), money_(&money), clock_(&clock) {}

std::vector<Ward> Wards::List(const Ctx& ctx) const {
  std::vector<Ward> out;
  // Ward id to its index in out. An index stays right when push_back moves the vector's elements,
  // where a pointer would not.
  std::map<std::int64_t, std::size_t> at;
  try {
    for (auto& r : db_->All(ctx, q::ward_list)) {
      at[r.id] = out.size();
      Ward w{.id = r.id,
             .name = std::move(r.name),
             .kind = std::move(r.kind),
             .bedsFor = std::move(r.bedsFor),
             .bedItemId = r.bedItemId,
             .nursingItemId = r.nursingItemId,
             .bedRatePaise = r.bedRatePaise,
             .nursingRatePaise = r.nursingRatePaise,
             .beds = {},
             .intensiveCare = r.intensiveCare,
             .depositPaise = r.depositPaise,
             .inChargeId = r.inChargeId,
             .inCharge = {}};
      w.inCharge = std::move(r.inCharge);
      out.push_back(std::move(w));
    }
  } catch (const std::exception& e) {
    throw wrap(e, "reading the wards");
  }
  // Read once, so that the beds are all judged by the same day even if midnight passes during the
  // loop.
  const std::string today = localDay(clock_->now());
  try {
    for (auto& b : db_->All(ctx, q::ward_beds)) {
      auto it = at.find(b.wardId);
      if (it == at.end()) continue;  // a ward opened since the first read
      const bool off = outOfUse(b.outReason, b.outUntil, today);
      out[it->second].beds.push_back({.id = b.id,
                                      .label = std::move(b.label),
                                      .outReason = std::move(b.outReason),
                                      .outUntil = std::move(b.outUntil),
                                      .outOfUse = off});
    }
  } catch (const std::exception& e) {
    throw wrap(e, "reading the beds");
  }
  return out;
}

service::Building Wards::Building(const Ctx& ctx) const {
  service::Building b;
  b.wards = List(ctx);
  for (const auto& w : b.wards) b.beds += static_cast<std::int64_t>(w.beds.size());
  b.settings = Settings(ctx);
  b.stay = StaySettings(ctx);
  const std::string prefix = fmt::format("DR-{:04}-", localParts(clock_->now()).year);
  std::int64_t numbered = 0;
  try {
    numbered = money_->depositsNumbered(ctx, prefix);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the deposit receipts");
  }
  // One more than the count under this year's prefix: 12 in 2025 gives DR-2025-0013, none gives
  // DR-2025-0001. Nothing is reserved here, so two readers may see the same number.
  b.nextDepositReceipt = fmt::format("{}{:04}", prefix, numbered + 1);
  b.items = db_->All(ctx, q::ward_charge_items, "bed");
  b.visitItems = db_->All(ctx, q::ward_charge_items, "consultation");
  return b;
}

Ward Wards::Save(const Ctx& ctx, const WardInput& sent) const {
  // Trimming and defaults change the input, so a copy is worked on; the later steps must use it
  // and not what was sent.
  WardInput in = sent;
  in.name = std::string(trimSpace(in.name));
  if (in.kind.empty()) in.kind = "general";
  if (in.bedsFor.empty()) in.bedsFor = "any";
  const auto& t = tables();
  if (in.name.empty() || !t.wardKinds.contains(in.kind) || !t.bedsForValues.contains(in.bedsFor) || in.beds.empty() ||
      in.depositPaise.value() < 0)
    throw refuse(ErrWardShape, 400);
  // A kind listed as intensive sets the flag whatever was sent; for the other kinds the sender's
  // choice stands.
  if (t.intensiveKinds.contains(in.kind)) in.intensiveCare = true;

  // Labels in capitals, so that b1 and B1 in one save clash. Labels of other wards are compared
  // later, in saveBeds.
  std::set<std::string> seen;
  for (auto& bed : in.beds) {
    bed.label = std::string(trimSpace(bed.label));
    bed.outReason = std::string(trimSpace(bed.outReason));
    if (bed.label.empty() || !seen.insert(asciiUpper(bed.label)).second) throw refuse(ErrBedLabel, 400);
    // A date means nothing without a reason, so it is dropped before it could be checked or
    // stored.
    if (bed.outReason.empty()) bed.outUntil.clear();
    if (!bed.outUntil.empty() && !calendarDate(bed.outUntil)) throw refuse(ErrBedLabel, 400);
  }
  checkCharge(ctx, *db_, in.bedItemId);
  checkCharge(ctx, *db_, in.nursingItemId);
  // The table's reference would refuse it too, but with the database's words.
  if (in.inChargeId != 0 && db_->Value<std::int64_t>(ctx, q::ward_staff_count, in.inChargeId) == 0)
    throw refuse(ErrInCharge, 400);
  // Placed after the checks above, so that nobody is asked to confirm input they would refuse.
  // With confirm set, the beds are not counted at all.
  if (!in.confirm)
    if (auto warnings = overRegistered(ctx, in); !warnings.empty()) throw Warnings(std::move(warnings));

  // Takes the inserted id when the ward is new. It lives outside the callback because the search
  // after the transaction needs it.
  std::int64_t id = in.id;
  try {
    db_->InTx(ctx, [&](store::Tx& tx) {
      const auto bedItem = store::orNull(in.bedItemId), nursingItem = store::orNull(in.nursingItemId),
                 inCharge = store::orNull(in.inChargeId);
      if (id != 0) {
        if (tx.Exec(ctx, q::ward_update, in.name, in.kind, in.bedsFor, bedItem, nursingItem, in.intensiveCare,
                    in.depositPaise.value(), inCharge, id)
                .rowsAffected == 0)
          throw Error(ErrNotFound);
      } else {
        auto position = tx.Value<std::int64_t>(ctx, q::ward_next_position);
        id = tx.InsertID(ctx, q::ward_insert, in.name, in.kind, in.bedsFor, position, bedItem, nursingItem,
                         in.intensiveCare, in.depositPaise.value(), inCharge);
      }
      // The ward goes first because a new ward's beds need its id. The beds use the same
      // transaction, so a refused bed takes the ward's changes back with it.
      saveBeds(ctx, store::On(*db_, tx), id, in.beds);
    });
  } catch (const std::exception& e) {
    // A clash with a unique index becomes the refusal that asks for a name of the ward's own;
    // other errors pass on unchanged.
    if (store::IsUniqueViolation(e)) throw refuse(ErrWardShape, 400);
    throw;
  }
  for (auto& w : List(ctx))
    if (w.id == id) return w;
  throw Error(ErrNotFound);
}

// Makes the stored beds match the list sent: a stored bed left out is deleted, one with an id
// updated, one with id 0 inserted. The lock is taken before the reads it guards, so a concurrent
// save cannot add a label between the comparison and the writes.
void Wards::saveBeds(const Ctx& ctx, store::On tx, std::int64_t wardId, const std::vector<Bed>& beds) const {
  // Labels are checked against the other open wards one save at a time: no index guards them.
  if (tx.tx()) store::LockCounter(ctx, *tx.tx(), "bed labels");
  std::set<std::int64_t> kept;
  for (const auto& b : beds)
    if (b.id != 0) kept.insert(b.id);
  for (const auto& stored : tx.All(ctx, q::ward_stored_beds, wardId)) {
    if (kept.contains(stored.id)) continue;
    // Throwing here also takes back the beds deleted earlier in this loop, as they share the
    // transaction.
    if (stored.used)
      throw Error(ErrBedKept, fmt::format("{}: {} has had patients — take it out of use instead", ErrBedKept.text,
                                          stored.label))
          .asRefusal(400);
    tx.Exec(ctx, q::ward_bed_delete, stored.id);
  }
  std::set<std::string> elsewhere;
  for (const auto& label : tx.All<std::string>(ctx, q::ward_other_labels, wardId)) elsewhere.insert(asciiUpper(label));
  for (const auto& b : beds)
    if (elsewhere.contains(asciiUpper(b.label)))
      throw Error(ErrBedLabel, fmt::format("{} — {} is already a bed in another ward", ErrBedLabel.text, b.label))
          .asRefusal(400);
  // The place in the list is stored with the bed, counting from 0, so the order sent is the order
  // written.
  std::int64_t k = 0;
  for (const auto& b : beds) {
    if (b.id != 0) {
      // The ward id goes along with the bed id, and an update that changes no row ends the save.
      if (tx.Exec(ctx, q::ward_bed_update, b.label, k, b.outReason, b.outUntil, b.id, wardId).rowsAffected == 0)
        throw Error(ErrNotFound);
    } else {
      tx.Exec(ctx, q::ward_bed_insert, wardId, b.label, k, b.outReason, b.outUntil);
    }
    ++k;
  }
}

std::vector<std::string> Wards::overRegistered(const Ctx& ctx, const WardInput& in) const {
  const auto registered = Settings(ctx).registeredBeds;
  if (registered == 0) return {};
  // This ward's stored beds are left out because the sent ones replace them. Registered for 30
  // with 27 elsewhere, three sent beds make 30 and pass, four make 31 and warn. Sent beds that are
  // out of use count too.
  const auto total =
      db_->Value<std::int64_t>(ctx, q::ward_other_bed_count, in.id) + static_cast<std::int64_t>(in.beds.size());
  if (total <= registered) return {};
  return {fmt::format("This makes {} beds; the nursing home is registered for {}. Inspectors count beds, so the "
                      "registration may need changing first.",
                      total, registered)};
}

void Wards::Reorder(const Ctx& ctx, const std::vector<std::int64_t>& ids) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    // An id given twice ends at its later place: 7, 3, 7 leaves ward 7 at 3 and ward 3 at 2.
    std::int64_t i = 0;
    for (auto id : ids) tx.Exec(ctx, q::ward_set_position, ++i, id);
  });
}

void Wards::Close(const Ctx& ctx, std::int64_t id) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    // The ward row is held before its beds are counted: an admission into it holds the row as
    // well, so one waits for the other and the count sees a stay committed meanwhile.
    if (!tx.Maybe<std::int64_t>(ctx, q::ward_lock, id)) throw Error(ErrNotFound);
    // A stay in a closed ward would leave the board with its patient still in the bed.
    if (tx.Value<std::int64_t>(ctx, q::ward_occupied_count, id) > 0) throw refuse(ErrWardOccupied, 400);
    if (tx.Exec(ctx, q::ward_close, clock_->now(), id).rowsAffected == 0) throw Error(ErrNotFound);
  });
}

bool Wards::HasWards(const Ctx& ctx) const { return db_->Value<std::int64_t>(ctx, q::ward_open_count) > 0; }

}  // namespace sv::service
