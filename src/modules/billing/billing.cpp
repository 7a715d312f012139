#include "modules/billing/billing.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "domain/documents.hpp"
#include "realtime/event.hpp"
#include "core/wrapped.hpp"
#include "realtime/hub.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

const NoStays noStays;
const NoStudies noStudies;
const NoSettlement noSettlement;

constexpr std::int64_t kRoomGST = 500;  // basis points a room that carries GST adds to its rate
constexpr std::string_view kOpen = "('pending_payment', 'due')";

// A line as resolved against the rate card, the pharmacy or a package, ready to be written.
struct Resolved {
  std::int64_t rateItemId = 0;
  std::int64_t medicineId = 0;
  std::string description;
  Category category;
  Routing routing{Routing::None};
  std::string modality;
  std::int64_t qty = 1;
  Paise unitPrice;
  Paise discount;
  Paise amount;
  std::int64_t gstRate = 0;
  Paise gst;
  bool custom = false;
  std::int64_t packageId = 0;
  std::vector<PackagePart> parts;
  std::int64_t doctorId = 0;
  bool stayPackage = false;
  std::int64_t coveredBy = 0;
};

Error tooMuchDiscount(Paise discount, Paise gross) {
  return refuse(fmt::format("a discount of {} is more than the {} being charged", discount.Display(), gross.Display()),
                400);
}

Error notFound(std::string_view what, std::int64_t id) {
  return Error(ErrNotFound, fmt::format("{}: {} {}", ErrNotFound.text, what, id));
}

// Whether the work behind a line would go to a queue (a review counts, for a package part).
bool queuesWork(const Resolved& r) {
  auto queued = [](const Routing& routing, bool doctorCounts) {
    return routing == Routing::Lab || routing == Routing::Nurse || routing == Routing::Stock ||
           (doctorCounts && routing == Routing::Doctor);
  };
  if (r.packageId > 0) {
    return std::any_of(r.parts.begin(), r.parts.end(), [&](const PackagePart& p) {
      return queued(p.piece.routesTo, true) || !p.piece.modality.empty();
    });
  }
  return queued(r.routing, false) || !r.modality.empty();
}

// The price side of a line: the 5% of a room, the gross, the discount's bound, the GST inside.
void price(Resolved& r, bool registered, bool room) {
  if (r.coveredBy > 0) {
    r.unitPrice = Paise(0);
    r.discount = Paise(0);
    r.description += " · in the package";
  }
  if (room && registered) {
    r.unitPrice += r.unitPrice.PercentOf(kRoomGST);
    r.gstRate = kRoomGST;
  }
  const Paise gross = r.unitPrice * r.qty;
  if (r.discount > gross) throw tooMuchDiscount(r.discount, gross);
  r.amount = gross - r.discount;
  if ((r.category.Taxable() || room) && registered && r.gstRate > 0) {
    r.gst = r.amount.TaxIncluded(r.gstRate);
  } else {
    r.gst = Paise(0);
    r.gstRate = 0;
  }
}

Resolved resolve(const Ctx& ctx, store::On tx, const Medicines& medicines, const LineRequest& in, bool registered) {
  Resolved r;
  r.qty = std::max<std::int64_t>(in.qty, 1);
  r.discount = in.discountPaise;
  if (in.doctorId > 0) r.doctorId = in.doctorId;
  r.coveredBy = in.coveredBy;
  if (in.packageId > 0) {
    auto p = resolvePackage(ctx, tx, in.packageId);
    r.description = p.description;
    r.category = p.category;
    r.routing = p.routesTo;
    r.unitPrice = p.unitPricePaise;
    r.packageId = p.packageId;
    r.parts = std::move(p.parts);
    r.stayPackage = p.stay;
  } else if (in.medicineId > 0) {
    std::optional<Medicine> m;
    try {
      m = medicines.active(ctx, tx, in.medicineId);
    } catch (const Error& e) {
      throw wrapf(e, "reading medicine {}", in.medicineId);
    }
    if (!m) throw notFound("medicine", in.medicineId);
    r.medicineId = in.medicineId;
    r.description = m->name;
    r.category = Category::Medicine;
    r.unitPrice = m->mrpPaise;
    r.gstRate = m->gstRateBp;
  } else if (in.rateItemId != 0) {
    std::string name, category, routing, modality;
    std::int64_t rate = 0, gstRate = 0;
    bool open = false, found = false;
    try {
      found = tx.QueryRow(ctx,
                          "SELECT name, category, routes_to, rate_paise, gst_rate_bp, is_open_price, modality "
                          "FROM rate_items WHERE id = ?",
                          in.rateItemId)
                  .found(name, category, routing, rate, gstRate, open, modality);
    } catch (const Error& e) {
      throw wrapf(e, "reading rate card item {}", in.rateItemId);
    }
    if (!found) throw notFound("rate card item", in.rateItemId);
    if (category == Category::Outside || routing == Routing::PrintsOnly)
      throw refuse(fmt::format("{} is advice, not a service this clinic bills for", quote(name)), 400);
    r.rateItemId = in.rateItemId;
    r.description = in.note.empty() ? name : name + " · " + in.note;
    r.category = Category{std::move(category)};
    r.routing = Routing{std::move(routing)};
    r.modality = std::move(modality);
    r.gstRate = gstRate;
    r.custom = open;
    if (open) {
      if (in.unitPricePaise < Paise(1)) throw refuse(domain::ErrCustomCharge, 400);
      r.unitPrice = in.unitPricePaise;
      if (auto d = trimSpace(in.description); !d.empty()) r.description = std::string(d);
    } else {
      r.unitPrice = in.ratePaise > Paise(0) ? in.ratePaise : Paise(rate);
    }
  } else {
    auto d = trimSpace(in.description);
    if (d.empty() || in.unitPricePaise < Paise(1)) throw refuse(domain::ErrCustomCharge, 400);
    r.description = std::string(d);
    r.category = Category::Emergency;
    r.unitPrice = in.unitPricePaise;
    r.custom = true;
  }
  price(r, registered, in.roomGST);
  return r;
}

std::optional<std::int64_t> positive(std::int64_t id) {
  if (id > 0) return id;
  return std::nullopt;
}

