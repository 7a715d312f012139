/*
 * Turns requested charges into priced bill lines, keeps the bill's totals in step with them, and
 * settles the bill. A request passes through the stay package's cover, is resolved and priced, and
 * is then written together with the work it queues. Adding, removing, changing and settling lock
 * the bill's row first and refuse a paid bill. Methods ending in Tx run in the caller's
 * transaction; their public partners open one and announce the result after it has ended.
 * Neighbours that were not supplied are replaced by objects that know of no stays, medicines or
 * accounts.
 */
#include "modules/billing/billing.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "domain/documents.hpp"
#include "core/wrapped.hpp"
#include "modules/documents/numbers.hpp"
#include "modules/billing/queries.hpp"
#include "modules/billing/rows.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The constructor points Billing at these when a neighbour is not given, so the calls need no null
// checks. They live at namespace level because Billing keeps plain pointers to them.
const NoStays noStays;
const NoStudies noStudies;
const NoSettlement noSettlement;

constexpr std::int64_t kRoomGST = 500;  // basis points a room that carries GST adds to its rate

// A line as resolved against the rate card, the pharmacy or a package, ready to be written.
struct Resolved {
  // Zero means that the line is not of this kind, and insertLine stores it as null. The resolver
  // sets at most one of the rate item, medicine and package ids; a free-text line has none of
  // them.
  std::int64_t rateItemId = 0;
  std::int64_t medicineId = 0;
  std::string description;
  Category category;
  Routing routing{Routing::None};
  std::string modality;
  std::int64_t qty = 1;
  // The price is for one unit, while the discount, amount and GST are for the whole line. The GST
  // is part of the amount, not on top of it.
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
  // The stay package that pays for this line. A value above zero makes the pricing step set the
  // line's price and discount to nothing.
  std::int64_t coveredBy = 0;
};

Error tooMuchDiscount(Paise discount, Paise gross) {
  return refuse(fmt::format("a discount of {} is more than the {} being charged", discount.Display(), gross.Display()),
                400);
}

// Keeps ErrNotFound as the kind of error while the text names what was missing and its id.
Error notFound(std::string_view what, std::int64_t id) {
  return Error(ErrNotFound, fmt::format("{}: {} {}", ErrNotFound.text, what, id));
}

// Whether the work behind a line would go to a queue (a review counts, for a package part).
bool queuesWork(const Resolved& r) {
  // The callers use this to decide whether the bill needs a visit. A line routed to a doctor does
  // not count by itself but does as a part of a package. A modality counts whatever the routing.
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
  // The discount is cleared with the price, since any discount would exceed a gross of zero and be
  // refused below.
  if (r.coveredBy > 0) {
    r.unitPrice = Paise(0);
    r.discount = Paise(0);
    r.description += " · in the package";
  }
  if (room && registered) {
    // The room's tax is put into the unit price first and then found again inside the amount. A
    // room at 200000 paise becomes 210000, and nothing more is added for tax later.
    r.unitPrice += r.unitPrice.PercentOf(kRoomGST);
    r.gstRate = kRoomGST;
  }
  const Paise gross = r.unitPrice * r.qty;
  if (r.discount > gross) throw tooMuchDiscount(r.discount, gross);
  r.amount = gross - r.discount;
  if ((r.category.Taxable() || room) && registered && r.gstRate > 0) {
    r.gst = r.amount.TaxIncluded(r.gstRate);
  } else {
    // The rate is cleared along with the tax. Later changes work the GST out from the stored rate,
    // so a rate left here would bring tax onto an untaxed line.
    r.gst = Paise(0);
    r.gstRate = 0;
  }
}

// A quantity asked for: none (0) is one; below none or past the bound is refused.
std::int64_t quantity(std::int64_t asked) {
  if (asked < 0) throw refuse(ErrQuantity, 400);
  if (asked > MaxQuantity) throw refuse(ErrQuantityLimit, 400);
  return std::max<std::int64_t>(asked, 1);
}

