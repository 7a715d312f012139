// Home collections: the desk books a visit to the patient's house with its bill raised at once,
// the lab records the draw there, and an unpaid booking can be cancelled with all it opened.
#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/printing.hpp"
#include "modules/lab/samples.hpp"
#include "domain/tables.hpp"
#include "core/wrapped.hpp"
#include "modules/lab/lab_rows.hpp"
#include "modules/lab/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// A bill that is paid, or settled on account ("due"), cannot be cancelled with its booking.
bool settled(std::string_view billStatus) { return billStatus == "paid" || billStatus == "due"; }

std::optional<std::int64_t> positive(std::int64_t id) {
  if (id > 0) return id;
  return std::nullopt;
}

// Whether the staff member exists: a collector is named by id, and an unknown one is refused
// before anything is stored.
void checkStaff(const Ctx& ctx, store::DB& db, std::int64_t staffId) {
  if (!db.Maybe<std::int64_t>(ctx, q::home_collector_exists, staffId)) throw Error(ErrNotFound);
}

}  // namespace

std::vector<HomeCollection> Samples::homes(const Ctx& ctx, std::vector<HomeCollectionRow> rows) const {
  std::vector<HomeCollection> out;
  for (auto& r : rows) {
    const bool paid = r.billStatus == "paid";
    HomeCollection h{.id = r.id,
                     .patientId = r.patientId,
                     .patientName = std::move(r.patientName),
                     .ageSex = ageSex(r.ageYears, r.sex),
                     .phone = std::move(r.phone),
                     .day = std::move(r.day),
                     .slot = std::move(r.slot),
                     .address = std::move(r.address),
                     .collectorId = r.collectorId,
                     .collector = std::move(r.collector),
                     .note = std::move(r.note),
                     .status = std::move(r.status),
                     .invoiceId = r.invoiceId,
                     .paid = paid,
                     .paidMode = std::move(r.paidMode),
                     .duePaise = Paise(paid || r.invoiceId == 0 ? 0 : r.totalPaise)};
    wrapped("reading the collection's tubes", [&] {
      for (auto& t : db_->All(ctx, q::home_collection_tubes, h.id))
        h.tubes.push_back(
            {.tube = t.tube, .label = tubeLabel(t.tube), .number = std::move(t.number), .status = std::move(t.status)});
      std::set<std::string, std::less<>> toDraw;
      for (const auto& t : db_->All(ctx, q::home_collection_tests, r.visitId)) {
        h.tests += (h.tests.empty() ? "" : ", ") + t.name;
        if (t.inTube || t.status == "completed" || !toDraw.insert(t.tube).second) continue;
        h.tubes.push_back({.tube = t.tube, .label = tubeLabel(t.tube), .status = "to_draw"});
      }
    });
    out.push_back(std::move(h));
  }
  return out;
}

HomeCollection Samples::home(const Ctx& ctx, std::int64_t bookingId) const {
  auto found = homes(ctx, db_->All(ctx, q::home_collections_shown.with(q::home_collections_shown_when::id), bookingId));
  if (found.empty()) throw Error(ErrNotFound);
  return found.front();
}

HomeDayList Samples::HomeDay(const Ctx& ctx, std::string_view day) const {
  HomeDayList out{.day = day.empty() ? localDay(clock_->now()) : std::string(day)};
  out.collections =
      homes(ctx, db_->All(ctx, q::home_collections_shown.with(q::home_collections_shown_when::day), out.day));
  return out;
}