// The work behind a line: each part of a health check, nothing of a stay package (its covered
// work is billed line by line as it is done), else the line itself.
std::vector<Work> workOf(const Resolved& r) {
  std::vector<Work> out;
  if (r.packageId > 0) {
    if (r.stayPackage) return out;
    for (const auto& p : r.parts)
      out.push_back(Work{p.piece.rateItemId, p.piece.name, p.piece.routesTo, std::string(p.piece.modality)});
    return out;
  }
  out.push_back(Work{r.rateItemId, r.description, r.routing, r.modality});
  return out;
}

struct LineContext {
  std::int64_t invoiceId = 0;
  std::optional<std::int64_t> visitId;
  std::int64_t staffId = 0;
  Time now{};
};

// Writes the line, records what a package line holds and queues the line's held work; the
// line's id.
std::int64_t insertLine(const Ctx& ctx, store::On tx, const Studies& studies, const LineContext& at,
                        const Resolved& r) {
  const auto invoiceId = at.invoiceId;
  const auto now = at.now;
  std::int64_t id = 0;
  try {
    id = tx.InsertID(
        ctx,
        "INSERT INTO invoice_items (invoice_id, rate_item_id, medicine_id, package_id, in_package_id, doctor_id, "
        "description, category, qty, unit_price_paise, discount_paise, amount_paise, gst_rate_bp, gst_paise, "
        "is_custom, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        invoiceId, positive(r.rateItemId), positive(r.medicineId), positive(r.packageId), positive(r.coveredBy),
        positive(r.doctorId), r.description, std::string_view(r.category), r.qty, r.unitPrice.value(),
        r.discount.value(), r.amount.value(), r.gstRate, r.gst.value(), r.custom, now);
  } catch (const Error& e) {
    throw wrapf(e, "adding {} to the bill", quote(r.description));
  }
  // The pieces behind a package line, so that its revenue splits exactly.
  wrapped("recording what the package includes", [&] {
    for (const auto& p : r.parts)
      tx.Exec(ctx,
              "INSERT INTO invoice_item_parts (invoice_item_id, rate_item_id, description, category, routes_to, "
              "alone_paise, share_ppm) VALUES (?, ?, ?, ?, ?, ?, ?)",
              id, p.piece.rateItemId, p.piece.name, std::string_view(p.piece.category),
              std::string_view(p.piece.routesTo), (p.piece.ratePaise * std::max<std::int64_t>(p.piece.qty, 1)).value(),
              p.sharePpm);
  });
  queueWork(ctx, tx, studies, at.visitId, id, at.staffId, workOf(r));
  return id;
}

// The patient's visit for work billed without one: the stay's, today's latest, or a new walk-in.
std::int64_t walkInVisit(const Ctx& ctx, store::On tx, const Stays& stays, std::int64_t patientId, Time now) {
  std::optional<Stay> stay;
  try {
    stay = stays.open(ctx, tx, patientId);
  } catch (const Error& e) {
    throw wrap(e, "looking for the patient's stay");
  }
  if (stay) return stay->visitId;
  std::int64_t id = 0;
  bool found = false;
  wrapped("looking for today's visit", [&] {
    found = tx.QueryRow(ctx,
                        "SELECT id FROM visits WHERE patient_id = ? AND token_date = ? AND status <> 'cancelled' "
                        "ORDER BY id DESC LIMIT 1",
                        patientId, localDay(now))
                .found(id);
  });
  if (found) return id;
  wrapped("opening a walk-in visit", [&] {
    id = tx.InsertID(ctx,
                          "INSERT INTO visits (patient_id, token_date, kind, reason, status, arrived_at, created_at, "
                          "updated_at) VALUES (?, ?, 'op', 'Walk-in', 'waiting', ?, ?, ?)",
                          patientId, localDay(now), now, now, now);
  });
  return id;
}

// Marks the plain rate-card lines a stay package on the admission covers, while its allowance
// for the item lasts; a line is covered whole or not at all.
std::vector<LineRequest> markCover(const Ctx& ctx, store::On tx, const Stays& stays, std::int64_t visitId,
                                   std::vector<LineRequest> lines) {
  const auto admission = stays.admissionOf(ctx, tx, visitId);
  if (!admission) return lines;
  std::int64_t packageId = 0;
  wrapped("reading the stay's package", [&] {
    tx.QueryRow(ctx,
                "SELECT l.package_id FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id "
                "JOIN packages p ON p.id = l.package_id "
                "WHERE i.admission_id = ? AND i.status <> 'cancelled' AND p.kind = 'stay' ORDER BY l.id LIMIT 1",
                *admission)
        .found(packageId);
  });
  if (packageId == 0) return lines;
  std::map<std::int64_t, std::int64_t> allowance;
  wrapped("reading what the stay's package allows", [&] {
    auto rows = tx.Query(ctx,
                         "SELECT k.rate_item_id, k.default_qty - COALESCE((SELECT SUM(l.qty) FROM invoice_items l "
                         "JOIN invoices i ON i.id = l.invoice_id WHERE i.admission_id = ? AND i.status <> 'cancelled' "
                         "AND l.in_package_id = k.package_id AND l.rate_item_id = k.rate_item_id), 0) "
                         "FROM package_items k WHERE k.package_id = ?",
                         *admission, packageId);
    while (rows.next()) allowance[rows.get<std::int64_t>(0)] += rows.get<std::int64_t>(1);
  });
  for (auto& l : lines) {
    if (l.rateItemId == 0 || l.packageId > 0 || l.medicineId > 0 || l.coveredBy > 0) continue;
    auto it = allowance.find(l.rateItemId);
    const auto qty = std::max<std::int64_t>(l.qty, 1);
    if (it == allowance.end() || it->second < qty) continue;
    l.coveredBy = packageId;
    it->second -= qty;
  }
  return lines;
}

struct BillHead {
  std::string status;
  std::optional<std::int64_t> visitId;
  std::int64_t patientId = 0;
};

// The bill's head, its row locked until the transaction ends; ErrNotFound when there is none.
BillHead lockBill(const Ctx& ctx, store::On tx, std::int64_t invoiceId) {
  BillHead h;
  bool found = false;
  wrapped("reading invoice", [&] {
    found = tx.QueryRow(ctx, "SELECT status, visit_id, patient_id FROM invoices WHERE id = ? FOR UPDATE", invoiceId)
                .found(h.status, h.visitId, h.patientId);
  });
  if (!found) throw Error(ErrNotFound);
  return h;
}