// The first id given decides the kind of line: package, then medicine, then rate item, and free
// text when there is none. For packages and medicines a price in the request is ignored. The
// caller reads the registration once and passes it in, so all lines of a request are taxed alike.
Resolved resolve(const Ctx& ctx, store::On tx, const Medicines& medicines, const LineRequest& in, bool registered) {
  Resolved r;
  r.qty = quantity(in.qty);
  r.discount = in.discountPaise;
  if (in.doctorId > 0) {
    // The doctor is checked before any pricing, so that an unknown id gives a clear not-found
    // error here.
    if (tx.Value<std::int64_t>(ctx, q::bill_staff_exists, in.doctorId) == 0) throw notFound("doctor", in.doctorId);
    r.doctorId = in.doctorId;
  }
  r.coveredBy = in.coveredBy;
  if (in.packageId > 0) {
    // No GST rate is taken from a package, so its line carries no tax unless the request marks it
    // as a room.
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
    // The lookup returns nothing for a medicine it does not offer, and that is also what
    // NoMedicines returns. In both cases the line is refused.
    if (!m) throw notFound("medicine", in.medicineId);
    r.medicineId = in.medicineId;
    r.description = m->name;
    r.category = Category::Medicine;
    r.unitPrice = m->mrpPaise;
    r.gstRate = m->gstRateBp;
  } else if (in.rateItemId != 0) {
    auto item = tx.Maybe(ctx, q::bill_rate_item, in.rateItemId);
    if (!item) throw notFound("rate card item", in.rateItemId);
    // Such items can be on the rate card to be printed as advice, so they are stopped before a
    // price is read.
    if (item->category == Category::Outside || item->routesTo == Routing::PrintsOnly)
      throw refuse(fmt::format("{} is advice, not a service this clinic bills for", quote(item->name)), 400);
    r.rateItemId = in.rateItemId;
    r.description = in.note.empty() ? item->name : item->name + " · " + in.note;
    r.category = std::move(item->category);
    r.routing = std::move(item->routesTo);
    r.modality = std::move(item->modality);
    r.gstRate = item->gstRateBp;
    r.custom = item->isOpenPrice;
    // An open-price item takes its price from the request, at least one paisa. A description in
    // the request then replaces the item's name, together with any note added to it above.
    if (r.custom) {
      if (in.unitPricePaise < Paise(1)) throw refuse(domain::ErrCustomCharge, 400);
      r.unitPrice = in.unitPricePaise;
      if (auto d = trimSpace(in.description); !d.empty()) r.description = std::string(d);
    } else {
      // A positive rate in the request goes before the card's. Zero or less falls back to the
      // card.
      r.unitPrice = in.ratePaise > Paise(0) ? in.ratePaise : item->ratePaise;
    }
  } else {
    // Without any id the line must describe itself and carry a price. It is given no routing and
    // no modality, so it queues no work and does not by itself need a visit.
    auto d = trimSpace(in.description);
    if (d.empty() || in.unitPricePaise < Paise(1)) throw refuse(domain::ErrCustomCharge, 400);
    r.description = std::string(d);
    r.category = Category::Emergency;
    r.unitPrice = in.unitPricePaise;
    r.custom = true;
  }
  // Pricing comes last, because it needs the quantity, discount, cover, category and rate that the
  // branches above have set.
  price(r, registered, in.roomGST);
  return r;
}

// Turns the zero that stands for no id into a null for the database.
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

// What the lines of one request share. The visit may be empty, but the callers find or make one
// first when any of the lines queues work.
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
  // The line goes in first, since its parts and its queued work are stored under the new id.
  const auto id = tx.InsertID(ctx, q::bill_insert_line, invoiceId, positive(r.rateItemId), positive(r.medicineId),
                              positive(r.packageId), positive(r.coveredBy), positive(r.doctorId), r.description,
                              std::string_view(r.category), r.qty, r.unitPrice.value(), r.discount.value(),
                              r.amount.value(), r.gstRate, r.gst.value(), r.custom, now);
  // The pieces behind a package line, so that its revenue splits exactly.
  wrapped("recording what the package includes", [&] {
    // Lines that are not packages have no parts, so nothing is written for them. A part's rate is
    // stored for its full quantity, and a quantity of zero counts as one.
    for (const auto& p : r.parts)
      tx.Exec(ctx, q::bill_insert_line_part, id, p.piece.rateItemId, p.piece.name, std::string_view(p.piece.category),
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
  // The day and the timestamps below come from the same moment, so a request that runs over
  // midnight still uses one date throughout.
  if (auto today = tx.Maybe<std::int64_t>(ctx, q::bill_todays_visit, patientId, localDay(now))) return *today;
  return tx.InsertID(ctx, q::bill_insert_walk_in_visit, patientId, localDay(now), now, now, now);
}

// Marks the plain rate-card lines a stay package on the admission covers, while its allowance
// for the item lasts; a line is covered whole or not at all.
std::vector<LineRequest> markCover(const Ctx& ctx, store::On tx, const Stays& stays, std::int64_t visitId,
                                   std::vector<LineRequest> lines) {
  // The lines come in as a copy, so the caller's list is not marked. Without an admission or a
  // stay package they go back unchanged.
  const auto admission = stays.admissionOf(ctx, tx, visitId);
  if (!admission) return lines;
  const auto packageId = tx.Maybe<std::int64_t>(ctx, q::bill_stay_package, *admission).value_or(0);
  if (packageId == 0) return lines;
  std::map<std::int64_t, std::int64_t> allowance;
  // The allowances are added up, so an item that appears in several rows has their sum.
  for (const auto& a : tx.All(ctx, q::bill_stay_package_allowance, *admission, packageId))
    allowance[a.rateItemId] += a.allowance;
  for (auto& l : lines) {
    if (l.rateItemId == 0 || l.packageId > 0 || l.medicineId > 0 || l.coveredBy > 0) continue;
    auto it = allowance.find(l.rateItemId);
    const auto qty = std::max<std::int64_t>(l.qty, 1);
    // A line larger than what is left is passed over, but a later, smaller one can still fit. With
    // an allowance of 3 and lines of 2, 2 and 1, the first and the third are covered and the
    // second is charged.
    if (it == allowance.end() || it->second < qty) continue;
    l.coveredBy = packageId;
    it->second -= qty;
  }
  return lines;
}

// The bill's head, its row locked until the transaction ends; ErrNotFound when there is none.
BillHead lockBill(const Ctx& ctx, store::On tx, std::int64_t invoiceId) {
  auto h = tx.Maybe(ctx, q::bill_lock, invoiceId);
  if (!h) throw Error(ErrNotFound);
  return std::move(*h);
}

// Used wherever an amount changes after the line was first priced. A rate of zero means an untaxed
// line and gives no GST.
Paise gstOf(Paise amount, std::int64_t rate) { return rate > 0 ? amount.TaxIncluded(rate) : Paise(0); }

}  // namespace

bool holds(const Staff& s, std::string_view permission) {
  return s.permissions.find(permission) != s.permissions.end();
}

// The collector's own permission is enough, and the approver is then not looked at. Otherwise
// someone with the permission must be named; both failures are a 403.
void mayAccount(const Staff& collector, const std::optional<Staff>& approver) {
  if (holds(collector, "money.account")) return;
  if (!approver)
    throw refuse(
        "Your roles do not settle bills on a company account. Someone who can approves it here, with their own PIN.",
        403);
  if (!holds(*approver, "money.account"))
    throw refuse("That person's roles do not settle bills on a company account.", 403);
}

void checkAccount(const Staff& collector, const PaymentRequest& in) {
  if (in.mode == "account") mayAccount(collector, in.approver);
}

// Both permissions are needed. An approver without them is treated as if none had been named, so
// the discount is then judged by the collector's own limits.
std::optional<Staff> discountApprover(const std::optional<Staff>& approver) {
  if (approver && holds(*approver, "money.discount") && holds(*approver, "money.approve")) return approver;
  return std::nullopt;
}

// With no stays to ask, each lookup answers that there is none, and billing goes on as for an
// outpatient. Recording an event for a stay does throw, since there is nothing to record it on.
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

// Looking up a medicine finds nothing, so a medicine line is refused as not found. Moving stock or
// picking a batch throws, so that stock is not silently left uncounted.
std::optional<Medicine> NoMedicines::active(const Ctx&, store::On, std::int64_t) const { return std::nullopt; }
std::optional<DispensedBatch> NoMedicines::latestBatch(const Ctx&, store::On, std::int64_t) const { return std::nullopt; }
std::vector<ReturnSource> NoMedicines::returnSources(const Ctx&, store::On, std::int64_t, std::int64_t) const {
  return {};
}
void NoMedicines::moveStock(const Ctx&, store::On, const StockMove&) const { throw Error(ErrNotFound); }
PickedBatch NoMedicines::pickBatch(const Ctx&, store::On, std::int64_t, std::int64_t, std::int64_t) const {
  throw Error(ErrNotFound);
}

// The slot passes each call on to its current target. Billing holds the slot's address, so the
// medicines can be supplied later without changing the pointer Billing uses.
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
  // A slot exists only if the constructor was given no medicines. In the other case there is
  // nothing to fill, and the call is an error in the assembly.
  if (!medicines_) throw Error("billing was given its medicines when it was built");
  medicines_->fill(medicines);
}