HomeCollection Samples::BookHome(const Ctx& ctx, const BookHomeRequest& in, const Staff& by) const {
  const auto address = std::string(trimSpace(in.address));
  const auto day = startOfDay(in.day);
  bool ok = day && in.day >= localDay(clock_->now()) && re2::RE2::FullMatch(in.slot, tables().slotTimePattern) &&
            !address.empty() && !in.tests.empty();
  if (ok) {
    // Every test must be an active lab item of the rate card.
    std::set<std::int64_t> wanted(in.tests.begin(), in.tests.end());
    const auto ids = fmt::format("[{}]", fmt::join(wanted, ","));
    ok = db_->Value<std::int64_t>(ctx, q::home_lab_items_among, ids) == static_cast<std::int64_t>(wanted.size());
  }
  if (!ok) throw refuse(ErrHomeBooking);
  if (!db_->Maybe<std::int64_t>(ctx, q::home_patient_exists, in.patientId)) throw Error(ErrNotFound);
  if (in.collectorId > 0) checkStaff(ctx, *db_, in.collectorId);

  std::vector<LineRequest> lines;
  for (auto id : in.tests) lines.push_back({.rateItemId = id, .qty = 1});
  // The visit, its bill and the booking are one step: a failure anywhere leaves none of them, so
  // no unpaid bill waits at the desk for a collection nobody booked.
  Invoice bill;
  std::int64_t id = 0;
  db_->InTx(ctx, [&](store::Tx& tx) {
    std::int64_t visit = 0;
    wrapped("booking the collection", [&] { visit = tx.InsertID(ctx, q::home_visit_insert, in.patientId, in.day); });
    bill = billing_->createInvoiceTx(ctx, tx, in.patientId, visit, "reception", by.id, lines);
    wrapped("booking the collection", [&] {
      id = tx.InsertID(ctx, q::home_collection_insert, in.patientId, visit, bill.id, in.day, in.slot, address,
                       positive(in.collectorId), std::string(trimSpace(in.note)), by.id, clock_->now());
    });
  });
  billing_->announcePending(ctx, bill);
  // The address is a convenience for the next booking; the booking stands without it.
  alsoTry(log_, "keeping a home collection's address on the patient",
          [&] { db_->Exec(ctx, q::home_patient_keep_address, address, in.patientId); });
  changed(ctx);
  return home(ctx, id);
}

std::vector<Sample> Samples::CollectHome(const Ctx& ctx, std::int64_t bookingId, const Draw& draw,
                                         const Staff& by) const {
  const auto h = home(ctx, bookingId);
  if (h.status != "booked") throw refuse(ErrSampleMoved);
  const auto visit = db_->Value<std::int64_t>(ctx, q::home_collection_visit, bookingId);
  if (draw.collectorId != 0) checkStaff(ctx, *db_, draw.collectorId);
  const auto collector = draw.collectorId != 0 ? draw.collectorId : h.collectorId != 0 ? h.collectorId : by.id;
  return collect(ctx, visit, draw.notDrawn, collector, bookingId, by);
}

void Samples::CancelHome(const Ctx& ctx, std::int64_t bookingId) const {
  const auto h = home(ctx, bookingId);
  if (h.status != "booked") throw refuse(ErrSampleMoved);
  const auto bill = db_->One(ctx, q::home_collection_bill, bookingId);
  if (settled(bill.billStatus)) throw refuse(ErrHomePaid);
  cancelVisit(ctx, bill.visitId, h.invoiceId, bookingId);
}

void Samples::cancelVisit(const Ctx& ctx, std::int64_t visitId, std::int64_t invoiceId, std::int64_t bookingId) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    const auto now = clock_->now();
    wrapped("cancelling the collection", [&] {
      // A payment taken since the booking was read keeps the bill and everything on it.
      if (invoiceId > 0 &&
          settled(tx.Maybe<std::string>(ctx, q::home_invoice_status_for_update, invoiceId).value_or("")))
        throw refuse(ErrHomePaid);
      tx.Exec(ctx, q::home_orders_cancel, now, visitId);
      if (invoiceId > 0) tx.Exec(ctx, q::home_invoice_cancel, now, invoiceId);
      tx.Exec(ctx, q::home_visit_cancel, now, visitId);
      if (bookingId > 0 && tx.Exec(ctx, q::home_collection_cancel, bookingId).rowsAffected == 0)
        throw refuse(ErrSampleMoved);
    });
  });
}

}  // namespace sv::service