Paise gstOf(Paise amount, std::int64_t rate) { return rate > 0 ? amount.TaxIncluded(rate) : Paise(0); }

}  // namespace

bool holds(const Staff& s, std::string_view permission) {
  return s.permissions.find(permission) != s.permissions.end();
}

void checkAccount(const Staff& collector, const PaymentRequest& in) {
  if (in.mode != "account" || holds(collector, "money.account")) return;
  if (!in.approver)
    throw refuse(
        "Your roles do not settle bills on a company account. Someone who can approves it here, with their own PIN.",
        403);
  if (!holds(*in.approver, "money.account"))
    throw refuse("That person's roles do not settle bills on a company account.", 403);
}

std::optional<Stay> NoStays::open(const Ctx&, store::On, std::int64_t) const { return std::nullopt; }
std::optional<std::int64_t> NoStays::admissionOf(const Ctx&, store::On, std::int64_t) const { return std::nullopt; }
std::optional<std::int64_t> NoStays::openOfVisit(const Ctx&, store::On, std::int64_t) const { return std::nullopt; }
std::vector<OpenStay> NoStays::openStays(const Ctx&, store::On) const { return {}; }
std::optional<StayHead> NoStays::stay(const Ctx&, store::On, std::int64_t) const { return std::nullopt; }
std::string NoStays::bedOf(const Ctx&, store::On, std::int64_t) const { return {}; }
void NoStays::stayEvent(const Ctx&, store::On, std::int64_t, std::int64_t, std::string_view, std::string_view) const {
  throw Error(ErrNotFound);
}

const NoMedicines MedicinesSlot::none_;

std::optional<Medicine> NoMedicines::active(const Ctx&, store::On, std::int64_t) const { return std::nullopt; }
std::optional<DispensedBatch> NoMedicines::latestBatch(const Ctx&, store::On, std::int64_t) const { return std::nullopt; }
std::vector<ReturnSource> NoMedicines::returnSources(const Ctx&, store::On, std::int64_t, std::int64_t) const {
  return {};
}
void NoMedicines::moveStock(const Ctx&, store::On, const StockMove&) const { throw Error(ErrNotFound); }
PickedBatch NoMedicines::pickBatch(const Ctx&, store::On, std::int64_t, std::int64_t, std::int64_t) const {
  throw Error(ErrNotFound);
}

std::optional<Medicine> MedicinesSlot::active(const Ctx& ctx, store::On on, std::int64_t id) const {
  return to_->active(ctx, on, id);
}
std::optional<DispensedBatch> MedicinesSlot::latestBatch(const Ctx& ctx, store::On on, std::int64_t lineId) const {
  return to_->latestBatch(ctx, on, lineId);
}
std::vector<ReturnSource> MedicinesSlot::returnSources(const Ctx& ctx, store::On on, std::int64_t lineId,
                                                       std::int64_t invoiceId) const {
  return to_->returnSources(ctx, on, lineId, invoiceId);
}
void MedicinesSlot::moveStock(const Ctx& ctx, store::On on, const StockMove& move) const {
  to_->moveStock(ctx, on, move);
}
PickedBatch MedicinesSlot::pickBatch(const Ctx& ctx, store::On on, std::int64_t medicineId, std::int64_t batchId,
                                     std::int64_t qty) const {
  return to_->pickBatch(ctx, on, medicineId, batchId, qty);
}

void Billing::fillMedicines(const Medicines& medicines) const {
  if (!medicines_) throw Error("billing was given its medicines when it was built");
  medicines_->fill(medicines);
}

struct Billing::Added {
  std::vector<std::int64_t> lineIds;
};

Billing::Billing(store::DB& db, realtime::Hub& hub) : Billing(db, hub, systemClock, {}) {}
Billing::Billing(store::DB& db, realtime::Hub& hub, const Clock& clock, BillingNeighbours neighbours)
    : db_(&db), hub_(&hub), clock_(&clock), n_(neighbours) {
  if (!n_.medicines) {
    medicines_ = std::make_shared<MedicinesSlot>();
    n_.medicines = medicines_.get();
  }
  if (!n_.stays) n_.stays = &noStays;
  if (!n_.studies) n_.studies = &noStudies;
  if (!n_.settlement) n_.settlement = &noSettlement;
}

bool Billing::GSTRegistered(const Ctx& ctx) const { return gstRegistered(ctx, *db_); }

bool gstRegistered(const Ctx& ctx, store::On on) {
  bool registered = false;
  try {
    on.QueryRow(ctx, "SELECT gst_registered FROM clinic WHERE id = 1").found(registered);
  } catch (const Error& e) {
    throw wrap(e, "reading the clinic's tax registration");
  }
  return registered;
}

