// Home collections: the desk books a visit to the patient's house with its bill raised at once,
// the lab records the draw there, and an unpaid booking can be cancelled with all it opened.
#include <algorithm>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/printing.hpp"
#include "modules/lab/samples.hpp"
#include "domain/tables.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

constexpr std::string_view kBookingColumns =
    "SELECT h.id, h.patient_id, p.name, p.age_years, p.sex, COALESCE(p.phone, ''), h.day, h.slot, h.address, "
    "COALESCE(h.collector_id, 0), COALESCE(c.name, ''), h.note, h.status, COALESCE(h.invoice_id, 0), "
    "COALESCE(i.status, ''), COALESCE(i.total_paise, 0), "
    "COALESCE((SELECT y.mode FROM payments y WHERE y.invoice_id = h.invoice_id ORDER BY y.id LIMIT 1), ''), "
    "h.visit_id "
    "FROM home_collections h JOIN patients p ON p.id = h.patient_id "
    "LEFT JOIN staff c ON c.id = h.collector_id LEFT JOIN invoices i ON i.id = h.invoice_id ";

// A bill that is paid, or settled on account ("due"), cannot be cancelled with its booking.
bool settled(std::string_view billStatus) { return billStatus == "paid" || billStatus == "due"; }

std::optional<std::int64_t> positive(std::int64_t id) {
  if (id > 0) return id;
  return std::nullopt;
}

// Whether the staff member exists: a collector is named by id, and an unknown one is refused
// before anything is stored.
void checkStaff(const Ctx& ctx, store::DB& db, std::int64_t staffId) {
  std::int64_t one = 0;
  bool found = false;
  wrapped("reading the collector", [&] {
    found = db.QueryRow(ctx, "SELECT 1 FROM staff WHERE id = ?", staffId).found(one);
  });
  if (!found) throw Error(ErrNotFound);
}

}  // namespace

std::vector<HomeCollection> Samples::homes(const Ctx& ctx, std::string_view where,
                                           std::vector<store::Value> args) const {
  std::vector<HomeCollection> out;
  std::vector<std::int64_t> visits;
  try {
    auto rows = db_->QueryArgs(ctx, std::string(kBookingColumns) + "WHERE " + std::string(where) +
                                    " ORDER BY h.day, h.slot, h.id",
                           args);
    while (rows.next()) {
      HomeCollection h;
      std::optional<std::int64_t> age;
      std::string sex, billStatus, mode;
      std::int64_t total = 0, visit = 0;
      rows.scan(h.id, h.patientId, h.patientName, age, sex, h.phone, h.day, h.slot, h.address, h.collectorId,
                h.collector, h.note, h.status, h.invoiceId, billStatus, total, mode, visit);
      h.ageSex = ageSex(age, sex);
      h.paid = billStatus == "paid";
      h.paidMode = mode;
      h.duePaise = Paise(h.paid || h.invoiceId == 0 ? 0 : total);
      out.push_back(std::move(h));
      visits.push_back(visit);
    }
  } catch (const Error& e) {
    throw wrap(e, "reading home collections");
  }
  for (std::size_t n = 0; n < out.size(); ++n) {
    auto& h = out[n];
    wrapped("reading the collection's tubes", [&] {
      auto drawn = db_->Query(ctx, "SELECT tube, number, status FROM lab_samples WHERE home_collection_id = ? ORDER BY id",
                              h.id);
      while (drawn.next()) {
        HomeTube t;
        std::string number;
        drawn.scan(t.tube, number, t.status);
        t.label = tubeLabel(t.tube);
        t.number = number;
        h.tubes.push_back(std::move(t));
      }
      auto tests = db_->Query(ctx,
                              "SELECT o.description, o.status, CASE WHEN o.sample_id IS NULL THEN 0 ELSE 1 END, "
                              "COALESCE(r.tube, '') FROM orders o LEFT JOIN rate_items r ON r.id = o.rate_item_id "
                              "WHERE o.visit_id = ? AND o.kind = 'lab' AND o.status <> 'cancelled' ORDER BY o.id",
                              visits[n]);
      std::set<std::string, std::less<>> toDraw;
      while (tests.next()) {
        std::string name, status, tube;
        bool inTube = false;
        tests.scan(name, status, inTube, tube);
        h.tests += (h.tests.empty() ? "" : ", ") + name;
        if (inTube || status == "completed" || !toDraw.insert(tube).second) continue;
        h.tubes.push_back({.tube = tube, .label = tubeLabel(tube), .status = "to_draw"});
      }
    });
  }
  return out;
}

HomeCollection Samples::home(const Ctx& ctx, std::int64_t bookingId) const {
  auto found = homes(ctx, "h.id = ?", {store::toValue(bookingId)});
  if (found.empty()) throw Error(ErrNotFound);
  return found.front();
}