// The ids stand in the order of the lines asked for, so a caller that adds one line finds its id
// at the front.
struct Billing::Added {
  std::vector<std::int64_t> lineIds;
};

Billing::Billing(store::DB& db, realtime::Hub& hub) : Billing(db, hub, systemClock, {}) {}
Billing::Billing(store::DB& db, realtime::Hub& hub, const Clock& clock, BillingNeighbours neighbours)
    : db_(&db), hub_(&hub), clock_(&clock), n_(neighbours) {
  if (!n_.medicines) {
    // Held by shared_ptr, so copies of a Billing share one slot. Filling it through one copy
    // reaches them all, and the plain pointer in the neighbours stays valid for as long as one
    // copy lives.
    medicines_ = std::make_shared<MedicinesSlot>();
    n_.medicines = medicines_.get();
  }
  if (!n_.stays) n_.stays = &noStays;
  if (!n_.studies) n_.studies = &noStudies;
  if (!n_.settlement) n_.settlement = &noSettlement;
}

bool Billing::GSTRegistered(const Ctx& ctx) const { return gstRegistered(ctx, *db_); }

bool gstRegistered(const Ctx& ctx, store::On on) {
  // A clinic with no registration row counts as not registered, and its bills then carry no GST.
  return on.Maybe<bool>(ctx, q::bill_gst_registered).value_or(false);
}

// The pharmacy has its own prefix and any other till gets the reception's. Each candidate is tried
// against the stored bills in the caller's transaction, and if no free number is found the bill is
// not made.
std::string Billing::nextInvoiceNumber(const Ctx& ctx, store::Tx& tx, std::string_view till) const {
  const std::string_view prefix = till == Till::Pharmacy ? PharmacyBillPrefix : ReceptionBillPrefix;
  std::optional<std::string> number;
  wrapped("checking the receipt number", [&] {
    number = freeDocumentNumber(ctx, tx, "invoice_number", prefix, *clock_, [&](const std::string& n) {
      return tx.Value<std::int64_t>(ctx, q::bill_number_taken, n) > 0;
    });
  });
  if (!number) throw errorf("could not allocate a receipt number");
  return std::move(*number);
}