std::string Billing::nextInvoiceNumber(const Ctx& ctx, store::Tx& tx, std::string_view till) const {
  const std::string_view prefix = till == Till::Pharmacy ? "PH" : "IN";
  // Bills raised at once must see each other's numbers: the count alone cannot see a number another
  // transaction holds uncommitted, and both would then fail or one would on the unique key.
  wrapped("checking the receipt number", [&] { store::LockCounter(ctx, tx, "invoice_number"); });
  for (int i = 0; i < 5; ++i) {
    auto number = DocumentNumber(prefix, clock_->now());
    std::int64_t taken = 0;
    wrapped("checking the receipt number",
            [&] { tx.QueryRow(ctx, "SELECT COUNT(*) FROM invoices WHERE number = ?", number).scan(taken); });
    if (taken == 0) return number;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  throw errorf("could not allocate a receipt number");
}

Invoice Billing::CreateInvoice(const Ctx& ctx, std::int64_t patientId, std::optional<std::int64_t> visitId,
                               std::string_view till, std::int64_t staffId,
                               const std::vector<LineRequest>& lines) const {
  if (lines.empty()) throw refuse(domain::ErrNothingToPay, 400);
  if (!visitId) {
    std::optional<Stay> stay;
    try {
      stay = n_.stays->open(ctx, *db_, patientId);
    } catch (const Error& e) {
      throw wrap(e, "looking for the patient's stay");
    }
    if (stay) {
      std::int64_t open = 0;
      wrapped("looking for the stay's bill", [&] {
        db_->QueryRow(ctx,
                      fmt::format("SELECT id FROM invoices WHERE visit_id = ? AND status IN {} ORDER BY id LIMIT 1",
                                  kOpen),
                      stay->visitId)
            .found(open);
      });
      if (open > 0) return AddLines(ctx, open, lines, staffId);
      visitId = stay->visitId;
    }
  }
  Invoice out;
  db_->InTx(ctx, [&](store::Tx& tx) { out = createInvoiceTx(ctx, tx, patientId, visitId, till, staffId, lines); });
  startIfInBed(ctx, out, staffId);
  announcePending(ctx, out);
  return out;
}

void Billing::announcePending(const Ctx& ctx, const Invoice& bill) const {
  hub_->Publish(ctx, {.topic = realtime::topic::Billing,
                      .kind = realtime::kind::InvoicePending,
                      .payload = realtime::payload::InvoicePending{
                          .invoiceId = bill.id, .number = bill.number, .total = bill.totalPaise.value()}});
}

Invoice Billing::createInvoiceTx(const Ctx& ctx, store::Tx& tx, std::int64_t patientId,
                                 std::optional<std::int64_t> visitId, std::string_view till, std::int64_t staffId,
                                 const std::vector<LineRequest>& lines) const {
  if (lines.empty()) throw refuse(domain::ErrNothingToPay, 400);
  if (till.empty()) till = Till::Reception;
  if (till != Till::Reception && till != Till::Pharmacy) throw refuse(ErrTill, 400);
  const bool registered = gstRegistered(ctx, store::On(*db_, tx));
  const Time now = clock_->now();
  auto asked = visitId ? markCover(ctx, store::On(*db_, tx), *n_.stays, *visitId, lines) : lines;
  std::vector<Resolved> resolved;
  Paise subtotal, discount, tax;
  bool work = false;
  for (const auto& l : asked) {
    resolved.push_back(resolve(ctx, store::On(*db_, tx), *n_.medicines, l, registered));
    const auto& r = resolved.back();
    subtotal += r.unitPrice * r.qty;
    discount += r.discount;
    tax += r.gst;
    work = work || queuesWork(r);
  }
  if (!visitId && work) visitId = walkInVisit(ctx, store::On(*db_, tx), *n_.stays, patientId, now);
  std::optional<std::int64_t> admission;
  if (visitId) admission = n_.stays->admissionOf(ctx, store::On(*db_, tx), *visitId);
  const auto number = nextInvoiceNumber(ctx, tx, till);
  std::int64_t id = 0;
  try {
    id = db_->InsertID(ctx, &tx,
                       "INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, "
                       "discount_paise, total_paise, tax_paise, created_by, admission_id, created_at, updated_at) "
                       "VALUES (?, ?, ?, 'pending_payment', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       number, patientId, visitId, till, subtotal.value(), discount.value(),
                       (subtotal - discount).value(), tax.value(), staffId, admission, now, now);
  } catch (const Error& e) {
    throw wrap(e, "creating invoice");
  }
  for (const auto& r : resolved) insertLine(ctx, store::On(*db_, tx), *n_.studies, {id, visitId, staffId, now}, r);
  return loadInvoiceTx(ctx, tx, id);
}

Billing::Added Billing::addLines(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId,
                                 const std::vector<LineRequest>& lines, std::int64_t staffId, bool registered) const {
  Added out;
  auto head = lockBill(ctx, store::On(*db_, tx), invoiceId);
  if (head.status == InvoiceStatus::Paid) throw refuse(domain::ErrBillSettled, 409);
  auto asked = head.visitId ? markCover(ctx, store::On(*db_, tx), *n_.stays, *head.visitId, lines) : lines;
  std::vector<Resolved> resolved;
  bool work = false;
  for (const auto& l : asked) {
    resolved.push_back(resolve(ctx, store::On(*db_, tx), *n_.medicines, l, registered));
    work = work || queuesWork(resolved.back());
  }
  const Time now = clock_->now();
  if (!head.visitId && work) {
    head.visitId = walkInVisit(ctx, store::On(*db_, tx), *n_.stays, head.patientId, now);
    wrapped("attaching the bill to the visit", [&] {
      tx.Exec(ctx, "UPDATE invoices SET visit_id = ?, updated_at = ? WHERE id = ?", *head.visitId, now, invoiceId);
    });
  }
  for (const auto& r : resolved)
    out.lineIds.push_back(
        insertLine(ctx, store::On(*db_, tx), *n_.studies, {invoiceId, head.visitId, staffId, now}, r));
  retotal(ctx, tx, invoiceId);
  return out;
}

Invoice Billing::AddLines(const Ctx& ctx, std::int64_t invoiceId, const std::vector<LineRequest>& lines,
                          std::int64_t staffId) const {
  if (lines.empty()) return Get(ctx, invoiceId);
  const bool registered = GSTRegistered(ctx);
  Invoice out;
  db_->InTx(ctx, [&](store::Tx& tx) {
    addLines(ctx, tx, invoiceId, lines, staffId, registered);
    out = loadInvoiceTx(ctx, tx, invoiceId);
  });
  startIfInBed(ctx, out, staffId);
  return out;
}

Invoice Billing::RemoveLine(const Ctx& ctx, std::int64_t invoiceId, std::int64_t lineId) const {
  Invoice out;
  db_->InTx(ctx, [&](store::Tx& tx) {
    auto head = lockBill(ctx, store::On(*db_, tx), invoiceId);
    if (head.status == InvoiceStatus::Paid) throw refuse(domain::ErrBillSettled, 409);
    wrapped("removing the order", [&] {
      tx.Exec(ctx,
              "DELETE FROM orders WHERE invoice_item_id IN (SELECT id FROM invoice_items WHERE id = ? AND "
              "invoice_id = ?)",
              lineId, invoiceId);
    });
    wrapped("removing the charge",
            [&] { tx.Exec(ctx, "DELETE FROM invoice_items WHERE id = ? AND invoice_id = ?", lineId, invoiceId); });
    retotal(ctx, tx, invoiceId);
    out = loadInvoiceTx(ctx, tx, invoiceId);
  });
  return out;
}

Invoice Billing::ChangeLine(const Ctx& ctx, std::int64_t invoiceId, std::int64_t lineId, std::int64_t qty,
                            Paise unitPrice, std::string_view reason, const Staff& staff) const {
  if (qty < 1) throw refuse(ErrQuantity, 400);
  Invoice out;
  db_->InTx(ctx, [&](store::Tx& tx) {
    lockBill(ctx, store::On(*db_, tx), invoiceId);
    std::string status;
    std::int64_t oldPrice = 0, discount = 0, gstRate = 0;
    std::optional<std::int64_t> medicine, package, covered;
    bool custom = false, found = false;
    wrapped("reading the line", [&] {
      found = tx.QueryRow(ctx,
                          "SELECT i.status, l.unit_price_paise, l.discount_paise, l.gst_rate_bp, l.medicine_id, "
                          "l.package_id, l.in_package_id, l.is_custom FROM invoice_items l "
                          "JOIN invoices i ON i.id = l.invoice_id WHERE l.id = ? AND l.invoice_id = ?",
                          lineId, invoiceId)
                  .found(status, oldPrice, discount, gstRate, medicine, package, covered, custom);
    });
    if (!found) throw Error(ErrNotFound);
    if (status != InvoiceStatus::PendingPayment && status != InvoiceStatus::Due)
      throw refuse(domain::ErrBillSettled, 409);
    Paise newPrice = unitPrice == Paise(0) ? Paise(oldPrice) : unitPrice;
    const Time now = clock_->now();
    if (newPrice != Paise(oldPrice)) {
      if (newPrice < Paise(0)) throw refuse(domain::ErrCustomCharge, 400);
      if (medicine || package || covered) throw refuse(domain::ErrPriceNotRateCard, 400);
      const auto why = trimSpace(reason);
      if (!custom) {
        if (!holds(staff, "clinic.ratecard")) throw refuse(domain::ErrRateCardKeeper, 400);
        if (why.empty()) throw refuse(domain::ErrRateChangeReason, 400);
      }
      wrapped("recording the rate change", [&] {
        tx.Exec(ctx,
                "INSERT INTO line_rate_changes (invoice_item_id, from_paise, to_paise, reason, changed_by, changed_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                lineId, oldPrice, newPrice.value(), why, staff.id, now);
      });
    }
    const Paise gross = newPrice * qty;
    if (Paise(discount) > gross) throw tooMuchDiscount(Paise(discount), gross);
    const Paise amount = gross - Paise(discount);
    wrapped("changing the line", [&] {
      tx.Exec(ctx,
              "UPDATE invoice_items SET qty = ?, unit_price_paise = ?, amount_paise = ?, gst_paise = ? WHERE id = ?",
              qty, newPrice.value(), amount.value(), gstOf(amount, gstRate).value(), lineId);
    });
    retotal(ctx, tx, invoiceId);
    out = loadInvoiceTx(ctx, tx, invoiceId);
  });
  return out;
}

Invoice Billing::Get(const Ctx& ctx, std::int64_t invoiceId) const {
  Invoice out;
  db_->InTx(ctx, [&](store::Tx& tx) { out = loadInvoiceTx(ctx, tx, invoiceId); });
  return out;
}

std::int64_t Billing::StayLine(const Ctx& ctx, std::int64_t patientId, std::int64_t stayVisitId, std::int64_t staffId,
                               const LineRequest& line) const {
  std::int64_t open = 0;
  wrapped("looking for the stay's bill", [&] {
    db_->QueryRow(ctx,
                  fmt::format("SELECT id FROM invoices WHERE visit_id = ? AND status IN {} ORDER BY id LIMIT 1", kOpen),
                  stayVisitId)
        .found(open);
  });
  if (open == 0) {
    auto bill = CreateInvoice(ctx, patientId, stayVisitId, Till::Reception, staffId, {line});
    return bill.items.front().id;
  }
  const bool registered = GSTRegistered(ctx);
  std::int64_t id = 0;
  db_->InTx(ctx, [&](store::Tx& tx) { id = addLines(ctx, tx, open, {line}, staffId, registered).lineIds.front(); });
  Invoice bill;
  bill.id = open;
  bill.visitId = stayVisitId;
  startIfInBed(ctx, bill, staffId);
  return id;
}

std::int64_t Billing::reduceLine(const Ctx& ctx, store::Tx& tx, std::int64_t lineId, std::int64_t units) const {
  std::string status;
  std::int64_t invoiceId = 0, qty = 0, price = 0, discount = 0, gst = 0, gstRate = 0;
  bool found = false;
  wrapped("reading the line", [&] {
    found = tx.QueryRow(ctx,
                        "SELECT i.status, l.invoice_id, l.qty, l.unit_price_paise, l.discount_paise, l.gst_paise, "
                        "l.gst_rate_bp FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id WHERE l.id = ? "
                        "FOR UPDATE",
                        lineId)
                .found(status, invoiceId, qty, price, discount, gst, gstRate);
  });
  if (!found) throw Error(ErrNotFound);
  if (status != InvoiceStatus::PendingPayment && status != InvoiceStatus::Due)
    throw refuse(domain::ErrBillSettled, 409);
  if (units < 1 || units > qty) throw Error(ErrNotFound);
  const Time now = clock_->now();
  if (units == qty) {
    wrapped("taking the line off the bill", [&] { tx.Exec(ctx, "DELETE FROM invoice_items WHERE id = ?", lineId); });
  } else {
    const std::int64_t left = qty - units;
    const Paise gross = Paise(price) * left;
    Paise cut(discount), amount = gross - cut;
    if (amount < Paise(0)) {
      cut = gross;
      amount = Paise(0);
    }
    const Paise newGST = gst > 0 ? gstOf(amount, gstRate) : Paise(gst);
    wrapped("reducing the line", [&] {
      tx.Exec(ctx,
              "UPDATE invoice_items SET qty = ?, discount_paise = ?, amount_paise = ?, gst_paise = ? WHERE id = ?",
              left, cut.value(), amount.value(), newGST.value(), lineId);
    });
  }
  retotal(ctx, tx, invoiceId);
  wrapped("cancelling the emptied bill", [&] {
    tx.Exec(ctx,
            "UPDATE invoices SET status = 'cancelled', updated_at = ? WHERE id = ? AND NOT EXISTS "
            "(SELECT 1 FROM invoice_items WHERE invoice_id = ?)",
            now, invoiceId, invoiceId);
  });
  return invoiceId;
}

std::int64_t Billing::lineInvoice(const Ctx& ctx, std::int64_t lineId) const {
  std::int64_t id = 0;
  bool found = false;
  wrapped("reading the line's bill",
          [&] { found = db_->QueryRow(ctx, "SELECT invoice_id FROM invoice_items WHERE id = ?", lineId).found(id); });
  if (!found) throw notFound("bill line", lineId);
  return id;
}

void Billing::cancelPending(const Ctx& ctx, std::int64_t invoiceId) const {
  wrapped("cancelling the bill", [&] {
    db_->Exec(ctx, "UPDATE invoices SET status = 'cancelled', updated_at = ? WHERE id = ? AND status = 'pending_payment'",
              clock_->now(), invoiceId);
  });
}

void Billing::retotal(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId) const {
  std::int64_t subtotal = 0, discount = 0, tax = 0;
  try {
    tx.QueryRow(ctx,
                "SELECT COALESCE(SUM(qty * unit_price_paise), 0), COALESCE(SUM(discount_paise), 0), "
                "COALESCE(SUM(gst_paise), 0) FROM invoice_items WHERE invoice_id = ?",
                invoiceId)
        .scan(subtotal, discount, tax);
  } catch (const Error& e) {
    throw wrap(e, "re-totalling the bill");
  }
  try {
    tx.Exec(ctx,
            "UPDATE invoices SET subtotal_paise = ?, discount_paise = ?, total_paise = ?, tax_paise = ?, "
            "updated_at = ? WHERE id = ?",
            subtotal, discount, subtotal - discount, tax, clock_->now(), invoiceId);
  } catch (const Error& e) {
    throw wrap(e, "saving the new total");
  }
}

Invoice Billing::loadInvoiceTx(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId) const {
  Invoice b;
  std::string status, till;
  std::int64_t subtotal = 0, discount = 0, total = 0, tax = 0, paid = 0;
  std::optional<std::int64_t> visit;
  std::optional<Time> paidAt;
  try {
    tx.QueryRow(ctx,
                "SELECT id, number, patient_id, visit_id, status, till, subtotal_paise, discount_paise, total_paise, "
                "tax_paise, paid_at, created_at, (SELECT COALESCE(SUM(amount_paise), 0) FROM payments p "
                "WHERE p.invoice_id = invoices.id) FROM invoices WHERE id = ?",
                invoiceId)
        .scan(b.id, b.number, b.patientId, visit, status, till, subtotal, discount, total, tax, paidAt, b.createdAt,
              paid);
  } catch (const Error& e) {
    throw wrapf(e, "reading invoice {}", invoiceId);
  }
  b.visitId = visit;
  b.status = InvoiceStatus{std::move(status)};
  b.till = Till{std::move(till)};
  b.subtotalPaise = Paise(subtotal);
  b.discountPaise = Paise(discount);
  b.totalPaise = Paise(total);
  b.taxPaise = Paise(tax);
  b.paidPaise = Paise(paid);
  b.paidAt = paidAt;
  std::vector<InvoiceItem> items;
  try {
    auto rows = tx.Query(ctx,
                         "SELECT id, invoice_id, rate_item_id, description, category, qty, unit_price_paise, "
                         "discount_paise, amount_paise, gst_rate_bp, gst_paise, is_custom, package_id "
                         "FROM invoice_items WHERE invoice_id = ? ORDER BY id",
                         invoiceId);
    while (rows.next()) {
      InvoiceItem l;
      std::optional<std::int64_t> rateItem, package;
      std::string category;
      std::int64_t price = 0, cut = 0, amount = 0, gst = 0;
      rows.scan(l.id, l.invoiceId, rateItem, l.description, category, l.qty, price, cut, amount, l.gstRateBp, gst,
                l.isCustom, package);
      l.rateItemId = rateItem;
      l.packageId = package;
      l.category = Category{std::move(category)};
      l.unitPricePaise = Paise(price);
      l.discountPaise = Paise(cut);
      l.amountPaise = Paise(amount);
      l.gstPaise = Paise(gst);
      items.push_back(std::move(l));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading invoice lines");
  }
  store::On on(*db_, tx);
  for (auto& l : items)
    if (l.packageId) l.includes = lineIncludes(ctx, on, l.id);
  b.items = std::move(items);
  return b;
}

void NoSettlement::checkCashCeiling(const Ctx&, store::On, std::int64_t, Paise) const {}
DepositSums NoSettlement::deposits(const Ctx&, store::On, std::string_view, Time, Time) const { return {}; }
void NoSettlement::settleOnAccount(const Ctx&, store::On, std::int64_t, Paise, const PaymentRequest&) const {
  throw refuse(ErrNoAccount, 400);
}

namespace {

bool moneyMode(std::string_view mode) { return mode == "cash" || mode == "upi" || mode == "card"; }

// The bill discount a request asks for on `base`: kind, value and amount.
struct BillCut {
  std::string_view kind = "flat";
  std::int64_t value = 0;
  Paise amount;
};
BillCut billCut(Paise base, const PaymentRequest& in) {
  if (in.discountPercent > 0)
    return {"percent", in.discountPercent * 100, base.PercentOf(in.discountPercent * 100)};
  const Paise flat = in.invoiceDiscountPaise > Paise(0) ? in.invoiceDiscountPaise : Paise(0);
  return {"flat", flat.value(), flat};
}

void recordDiscount(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, std::optional<std::int64_t> lineId,
                    std::string_view kind, std::int64_t value, Paise amount, std::string_view reason,
                    std::int64_t suggester, const Staff& approver, Time now) {
  std::optional<std::int64_t> suggested;
  if (suggester > 0) suggested = suggester;
  try {
    tx.Exec(ctx,
            "INSERT INTO discounts (invoice_id, invoice_item_id, kind, value, amount_paise, reason, suggested_by, "
            "approved_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            invoiceId, lineId, kind, value, amount.value(), reason, suggested, approver.id, now);
  } catch (const Error& e) {
    throw wrap(e, "recording the discount");
  }
}

// A line's new discount, with its amount and GST worked out again.
void cutLine(const Ctx& ctx, store::Tx& tx, std::int64_t lineId, Paise gross, Paise discount, std::int64_t gstRate) {
  const Paise amount = gross - discount;
  try {
    tx.Exec(ctx, "UPDATE invoice_items SET discount_paise = ?, amount_paise = ?, gst_paise = ? WHERE id = ?",
            discount.value(), amount.value(), gstOf(amount, gstRate).value(), lineId);
  } catch (const Error& e) {
    throw wrap(e, "applying the discount to a line");
  }
}

}  // namespace

std::pair<std::int64_t, Staff> approveDiscount(Paise base, Paise amount, const Staff& staff,
                                               const PaymentRequest& in) {
  std::int64_t suggester = in.suggestedByStaffId > 0 ? in.suggestedByStaffId : 0;
  Staff approver = staff;
  if (in.approver && in.approver->id != staff.id && holds(*in.approver, "money.discount") &&
      holds(*in.approver, "money.approve")) {
    approver = *in.approver;
    if (suggester == 0) suggester = staff.id;
  }
  if (!approver.canApproveDiscount)
    throw Error(domain::ErrDiscountOverLimit, fmt::format("{}: {} may suggest a discount but not approve one",
                                                          domain::ErrDiscountOverLimit.text, approver.name))
        .asRefusal(400);
  if (base > Paise(0)) {
    const Paise cap = base.PercentOf(approver.discountCapPercent * 100);
    if (amount > cap)
      throw Error(domain::ErrDiscountOverLimit,
                  fmt::format("{}: {} can waive up to {} on this bill, not {}", domain::ErrDiscountOverLimit.text,
                              approver.name, cap.Display(), amount.Display()))
          .asRefusal(400);
  }
  return {suggester, approver};
}

Paise Billing::applyDiscounts(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, Paise base, const Staff& staff,
                              const PaymentRequest& in) const {
  // A line named twice: its cuts add up and are checked together.
  struct Cut {
    std::int64_t lineId;
    Paise amount, gross, current;
    std::int64_t gstRate = 0;
  };
  std::vector<Cut> cuts;
  for (const auto& d : in.lineDiscounts) {
    if (d.amountPaise <= Paise(0)) continue;
    auto it = std::find_if(cuts.begin(), cuts.end(), [&](const Cut& c) { return c.lineId == d.itemId; });
    if (it != cuts.end()) {
      it->amount += d.amountPaise;
      continue;
    }
    std::int64_t gross = 0, current = 0, rate = 0;
    bool found = false;
    wrapped("reading the line", [&] {
      found = tx.QueryRow(ctx,
                          "SELECT qty * unit_price_paise, discount_paise, gst_rate_bp FROM invoice_items "
                          "WHERE id = ? AND invoice_id = ?",
                          d.itemId, invoiceId)
                  .found(gross, current, rate);
    });
    if (!found)
      throw Error(ErrNotFound, fmt::format("{}: that line is not on this bill", ErrNotFound.text));
    cuts.push_back({d.itemId, d.amountPaise, Paise(gross), Paise(current), rate});
  }
  Paise lineTotal;
  for (const auto& c : cuts) {
    if (c.amount > c.gross - c.current)
      throw refuse(fmt::format("a discount of {} is more than the {} that line charges", c.amount.Display(),
                               (c.gross - c.current).Display()),
                   400);
    lineTotal += c.amount;
  }
  const auto bill = billCut(base - lineTotal, in);
  const Paise given = lineTotal + bill.amount;
  if (given <= Paise(0)) return Paise(0);
  const auto reason = trimSpace(in.discountReason);
  if (reason.empty()) throw refuse(domain::ErrDiscountReason, 400);
  const auto [suggester, approver] = approveDiscount(base, given, staff, in);
  const Time now = clock_->now();
  for (const auto& c : cuts) {
    cutLine(ctx, tx, c.lineId, c.gross, c.current + c.amount, c.gstRate);
    recordDiscount(ctx, tx, invoiceId, c.lineId, "flat", c.amount.value(), c.amount, reason, suggester, approver, now);
  }
  if (bill.amount > Paise(0)) {
    recordDiscount(ctx, tx, invoiceId, std::nullopt, bill.kind, bill.value, bill.amount, reason, suggester, approver,
                   now);
    spreadDiscount(ctx, tx, invoiceId, bill.amount);
  }
  return given;
}

Paise Billing::resolveInvoiceDiscount(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, Paise base,
                                      const Staff& staff, const PaymentRequest& in) const {
  const auto bill = billCut(base, in);
  if (bill.amount <= Paise(0)) return Paise(0);
  const auto reason = trimSpace(in.discountReason);
  if (reason.empty()) throw refuse(domain::ErrDiscountReason, 400);
  const auto [suggester, approver] = approveDiscount(base, bill.amount, staff, in);
  recordDiscount(ctx, tx, invoiceId, std::nullopt, bill.kind, bill.value, bill.amount, reason, suggester, approver,
                 clock_->now());
  return bill.amount;
}

void Billing::spreadDiscount(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, Paise amount) const {
  struct Line {
    std::int64_t id;
    Paise gross, discount, remaining, share;
    std::int64_t gstRate;
  };
  std::vector<Line> lines;
  Paise remaining;
  try {
    auto rows = tx.Query(ctx,
                         "SELECT id, qty * unit_price_paise, discount_paise, gst_rate_bp FROM invoice_items "
                         "WHERE invoice_id = ? ORDER BY qty * unit_price_paise DESC, id",
                         invoiceId);
    while (rows.next()) {
      Line l{rows.get<std::int64_t>(0), Paise(rows.get<std::int64_t>(1)), Paise(rows.get<std::int64_t>(2)), {}, {},
             rows.get<std::int64_t>(3)};
      l.remaining = l.gross - l.discount;
      remaining += l.remaining;
      lines.push_back(l);
    }
  } catch (const Error& e) {
    throw wrap(e, "reading lines to discount");
  }
  if (remaining <= Paise(0) || amount <= Paise(0)) return;
  Paise placed;
  for (auto& l : lines) {
    l.share = Paise(static_cast<std::int64_t>(static_cast<__int128>(amount.value()) * l.remaining.value() /
                                              remaining.value()));
    placed += l.share;
  }
  // The paise left over go round the lines from the first, one at a time.
  for (bool moved = true; placed < amount && moved;) {
    moved = false;
    for (auto& l : lines) {
      if (placed >= amount) break;
      if (l.share >= l.remaining) continue;
      l.share += Paise(1);
      placed += Paise(1);
      moved = true;
    }
  }
  for (const auto& l : lines)
    if (l.share > Paise(0)) cutLine(ctx, tx, l.id, l.gross, l.discount + l.share, l.gstRate);
}

Invoice Billing::MarkPaid(const Ctx& ctx, std::int64_t invoiceId, const Staff& collector,
                          const PaymentRequest& in) const {
  const std::string mode = in.mode.empty() ? std::string("cash") : in.mode;
  if (!moneyMode(mode) && mode != "account") throw refuse(ErrPaymentMode, 400);
  Invoice out;
  Released released;
  db_->InTx(ctx, [&](store::Tx& tx) {
    checkAccount(collector, in);
    store::On on(*db_, tx);
    std::string status;
    std::int64_t subtotal = 0, oldDiscount = 0;
    bool found = false;
    try {
      found = tx.QueryRow(ctx, "SELECT status, subtotal_paise, discount_paise FROM invoices WHERE id = ? FOR UPDATE",
                          invoiceId)
                  .found(status, subtotal, oldDiscount);
    } catch (const Error& e) {
      throw wrap(e, "reading invoice");
    }
    if (!found) throw Error(ErrNotFound);
    if (status == InvoiceStatus::Paid) throw refuse(domain::ErrBillSettled, 409);
    const Paise base = Paise(subtotal) - Paise(oldDiscount);
    const Paise discount = Paise(oldDiscount) + applyDiscounts(ctx, tx, invoiceId, base, collector, in);
    const Paise total = Paise(subtotal) - discount;
    if (total < Paise(0)) throw tooMuchDiscount(discount, Paise(subtotal));
    const Time now = clock_->now();
    std::int64_t paidBefore = 0;
    wrapped("settling invoice", [&] {
      tx.Exec(ctx,
              "UPDATE invoices SET status = 'paid', discount_paise = ?, total_paise = ?, tax_paise = (SELECT "
              "COALESCE(SUM(gst_paise), 0) FROM invoice_items WHERE invoice_id = ?), paid_at = ?, updated_at = ? "
              "WHERE id = ?",
              discount.value(), total.value(), invoiceId, now, now, invoiceId);
      tx.QueryRow(ctx, "SELECT COALESCE(SUM(amount_paise), 0) FROM payments WHERE invoice_id = ?", invoiceId)
          .scan(paidBefore);
    });
    const Paise due = total - Paise(paidBefore);
    Paise tendered = in.tenderedPaise;
    if (mode == "account") {
      n_.settlement->settleOnAccount(ctx, on, invoiceId, due, in);
      tendered = Paise(0);
    }
    auto pay = [&](std::string_view m, Paise amount, std::optional<Paise> given, Paise change,
                   std::string_view reference) {
      if (m == "cash") n_.settlement->checkCashCeiling(ctx, on, invoiceId, amount);
      std::optional<std::int64_t> t;
      if (given) t = given->value();
      try {
        tx.Exec(ctx,
                "INSERT INTO payments (invoice_id, mode, amount_paise, tendered_paise, change_paise, collected_by, "
                "created_at, reference) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                invoiceId, m, amount.value(), t, change.value(), collector.id, now, trimSpace(reference));
      } catch (const Error& e) {
        throw wrap(e, "recording payment");
      }
    };
    if (due > Paise(0)) {
      if (!in.parts.empty() && mode != "account") {
        Paise sum;
        for (const auto& p : in.parts) {
          if (p.amountPaise <= Paise(0) || !moneyMode(p.mode)) throw refuse(ErrSplitParts, 400);
          sum += p.amountPaise;
        }
        if (sum != due)
          throw Error(ErrSplitParts, fmt::format("{}: they come to {}, and {} is due", ErrSplitParts.text,
                                                 sum.Display(), due.Display()))
              .asRefusal(400);
        for (const auto& p : in.parts) pay(p.mode, p.amountPaise, Paise(0), Paise(0), p.reference);
      } else {
        const Paise change = tendered > due ? tendered - due : Paise(0);
        pay(mode, due, tendered, change, in.reference);
      }
    }
    released = releasePaid(ctx, tx, invoiceId);
    out = loadInvoiceTx(ctx, tx, invoiceId);
  });
  for (const auto& [kind, n] : released)
    hub_->Publish(ctx, {.topic = topicOf(kind),
                        .kind = realtime::kind::OrdersReleased,
                        .payload = realtime::payload::OrdersReleased{.count = n, .invoiceId = out.id}});
  hub_->Publish(ctx, {.topic = realtime::topic::Billing,
                      .kind = realtime::kind::InvoicePaid,
                      .payload = realtime::payload::InvoicePaid{.invoiceId = out.id, .number = out.number}});
  return out;
}

std::string lineIncludes(const Ctx& ctx, store::On on, std::int64_t lineId) {
  std::vector<PackagePiece> pieces;
  try {
    auto rows = on.Query(ctx,
                         "SELECT description, category, routes_to FROM invoice_item_parts WHERE invoice_item_id = ? "
                         "ORDER BY id",
                         lineId);
    while (rows.next()) {
      PackagePiece p;
      p.name = rows.get<std::string>(0);
      p.category = Category{rows.get<std::string>(1)};
      p.routesTo = Routing{rows.get<std::string>(2)};
      p.qty = 1;
      pieces.push_back(std::move(p));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading what the package covers");
  }
  return includes(pieces);
}

const char* topicOf(std::string_view kind) {
  if (kind == "pharmacy") return realtime::topic::Pharmacy;
  if (kind == "procedure") return realtime::topic::Nurse;
  return realtime::topic::Lab;  // lab orders and radiology studies
}

int financialYear(Time t) {
  const auto p = localParts(t);
  return p.month >= 4 ? p.year : p.year - 1;
}

}  // namespace sv::service