HomeDayList Samples::HomeDay(const Ctx& ctx, std::string_view day) const {
  HomeDayList out{.day = day.empty() ? localDay(clock_->now()) : std::string(day)};
  out.collections = homes(ctx, "h.day = ? AND h.status <> 'cancelled'", {store::toValue(out.day)});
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
    std::string ids;
    for (auto id : wanted) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    std::int64_t labItems = 0;
    wrapped("reading the tests", [&] {
      db_->QueryRow(ctx,
                    "SELECT COUNT(*) FROM rate_items WHERE id IN (" + ids + ") AND routes_to = 'lab' AND active = 1")
          .scan(labItems);
    });
    ok = labItems == static_cast<std::int64_t>(wanted.size());
  }
  if (!ok) throw refuse(ErrHomeBooking);
  std::int64_t patientFound = 0;
  wrapped("reading the patient", [&] {
    if (!db_->QueryRow(ctx, "SELECT 1 FROM patients WHERE id = ?", in.patientId).found(patientFound))
      throw Error(ErrNotFound);
  });
  if (in.collectorId > 0) checkStaff(ctx, *db_, in.collectorId);

  std::int64_t visit = 0;
  try {
    visit = db_->InsertID(ctx, nullptr,
                          "INSERT INTO visits (patient_id, token_date, kind, reason, status) "
                          "VALUES (?, ?, 'op', 'Home collection', 'registered')",
                          in.patientId, in.day);
  } catch (const Error& e) {
    throw wrap(e, "booking the collection");
  }
  std::vector<LineRequest> lines;
  for (auto id : in.tests) lines.push_back({.rateItemId = id, .qty = 1});
  Invoice bill;
  try {
    bill = billing_->CreateInvoice(ctx, in.patientId, visit, "reception", by.id, lines);
  } catch (const Error&) {
    // The visit has no bill and no booking: an empty visit is all that stays when this fails.
    alsoTry(log_, "taking back the visit of a home collection that was not billed",
            [&] { db_->Exec(ctx.detached(), "DELETE FROM visits WHERE id = ?", visit); });
    throw;
  }
  std::int64_t id = 0;
  try {
    id = db_->InsertID(ctx, nullptr,
                       "INSERT INTO home_collections (patient_id, visit_id, invoice_id, day, slot, address, "
                       "collector_id, note, status, created_by, created_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'booked', ?, ?)",
                       in.patientId, visit, bill.id, in.day, in.slot, address, positive(in.collectorId),
                       std::string(trimSpace(in.note)), by.id, clock_->now());
  } catch (const Error& e) {
    // An unpaid bill for no booking would wait at the desk and, once paid, put its tests on the
    // bench: the bill and its visit go with the failed booking.
    // The booking's own failure is what the desk is told.
    alsoTry(log_, "cancelling the bill of a home collection that was not booked",
            [&] { cancelVisit(ctx.detached(), visit, bill.id, 0); });
    throw wrap(e, "booking the collection");
  }
  // The address is a convenience for the next booking; the booking stands without it.
  alsoTry(log_, "keeping a home collection's address on the patient", [&] {
    db_->Exec(ctx, "UPDATE patients SET address = ? WHERE id = ? AND (address IS NULL OR address = '')", address,
              in.patientId);
  });
  changed(ctx);
  return home(ctx, id);
}

std::vector<Sample> Samples::CollectHome(const Ctx& ctx, std::int64_t bookingId, const Draw& draw,
                                         const Staff& by) const {
  const auto h = home(ctx, bookingId);
  if (h.status != "booked") throw refuse(ErrSampleMoved);
  std::int64_t visit = 0;
  wrapped("reading the collection's visit", [&] {
    db_->QueryRow(ctx, "SELECT visit_id FROM home_collections WHERE id = ?", bookingId).scan(visit);
  });
  if (draw.collectorId != 0) checkStaff(ctx, *db_, draw.collectorId);
  const auto collector = draw.collectorId != 0 ? draw.collectorId : h.collectorId != 0 ? h.collectorId : by.id;
  return collect(ctx, visit, draw.notDrawn, collector, bookingId, by);
}

void Samples::CancelHome(const Ctx& ctx, std::int64_t bookingId) const {
  const auto h = home(ctx, bookingId);
  if (h.status != "booked") throw refuse(ErrSampleMoved);
  std::int64_t visit = 0;
  std::string billStatus;
  wrapped("reading the collection's bill", [&] {
    db_->QueryRow(ctx,
                  "SELECT h.visit_id, COALESCE(i.status, '') FROM home_collections h "
                  "LEFT JOIN invoices i ON i.id = h.invoice_id WHERE h.id = ?",
                  bookingId)
        .scan(visit, billStatus);
  });
  if (settled(billStatus)) throw refuse(ErrHomePaid);
  cancelVisit(ctx, visit, h.invoiceId, bookingId);
}

void Samples::cancelVisit(const Ctx& ctx, std::int64_t visitId, std::int64_t invoiceId, std::int64_t bookingId) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    const auto now = clock_->now();
    wrapped("cancelling the collection", [&] {
      // A payment taken since the booking was read keeps the bill and everything on it.
      std::string status;
      if (invoiceId > 0 &&
          tx.QueryRow(ctx, "SELECT status FROM invoices WHERE id = ? FOR UPDATE", invoiceId).found(status) &&
          settled(status))
        throw refuse(ErrHomePaid);
      // The orders table wants a release time on every order past "pending_payment".
      tx.Exec(ctx,
              "UPDATE orders SET status = 'cancelled', released_at = ? WHERE visit_id = ? AND status = 'pending_payment'",
              now, visitId);
      if (invoiceId > 0)
        tx.Exec(ctx, "UPDATE invoices SET status = 'cancelled', updated_at = ? WHERE id = ? AND status = 'pending_payment'",
                now, invoiceId);
      tx.Exec(ctx, "UPDATE visits SET status = 'cancelled', updated_at = ? WHERE id = ?", now, visitId);
      if (bookingId > 0 &&
          tx.Exec(ctx, "UPDATE home_collections SET status = 'cancelled' WHERE id = ? AND status = 'booked'", bookingId)
                  .rowsAffected == 0)
        throw refuse(ErrSampleMoved);
    });
  });
}

}  // namespace sv::service