// Without a visit the patient's open stay comes first. If the stay has an unsettled bill, the
// lines are added to that one and it is returned, so the result need not be a new bill.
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
      if (auto open = db_->Maybe<std::int64_t>(ctx, q::bill_open_of_visit, stay->visitId))
        return AddLines(ctx, *open, lines, staffId);
      // The stay has no open bill yet, so the new one is tied to the stay's visit and not to a
      // walk-in.
      visitId = stay->visitId;
    }
  }
  Invoice out;
  db_->InTx(ctx, [&](store::Tx& tx) { out = createInvoiceTx(ctx, tx, patientId, visitId, till, staffId, lines); });
  // Runs after the transaction has ended, as does the event below, so a bill that was rolled back
  // is not announced.
  startIfInBed(ctx, *db_, out, staffId);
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
  // Checked again here because stayLineTx, for one, calls this without going through
  // CreateInvoice.
  if (lines.empty()) throw refuse(domain::ErrNothingToPay, 400);
  if (till.empty()) till = Till::Reception;
  if (till != Till::Reception && till != Till::Pharmacy) throw refuse(ErrTill, 400);
  if (patientId <= 0) throw refuse(ErrNoPatient, 400);
  if (tx.Value<std::int64_t>(ctx, q::bill_patient_exists, patientId) == 0) throw notFound("patient", patientId);
  if (visitId) {
    auto of = tx.Maybe<std::int64_t>(ctx, q::bill_visit_patient, *visitId);
    if (!of) throw notFound("visit", *visitId);
    // A bill must not join one patient to the visit of another, so a visit that exists but belongs
    // to someone else is refused.
    if (*of != patientId) throw refuse(ErrVisitOfOther, 400);
  }
  const bool registered = gstRegistered(ctx, store::On(*db_, tx));
  const Time now = clock_->now();
  auto asked = visitId ? markCover(ctx, store::On(*db_, tx), *n_.stays, *visitId, lines) : lines;
  std::vector<Resolved> resolved;
  Paise subtotal, discount, tax;
  bool work = false;
  // All lines are resolved before a visit, a number or a bill is created, so a refusal of the last
  // line comes before the first write.
  for (const auto& l : asked) {
    resolved.push_back(resolve(ctx, store::On(*db_, tx), *n_.medicines, l, registered));
    const auto& r = resolved.back();
    // The subtotal is before discounts and the tax is already inside it. Lines of 2 at 500 and 1
    // at 300 with 100 off give a subtotal of 1300 and a total of 1200, whatever the tax.
    subtotal += r.unitPrice * r.qty;
    discount += r.discount;
    tax += r.gst;
    work = work || queuesWork(r);
  }
  // A visit is made only when some line has work to queue. A bill of free-text charges alone stays
  // without one.
  if (!visitId && work) visitId = walkInVisit(ctx, store::On(*db_, tx), *n_.stays, patientId, now);
  std::optional<std::int64_t> admission;
  if (visitId) admission = n_.stays->admissionOf(ctx, store::On(*db_, tx), *visitId);
  const auto number = nextInvoiceNumber(ctx, tx, till);
  const auto id = tx.InsertID(ctx, q::bill_insert, number, patientId, visitId, till, subtotal.value(), discount.value(),
                              (subtotal - discount).value(), tax.value(), staffId, admission, now, now);
  for (const auto& r : resolved) insertLine(ctx, store::On(*db_, tx), *n_.studies, {id, visitId, staffId, now}, r);
  // The bill is read back from the store, so the caller sees what was written, ids included.
  return loadInvoice(ctx, store::On(*db_, tx), id);
}

Billing::Added Billing::addLines(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId,
                                 const std::vector<LineRequest>& lines, std::int64_t staffId, bool registered) const {
  Added out;
  // The lock is taken before the status is read, so a payment cannot settle the bill between this
  // check and the new lines.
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
    // The new visit is put into the local head as well as on the bill, because the lines below
    // queue their work under it.
    head.visitId = walkInVisit(ctx, store::On(*db_, tx), *n_.stays, head.patientId, now);
    tx.Exec(ctx, q::bill_attach_visit, *head.visitId, now, invoiceId);
  }
  for (const auto& r : resolved)
    out.lineIds.push_back(
        insertLine(ctx, store::On(*db_, tx), *n_.studies, {invoiceId, head.visitId, staffId, now}, r));
  // Adds up the stored lines, so it has to come after the last of them is written.
  retotal(ctx, tx, invoiceId);
  return out;
}

Invoice Billing::AddLines(const Ctx& ctx, std::int64_t invoiceId, const std::vector<LineRequest>& lines,
                          std::int64_t staffId) const {
  // With nothing to add, the bill is just read: no transaction is opened and nothing is started.
  if (lines.empty()) return Get(ctx, invoiceId);
  Invoice out;
  db_->InTx(ctx, [&](store::Tx& tx) { out = addLinesTx(ctx, tx, invoiceId, lines, staffId); });
  startIfInBed(ctx, *db_, out, staffId);
  return out;
}

Invoice Billing::addLinesTx(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId,
                            const std::vector<LineRequest>& lines, std::int64_t staffId) const {
  store::On on(*db_, tx);
  if (!lines.empty()) addLines(ctx, tx, invoiceId, lines, staffId, gstRegistered(ctx, on));
  return loadInvoice(ctx, on, invoiceId);
}

Invoice Billing::RemoveLine(const Ctx& ctx, std::int64_t invoiceId, std::int64_t lineId) const {
  Invoice out;
  db_->InTx(ctx, [&](store::Tx& tx) {
    auto head = lockBill(ctx, store::On(*db_, tx), invoiceId);
    if (head.status == InvoiceStatus::Paid) throw refuse(domain::ErrBillSettled, 409);
    // The orders made for the line go before the line they refer to. Both statements name the bill
    // too, so the line is looked for on the locked bill.
    tx.Exec(ctx, q::bill_delete_line_orders, lineId, invoiceId);
    tx.Exec(ctx, q::bill_delete_line, lineId, invoiceId);
    retotal(ctx, tx, invoiceId);
    out = loadInvoice(ctx, store::On(*db_, tx), invoiceId);
  });
  return out;
}

// Sets a new quantity and, if asked, a new price. A unit price of zero means that the old one
// stays. The discount is kept as it is, in paise.
Invoice Billing::ChangeLine(const Ctx& ctx, std::int64_t invoiceId, std::int64_t lineId, std::int64_t qty,
                            Paise unitPrice, std::string_view reason, const Staff& staff) const {
  if (qty < 1) throw refuse(ErrQuantity, 400);
  if (qty > MaxQuantity) throw refuse(ErrQuantityLimit, 400);
  Invoice out;
  db_->InTx(ctx, [&](store::Tx& tx) {
    lockBill(ctx, store::On(*db_, tx), invoiceId);
    auto line = tx.Maybe(ctx, q::bill_line_for_change, lineId, invoiceId);
    if (!line) throw Error(ErrNotFound);
    if (line->status != InvoiceStatus::PendingPayment && line->status != InvoiceStatus::Due)
      throw refuse(domain::ErrBillSettled, 409);
    const Paise oldPrice = line->unitPricePaise, discount = line->discountPaise;
    Paise newPrice = unitPrice == Paise(0) ? oldPrice : unitPrice;
    const Time now = clock_->now();
    if (newPrice != oldPrice) {
      if (newPrice < Paise(0)) throw refuse(domain::ErrCustomCharge, 400);
      // These prices come from the medicine or the package, so they cannot be changed by hand. The
      // quantity of such a line still can.
      if (line->medicineId || line->packageId || line->inPackageId) throw refuse(domain::ErrPriceNotRateCard, 400);
      const auto why = trimSpace(reason);
      // A custom line's price was typed in to begin with, so changing it needs neither a
      // permission nor a reason. A rate-card price needs both. The change is recorded in either
      // case.
      if (!line->isCustom) {
        if (!holds(staff, "clinic.ratecard")) throw refuse(domain::ErrRateCardKeeper, 400);
        if (why.empty()) throw refuse(domain::ErrRateChangeReason, 400);
      }
      tx.Exec(ctx, q::bill_insert_rate_change, lineId, oldPrice.value(), newPrice.value(), why, staff.id, now);
    }
    const Paise gross = newPrice * qty;
    // A smaller quantity can leave less than the discount. Three at 10000 with 15000 off cannot
    // become one, because 15000 is more than the 10000 then charged.
    if (discount > gross) throw tooMuchDiscount(discount, gross);
    const Paise amount = gross - discount;
    tx.Exec(ctx, q::bill_change_line, qty, newPrice.value(), amount.value(), gstOf(amount, line->gstRateBp).value(),
            lineId);
    retotal(ctx, tx, invoiceId);
    out = loadInvoice(ctx, store::On(*db_, tx), invoiceId);
  });
  return out;
}

Invoice Billing::Get(const Ctx& ctx, std::int64_t invoiceId) const { return loadInvoice(ctx, *db_, invoiceId); }

// Adds one charge to a patient's stay and returns the line's id. The follow-up runs after the
// transaction, with what it returned.
std::int64_t Billing::StayLine(const Ctx& ctx, std::int64_t patientId, std::int64_t stayVisitId, std::int64_t staffId,
                               const LineRequest& line) const {
  StayLineMade made;
  db_->InTx(ctx, [&](store::Tx& tx) { made = stayLineTx(ctx, tx, patientId, stayVisitId, staffId, line); });
  stayLineDone(ctx, made, staffId);
  return made.lineId;
}

// A caller that uses its own transaction must call stayLineDone once that has ended. Otherwise
// nothing is started and a newly opened bill is not announced.
Billing::StayLineMade Billing::stayLineTx(const Ctx& ctx, store::Tx& tx, std::int64_t patientId,
                                          std::int64_t stayVisitId, std::int64_t staffId,
                                          const LineRequest& line) const {
  StayLineMade made;
  const auto open = tx.Maybe<std::int64_t>(ctx, q::bill_open_of_visit, stayVisitId).value_or(0);
  if (open == 0) {
    made.bill = createInvoiceTx(ctx, tx, patientId, stayVisitId, Till::Reception, staffId, {line});
    // One line was asked for on a new bill, so the first item is that line.
    made.lineId = made.bill.items.front().id;
    made.opened = true;
    return made;
  }
  const bool registered = gstRegistered(ctx, store::On(*db_, tx));
  made.lineId = addLines(ctx, tx, open, {line}, staffId, registered).lineIds.front();
  // Just the id and the visit are filled in here, not the whole bill. It is not announced, since
  // opened stays false, so its missing number and total are not published.
  made.bill.id = open;
  made.bill.visitId = stayVisitId;
  return made;
}

void Billing::stayLineDone(const Ctx& ctx, const StayLineMade& made, std::int64_t staffId) const {
  startIfInBed(ctx, *db_, made.bill, staffId);
  if (made.opened) announcePending(ctx, made.bill);
}

// Takes returned units off an unsettled bill and gives back the bill's id. A number of units below
// one or above the line's quantity is answered with ErrNotFound.
std::int64_t Billing::reduceLine(const Ctx& ctx, store::Tx& tx, std::int64_t lineId, std::int64_t units) const {
  auto line = tx.Maybe(ctx, q::bill_line_for_return, lineId);
  if (!line) throw Error(ErrNotFound);
  if (line->status != InvoiceStatus::PendingPayment && line->status != InvoiceStatus::Due)
    throw refuse(domain::ErrBillSettled, 409);
  if (units < 1 || units > line->qty) throw Error(ErrNotFound);
  const Time now = clock_->now();
  if (units == line->qty) {
    tx.Exec(ctx, q::bill_take_line_off, lineId);
  } else {
    const std::int64_t left = line->qty - units;
    const Paise gross = line->unitPricePaise * left;
    // The discount stays whole while it fits and is otherwise cut to the new gross. With 5 units
    // at 100 and 150 off, taking 3 back leaves 200 less 150, or 50. Taking 4 back leaves 100 less
    // 100, so the amount is zero and not negative.
    Paise cut = line->discountPaise, amount = gross - cut;
    if (amount < Paise(0)) {
      cut = gross;
      amount = Paise(0);
    }
    // A line that carried no tax keeps none, even if a rate is stored with it.
    const Paise newGST = line->gstPaise > Paise(0) ? gstOf(amount, line->gstRateBp) : line->gstPaise;
    tx.Exec(ctx, q::bill_reduce_line, left, cut.value(), amount.value(), newGST.value(), lineId);
  }
  // The totals are set before the bill is tested for being empty, so a bill that lost its last
  // line is cancelled with its sums already up to date.
  retotal(ctx, tx, line->invoiceId);
  tx.Exec(ctx, q::bill_cancel_if_empty, now, line->invoiceId, line->invoiceId);
  return line->invoiceId;
}

std::int64_t Billing::lineInvoice(const Ctx& ctx, std::int64_t lineId) const {
  auto id = db_->Maybe<std::int64_t>(ctx, q::bill_line_invoice, lineId);
  if (!id) throw notFound("bill line", lineId);
  return *id;
}

// Must run after each change to the lines and in the same transaction. The totals are added up
// afresh, not adjusted, so an earlier difference does not carry on.
void Billing::retotal(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId) const {
  // One pass over the lines, then the write: the bill's row is already held by the transaction.
  auto sums = tx.One(ctx, q::bill_line_sums, invoiceId);
  tx.Exec(ctx, q::bill_set_totals, sums.subtotalPaise, sums.discountPaise, sums.subtotalPaise - sums.discountPaise,
          sums.taxPaise, clock_->now(), invoiceId);
}

// Takes either a transaction or the plain database. Inside a transaction it shows the changes made
// there so far.
Invoice Billing::loadInvoice(const Ctx& ctx, store::On on, std::int64_t invoiceId) const {
  auto h = on.One(ctx, q::bill_head, invoiceId);
  Invoice b{.id = h.id,
            .number = std::move(h.number),
            .patientId = h.patientId,
            .visitId = h.visitId,
            .status = std::move(h.status),
            .till = std::move(h.till),
            .subtotalPaise = h.subtotalPaise,
            .discountPaise = h.discountPaise,
            .totalPaise = h.totalPaise,
            .taxPaise = h.taxPaise,
            .paidPaise = h.paidPaise,
            .paidAt = h.paidAt,
            .createdAt = h.createdAt};
  for (auto& l : on.All(ctx, q::bill_lines, invoiceId)) {
    InvoiceItem item{l.id, l.invoiceId, l.rateItemId, std::move(l.description), std::move(l.category), l.qty,
                     l.unitPricePaise, l.discountPaise, l.amountPaise, l.gstRateBp, l.gstPaise, l.isCustom,
                     l.packageId, {}};
    // The names of what a package holds take one more query per package line; other lines leave
    // the field empty.
    if (l.packageId) item.includes = lineIncludes(ctx, on, l.id);
    b.items.push_back(std::move(item));
  }
  return b;
}

// Without a settlement neighbour cash has no ceiling and there are no deposits. Payment on account
// is refused, since there is no account to put it on.
void NoSettlement::checkCashCeiling(const Ctx&, store::On, std::int64_t, Paise) const {}
DepositSums NoSettlement::deposits(const Ctx&, store::On, std::string_view, Time, Time) const { return {}; }
void NoSettlement::settleOnAccount(const Ctx&, store::On, std::int64_t, Paise, const PaymentRequest&) const {
  throw refuse(ErrNoAccount, 400);
}

namespace {

// The modes in which money changes hands. An account is left out, so it can be the mode of a whole
// payment but not of one part of a split.
bool moneyMode(std::string_view mode) { return mode == "cash" || mode == "upi" || mode == "card"; }

// The bill discount a request asks for on `base`: kind, value and amount.
struct BillCut {
  std::string_view kind = "flat";
  // The unit depends on the kind: basis points for a percentage, paise for a flat sum. Ten percent
  // is kept as 1000, and on a base of 50000 its amount is 5000.
  std::int64_t value = 0;
  Paise amount;
};
BillCut billCut(Paise base, const PaymentRequest& in) {
  // A percentage goes before a flat sum when both are given. A negative flat sum counts as none.
  if (in.discountPercent > 0)
    return {"percent", in.discountPercent * 100, base.PercentOf(in.discountPercent * 100)};
  const Paise flat = in.invoiceDiscountPaise > Paise(0) ? in.invoiceDiscountPaise : Paise(0);
  return {"flat", flat.value(), flat};
}

// An empty line id stands for a discount on the whole bill. The approver is recorded with each
// discount, a suggester only when there is one.
void recordDiscount(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, std::optional<std::int64_t> lineId,
                    std::string_view kind, std::int64_t value, Paise amount, std::string_view reason,
                    std::int64_t suggester, const Staff& approver, Time now) {
  std::optional<std::int64_t> suggested;
  if (suggester > 0) suggested = suggester;
  tx.Exec(ctx, q::discount_insert, invoiceId, lineId, kind, value, amount.value(), reason, suggested, approver.id, now);
}

// A line's new discount, with its amount and GST worked out again.
void cutLine(const Ctx& ctx, store::Tx& tx, std::int64_t lineId, Paise gross, Paise discount, std::int64_t gstRate) {
  const Paise amount = gross - discount;
  tx.Exec(ctx, q::discount_cut_line, discount.value(), amount.value(), gstOf(amount, gstRate).value(), lineId);
}

}  // namespace

// Settles who suggested and who approved a discount, and checks it against the approver's cap. It
// writes nothing, so its callers record the pair it returns.
std::pair<std::int64_t, Staff> approveDiscount(Paise base, Paise amount, const Staff& staff,
                                               const PaymentRequest& in) {
  std::int64_t suggester = in.suggestedByStaffId > 0 ? in.suggestedByStaffId : 0;
  Staff approver = staff;
  // When someone else approves, the collector becomes the suggester unless another was named.
  // Naming oneself as approver changes nothing.
  if (auto other = discountApprover(in.approver); other && other->id != staff.id) {
    approver = std::move(*other);
    if (suggester == 0) suggester = staff.id;
  }
  if (!approver.canApproveDiscount)
    throw Error(domain::ErrDiscountOverLimit, fmt::format("{}: {} may suggest a discount but not approve one",
                                                          domain::ErrDiscountOverLimit.text, approver.name))
        .asRefusal(400);
  if (base > Paise(0)) {
    // The cap is a share of the base. A cap of 10 percent on 100000 allows 10000, and 10001 is
    // refused.
    const Paise cap = base.PercentOf(approver.discountCapPercent * 100);
    if (amount > cap)
      throw Error(domain::ErrDiscountOverLimit,
                  fmt::format("{}: {} can waive up to {} on this bill, not {}", domain::ErrDiscountOverLimit.text,
                              approver.name, cap.Display(), amount.Display()))
          .asRefusal(400);
  }
  return {suggester, approver};
}

// Gives the discount added by this request, not the bill's whole discount. The line cuts and the
// bill's cut are worked out and approved together before the first of them is written.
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
    auto line = tx.Maybe(ctx, q::discount_line_charge, d.itemId, invoiceId);
    if (!line) throw Error(ErrNotFound, fmt::format("{}: that line is not on this bill", ErrNotFound.text));
    cuts.push_back({d.itemId, d.amountPaise, line->grossPaise, line->discountPaise, line->gstRateBp});
  }
  Paise lineTotal;
  for (const auto& c : cuts) {
    // The limit is what the line still charges after earlier discounts. Two cuts of 60 on a line
    // of 100 were joined to 120 above and are refused here.
    if (c.amount > c.gross - c.current)
      throw refuse(fmt::format("a discount of {} is more than the {} that line charges", c.amount.Display(),
                               (c.gross - c.current).Display()),
                   400);
    lineTotal += c.amount;
  }
  // The bill's percentage is taken from what the line cuts leave. On a base of 100000 with 10000
  // off the lines, ten percent is 9000, and the approver's cap is tested against the sum of 19000.
  const auto bill = billCut(base - lineTotal, in);
  const Paise given = lineTotal + bill.amount;
  // With no discount at all there is no need for a reason or an approver.
  if (given <= Paise(0)) return Paise(0);
  const auto reason = trimSpace(in.discountReason);
  if (reason.empty()) throw refuse(domain::ErrDiscountReason, 400);
  const auto [suggester, approver] = approveDiscount(base, given, staff, in);
  const Time now = clock_->now();
  for (const auto& c : cuts) {
    // The line cuts are stored before the bill's cut is spread, because the spreading reads from
    // the store what each line has left.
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

// Approves and records a discount on the whole bill but touches no line and no total. It returns
// the amount for the caller to use.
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

// Shares a bill discount among the lines in proportion to what each still charges, so that the
// amounts and the GST of the lines follow it.
void Billing::spreadDiscount(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, Paise amount) const {
  struct Line {
    LineCharge charge;
    Paise remaining, share;
  };
  std::vector<Line> lines;
  Paise remaining;
  for (const auto& c : tx.All(ctx, q::discount_lines_to_spread, invoiceId)) {
    lines.push_back({c, c.grossPaise - c.discountPaise, {}});
    remaining += lines.back().remaining;
  }
  // Also keeps the division below from dividing by zero when the lines have nothing left to
  // charge.
  if (remaining <= Paise(0) || amount <= Paise(0)) return;
  Paise placed;
  for (auto& l : lines) {
    // The product of two paise amounts can exceed 64 bits, hence the wider type. Division rounds
    // down, so the shares do not exceed the discount together: 100 over lines of 333, 333 and 334
    // gives 33 each, with 1 left over.
    l.share = Paise(static_cast<std::int64_t>(static_cast<__int128>(amount.value()) * l.remaining.value() /
                                              remaining.value()));
    placed += l.share;
  }
  // The paise left over go round the lines from the first, one at a time.
  for (bool moved = true; placed < amount && moved;) {
    // A round in which no line can take another paisa ends the loop. In the example above the
    // first line takes the one left over, making the shares 34, 33 and 33.
    moved = false;
    for (auto& l : lines) {
      if (placed >= amount) break;
      if (l.share >= l.remaining) continue;
      l.share += Paise(1);
      placed += Paise(1);
      moved = true;
    }
  }
  // Lines without a share are not rewritten. The others get their old discount plus the share,
  // with the GST worked out on the lower amount.
  for (const auto& l : lines)
    if (l.share > Paise(0))
      cutLine(ctx, tx, l.charge.id, l.charge.grossPaise, l.charge.discountPaise + l.share, l.charge.gstRateBp);
}

// The events go out after the transaction, so the queues do not hear of a payment that was rolled
// back.
Invoice Billing::MarkPaid(const Ctx& ctx, std::int64_t invoiceId, const Staff& collector,
                          const PaymentRequest& in) const {
  Paid out;
  db_->InTx(ctx, [&](store::Tx& tx) { out = markPaidTx(ctx, tx, invoiceId, collector, in); });
  announcePaid(ctx, out);
  return std::move(out.invoice);
}

// Settles the bill in one go: discounts first, then the bill's status, the payment rows, and last
// the release of the held work. Any refusal on the way throws, and the caller's transaction undoes
// the earlier steps.
Billing::Paid Billing::markPaidTx(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, const Staff& collector,
                                  const PaymentRequest& in) const {
  const std::string mode = in.mode.empty() ? std::string("cash") : in.mode;
  if (!moneyMode(mode) && mode != "account") throw refuse(ErrPaymentMode, 400);
  checkAccount(collector, in);
  store::On on(*db_, tx);
  // The bill is locked before its status is read, so of two payments at once the second finds it
  // settled and gets the 409.
  auto bill = tx.Maybe(ctx, q::payment_lock_bill, invoiceId);
  if (!bill) throw Error(ErrNotFound);
  if (bill->status == InvoiceStatus::Paid) throw refuse(domain::ErrBillSettled, 409);
  const Paise subtotal = bill->subtotalPaise;
  // New discounts are measured against what the bill still charges after those already on it.
  const Paise base = subtotal - bill->discountPaise;
  const Paise discount = bill->discountPaise + applyDiscounts(ctx, tx, invoiceId, base, collector, in);
  const Paise total = subtotal - discount;
  if (total < Paise(0)) throw tooMuchDiscount(discount, subtotal);
  const Time now = clock_->now();
  std::int64_t paidBefore = 0;
  wrapped("settling invoice", [&] {
    tx.Exec(ctx, q::payment_settle_bill, discount.value(), total.value(), invoiceId, now, now, invoiceId);
    paidBefore = tx.Value<std::int64_t>(ctx, q::payment_paid_before, invoiceId);
  });
  // Earlier payments count towards the total: 100000 with 30000 paid before leaves 70000 due.
  const Paise due = total - Paise(paidBefore);
  Paise tendered = in.tenderedPaise;
  if (mode == "account") {
    // The account takes the whole sum due and no money is tendered. A payment row in mode
    // "account" is still written below when something is due, and any split parts are ignored.
    n_.settlement->settleOnAccount(ctx, on, invoiceId, due, in);
    tendered = Paise(0);
  }
  auto pay = [&](std::string_view m, Paise amount, std::optional<Paise> given, Paise change,
                 std::string_view reference) {
    // The ceiling is tested for cash alone, also for the cash part of a split, before that payment
    // is written.
    if (m == "cash") n_.settlement->checkCashCeiling(ctx, on, invoiceId, amount);
    std::optional<std::int64_t> t;
    if (given) t = given->value();
    tx.Exec(ctx, q::payment_insert, invoiceId, m, amount.value(), t, change.value(), collector.id, now,
            trimSpace(reference));
  };
  // With nothing due, after a full discount or earlier payments, no payment row is written, but
  // the bill is still settled.
  if (due > Paise(0)) {
    if (!in.parts.empty() && mode != "account") {
      Paise sum;
      for (const auto& p : in.parts) {
        if (p.amountPaise <= Paise(0) || !moneyMode(p.mode)) throw refuse(ErrSplitParts, 400);
        sum += p.amountPaise;
      }
      // The parts must match the sum due to the paisa. Change is not worked out for a split, so
      // each part is written with nothing tendered and no change.
      if (sum != due)
        throw Error(ErrSplitParts, fmt::format("{}: they come to {}, and {} is due", ErrSplitParts.text,
                                               sum.Display(), due.Display()))
            .asRefusal(400);
      for (const auto& p : in.parts) pay(p.mode, p.amountPaise, Paise(0), Paise(0), p.reference);
    } else {
      // Tendering 50000 for 42000 gives 8000 back. The payment itself is recorded as the sum due,
      // not as what was handed over.
      const Paise change = tendered > due ? tendered - due : Paise(0);
      pay(mode, due, tendered, change, in.reference);
    }
  }
  // The held work is released in the same transaction as the payment, so neither is stored without
  // the other.
  Paid out{.released = releasePaid(ctx, tx, invoiceId)};
  out.invoice = loadInvoice(ctx, on, invoiceId);
  return out;
}

void Billing::announcePaid(const Ctx& ctx, const Paid& paid) const {
  const auto& bill = paid.invoice;
  // One event goes out per kind of work, with its count, to the topic of the queue that does it.
  // The bill's own event follows them.
  for (const auto& [kind, n] : paid.released)
    hub_->Publish(ctx, {.topic = topicOf(kind),
                        .kind = realtime::kind::OrdersReleased,
                        .payload = realtime::payload::OrdersReleased{.count = n, .invoiceId = bill.id}});
  hub_->Publish(ctx, {.topic = realtime::topic::Billing,
                      .kind = realtime::kind::InvoicePaid,
                      .payload = realtime::payload::InvoicePaid{.invoiceId = bill.id, .number = bill.number}});
}

std::string lineIncludes(const Ctx& ctx, store::On on, std::int64_t lineId) {
  return includes(on.All(ctx, q::bill_line_parts, lineId));
}

const char* topicOf(std::string_view kind) {
  // The two kinds named here have queues of their own. Any other text, also one not known here,
  // goes to the lab's topic.
  if (kind == "pharmacy") return realtime::topic::Pharmacy;
  if (kind == "procedure") return realtime::topic::Nurse;
  return realtime::topic::Lab;  // lab orders and radiology studies
}

// The year runs from April to March and is named by the year it starts in: 31 March 2025 gives
// 2024 and 1 April 2025 gives 2025. The date is the local one.
int financialYear(Time t) {
  const auto p = localParts(t);
  return p.month >= 4 ? p.year : p.year - 1;
}

}  // namespace sv::service
