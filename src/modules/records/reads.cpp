// The read models of one patient, visit, bill or lab order.
#include "modules/records/reads.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/decimal.hpp"
#include "pdf/text.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/printing.hpp"
#include "modules/desk/reception.hpp"
#include "modules/records/queries.hpp"
#include "modules/records/rows.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The form two texts are compared in: trimmed, ASCII letters in lower case.
std::string lowered(std::string_view s) { return asciiLower(trimSpace(s)); }

// Whether the search index can find the candidates for a text: the index is of trigrams, so the
// text needs three characters, and it is looked up as it is, so the text may hold none of the
// pattern's own wildcards. Any other text is searched over every patient.
bool indexable(std::string_view text) {
  if (text.find_first_of("%_") != std::string_view::npos) return false;
  int characters = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80 && ++characters == 3) return true;  // a character starts at any byte but a continuation
  return false;
}

// Whether a patient's name, phone or code could hold the text: what is stored is UTF-8 without
// a NUL (PostgreSQL refuses anything else, and SQLite's LIKE and search index end a text at a
// NUL), so a search text that is not finds nobody, on either database, and is never sent.
bool storable(std::string_view text) { return pdf::validUTF8(text) == text; }

// The ids as a JSON array, for the statements that take a list of ids.
std::string idArray(const std::set<std::int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

// A value as a line of values shows it: the number in its shortest form, else the text.
std::string valueText(const std::optional<double>& number, std::string_view text) {
  return number ? shortestDecimal(*number) : std::string(text);
}

// The line of values and the first flag that is not "normal" of each lab order of the list.
struct Values {
  std::string summary;
  std::string flag;
};
std::map<std::int64_t, Values> valuesOf(const Ctx& ctx, store::DB& db, const std::set<std::int64_t>& orders) {
  std::map<std::int64_t, Values> out;
  if (orders.empty()) return out;
  for (const auto& x : db.All(ctx, q::reads_lab_values_of_orders, idArray(orders))) {
    auto& v = out[x.orderId];
    addToSummary(v.summary, x.analyte, valueText(x.valueNum, x.valueText));
    if (v.flag.empty() && x.flag != "normal") v.flag = x.flag;
  }
  return out;
}

}  // namespace

std::string doseLine(std::string_view dose, std::string_view frequency, std::int64_t days) {
  return pdf::joinNonEmpty(" · ", std::string(trimSpace(dose)), std::string(trimSpace(frequency)),
                      days > 0 ? fmt::format("{} days", days) : std::string());
}

Reads::Reads(store::DB& db, const Billing& billing) : Reads(db, billing, systemClock) {}
Reads::Reads(store::DB& db, const Billing& billing, const Clock& clock)
    : db_(&db), billing_(&billing), clock_(&clock) {}

DirectoryPage Reads::Directory(const Ctx& ctx, std::string_view search, std::string_view filter, std::int64_t page,
                               std::int64_t pageSize, const std::optional<std::set<std::int64_t>>& care) const {
  if (pageSize <= 0 || pageSize > 200) pageSize = 50;
  if (page <= 0) page = 1;
  const std::string text(trimSpace(search));
  DirectoryPage out;
  out.page = page;
  if (!storable(text)) return out;
  const std::string today = localDay(clock_->now());

  namespace when = q::reads_directory_count_when;
  const unsigned form = (text.empty() ? 0 : when::search) | (indexable(text) ? when::indexed : 0) |
                        (filter == "dues" ? when::dues : 0) | (filter == "inbed" ? when::in_bed : 0) |
                        (filter == "today" ? when::today : 0) | (care ? when::care : 0);
  const std::string like = "%" + text + "%";
  // Each piece's arguments in the pieces' order, then `tail`.
  auto run = [&](auto read, const auto&... tail) {
    auto withCare = [&](const auto&... a) { return care ? read(a..., idArray(*care), tail...) : read(a..., tail...); };
    auto withToday = [&](const auto&... a) { return filter == "today" ? withCare(a..., today) : withCare(a...); };
    auto withSearch = [&](const auto&... a) {
      return text.empty() ? withToday(a...) : withToday(a..., like, like, like, today, text);
    };
    return indexable(text) ? withSearch(text, today, text) : withSearch();
  };
  auto count = [&] {
    return run([&](const auto&... a) {
      return db_->Value<std::int64_t>(ctx, q::reads_directory_count.with(form), a...);
    });
  };

  // A page past any the register could hold is past the last: only the count is read, and its
  // offset, which would overflow, is never worked out.
  if (page - 1 > std::numeric_limits<std::int64_t>::max() / pageSize) {
    out.total = count();
    out.pages = (out.total + pageSize - 1) / pageSize;
    return out;
  }
  const std::int64_t offset = pageSize * (page - 1);
  const auto rows = run([&](const auto&... a) { return db_->All(ctx, q::reads_directory_page.with(form), a...); },
                        pageSize, offset);
  // A page shorter than its size is the last, and tells the total itself; an empty page past the
  // first may lie beyond the last, and a full one may have more behind it.
  const bool last = std::int64_t(rows.size()) < pageSize && (!rows.empty() || page == 1);
  out.total = last ? offset + std::int64_t(rows.size()) : count();
  out.pages = (out.total + pageSize - 1) / pageSize;
  for (const auto& r : rows) {
    out.patients.push_back({.id = r.id,
                            .code = r.code,
                            .name = r.name,
                            .phone = r.phone,
                            .ageSex = std::string(trimSpace(ageSexOf(r.ageYears, r.sex))),
                            .lastVisit = r.lastVisit,
                            .doctor = r.doctor,
                            .duesPaise = r.duesPaise,
                            .bed = {}});
    if (!r.bed.empty()) out.patients.back().bed = r.bed;
  }
  return out;
}

PatientRecord Reads::Patient(const Ctx& ctx, std::int64_t patientId) const {
  PatientRecord out;
  out.patient = patientByID(ctx, *db_, patientId);

  const auto totals = db_->One(ctx, q::reads_patient_totals, patientId);
  out.visits = totals.visits;
  out.lifetimeBilledPaise = totals.lifetimeBilledPaise;
  out.duesPaise = totals.duesPaise;

  // Lab values and prescription lines are joined to the timeline's entries afterwards, one query each.
  std::set<std::int64_t> labOrders, prescribed;
  try {
    for (auto& r : db_->All(ctx, q::reads_patient_timeline, patientId, patientId, patientId, patientId, patientId, patientId)) {
      TimelineEntry e{.kind = std::move(r.kind),
                      .when = std::move(r.day),
                      .title = std::move(r.title),
                      .detail = std::move(r.detail),
                      .flag = std::move(r.flag),
                      .visitId = r.visitId,
                      .hasReport = r.reports > 0,
                      .reportCount = r.reports};
      if (r.orderId > 0) e.orderId = r.orderId;
      if (r.invoiceId > 0) e.invoiceId = r.invoiceId;
      if (r.studyId > 0) e.studyId = r.studyId;
      if (r.admissionId > 0) e.admissionId = r.admissionId;
      if (e.kind == "lab") labOrders.insert(r.orderId);
      if (e.kind == "prescription") prescribed.insert(r.visitId);
      out.timeline.push_back(std::move(e));
    }
    const auto values = valuesOf(ctx, *db_, labOrders);
    std::map<std::int64_t, std::string> lines;
    if (!prescribed.empty())
      for (const auto& d : db_->All(ctx, q::reads_drugs_of_visits, idArray(prescribed))) {
        auto& l = lines[d.visitId];
        if (!l.empty()) l += ", ";
        l += trimSpace(d.drug + " " + d.dose);
      }
    for (auto& e : out.timeline) {
      if (e.kind == "lab") {
        if (auto v = values.find(e.orderId.value()); v != values.end()) {
          e.detail = v->second.summary;
          e.flag = v->second.flag;
        }
      } else if (e.kind == "prescription") {
        e.detail = lines[e.visitId.value()];
      }
    }
  } catch (const Error& e) {
    throw wrap(e, "reading the timeline");
  }

  out.problems = problems(ctx, patientId);
  out.medicines = pastMedicines(ctx, patientId);

  for (auto& t : db_->All(ctx, q::reads_trends, patientId))
    out.trends[t.analyte].push_back({.when = std::move(t.day), .value = t.valueNum, .flag = std::move(t.flag)});
  return out;
}

std::vector<ProblemLine> Reads::problems(const Ctx& ctx, std::int64_t patientId) const {
  std::vector<ProblemLine> out;
  std::map<std::string, std::size_t, std::less<>> at;
  for (const auto& [diagnosis, day] : db_->All(ctx, q::reads_past_diagnoses, patientId)) {
    auto key = lowered(diagnosis);
    if (auto it = at.find(key); it != at.end()) {
      auto& line = out[it->second];
      ++line.times;
      line.firstSeen = day;
      continue;
    }
    at.emplace(std::move(key), out.size());
    out.push_back({std::string(trimSpace(diagnosis)), 1, day, day});
  }
  std::stable_sort(out.begin(), out.end(), [](const ProblemLine& a, const ProblemLine& b) {
    return a.times != b.times ? a.times > b.times : a.lastSeen > b.lastSeen;
  });
  if (out.size() > 12) out.resize(12);
  return out;
}

std::vector<MedicineLine> Reads::pastMedicines(const Ctx& ctx, std::int64_t patientId) const {
  std::vector<MedicineLine> out;
  std::map<std::string, std::size_t, std::less<>> at;
  for (const auto& d : db_->All(ctx, q::reads_past_drugs, patientId)) {
    auto key = lowered(d.drug);
    if (auto it = at.find(key); it != at.end()) {
      ++out[it->second].times;
      continue;
    }
    at.emplace(std::move(key), out.size());
    out.push_back({std::string(trimSpace(d.drug)), 1, d.day, doseLine(d.dose, d.frequency, d.days.value_or(0)),
                   d.prescriber, d.instructions});
  }
  if (out.size() > 15) out.resize(15);
  return out;
}

VisitDetail Reads::Visit(const Ctx& ctx, std::int64_t visitId) const {
  VisitDetail out;
  auto head = db_->Maybe(ctx, q::reads_visit_head, visitId);
  if (!head) throw Error(ErrNotFound);
  out.visitId = head->visitId;
  out.token = head->token.value_or("");
  out.kind = VisitKind{std::move(head->kind)};
  out.reason = std::move(head->reason);
  out.status = std::move(head->status);
  auto& p = out.patient;
  p.id = head->patientId;
  p.code = std::move(head->code);
  p.name = std::move(head->name);
  p.phone = std::move(head->phone);
  p.ageYears = head->ageYears;
  p.sex = std::move(head->sex);
  p.bloodGroup = std::move(head->bloodGroup);
  p.allergies = std::move(head->allergies);
  p.conditions = std::move(head->conditions);
  p.createdAt = head->createdAt;
  const std::int64_t patientId = p.id;

  // The counts, vitals and consultation only add to the page: one that cannot be read leaves its
  // part empty rather than keeping the doctor from the visit, and says so in the log.
  if (auto counts = orNone(ctx, log_, "reading the patient's visit count for the visit page", {AnyFault},
                           [&] { return db_->One(ctx, q::reads_visit_counts, patientId, patientId, visitId); })) {
    out.visitCount = counts->visitCount;
    out.lastVisit = std::move(counts->lastVisit);
  }
  if (auto vitals = orNone(ctx, log_, "reading the vitals for the visit page", {AnyFault},
                           [&] { return db_->Maybe(ctx, q::reads_visit_vitals, visitId); });
      vitals && *vitals)
    out.vitals = **vitals;
  if (auto consultation = orNone(ctx, log_, "reading the consultation for the visit page", {AnyFault},
                                 [&] { return db_->Maybe(ctx, q::reads_visit_consultation, visitId); });
      consultation && *consultation)
    out.consultation = std::move(**consultation);

  for (auto& l : db_->All(ctx, q::reads_visit_prescription, visitId))
    out.prescription.push_back({.drug = std::move(l.drug),
                                .dose = std::move(l.dose),
                                .frequency = std::move(l.frequency),
                                .days = l.days,
                                .instructions = std::move(l.instructions)});
  for (auto& l : db_->All(ctx, q::reads_visit_advice, visitId))
    out.advised.push_back({.rateItemId = l.rateItemId, .text = std::move(l.text)});
  for (auto& o : db_->All(ctx, q::reads_visit_orders, visitId))
    out.orders.push_back(QueueItem{.orderId = o.orderId,
                                   .visitId = o.visitId,
                                   .description = std::move(o.description),
                                   .status = std::move(o.status),
                                   .orderedAt = RFC3339(o.orderedAt)});
  wrapped("reading recent results", [&] {
    std::set<std::int64_t> ids;
    for (auto& r : db_->All(ctx, q::reads_recent_results, patientId)) {
      ids.insert(r.orderId);
      out.recentResults.push_back(ResultSummary{.orderId = r.orderId,
                                                .visitId = r.visitId,
                                                .patientId = r.patientId,
                                                .patientName = std::move(r.patientName),
                                                .test = std::move(r.test),
                                                .completedAt = std::move(r.completedAt)});
    }
    const auto values = valuesOf(ctx, *db_, ids);
    for (auto& r : out.recentResults) {
      r.flag = "normal";
      if (auto v = values.find(r.orderId); v != values.end()) {
        r.summary = v->second.summary;
        if (!v->second.flag.empty()) r.flag = v->second.flag;
      }
    }
  });
  out.problems = problems(ctx, patientId);
  out.medicines = pastMedicines(ctx, patientId);
  return out;
}

BillHolder Reads::Holder(const Ctx& ctx, std::int64_t invoiceId) const {
  auto holder = db_->Maybe(ctx, q::reads_bill_holder, invoiceId);
  if (!holder) throw Error(ErrNotFound);
  return {.patientId = holder->patientId, .till = Till{std::move(holder->till)}};
}

InvoiceDetail Reads::Invoice(const Ctx& ctx, std::int64_t invoiceId) const {
  InvoiceDetail out;
  auto head = db_->Maybe(ctx, q::reads_invoice_head, invoiceId);
  if (!head) throw Error(ErrNotFound);
  const auto& h = *head;
  out.patientId = h.patientId;
  out.patientName = h.patientName;
  out.orderedBy = h.orderedBy;
  out.invoice = billing_->Get(ctx, invoiceId);
  out.invoice.refundedPaise = h.refundedPaise;
  out.token = h.token;
  if (h.ageYears) out.ageSex = ageSex(h.ageYears, h.sex);

  for (auto& l : db_->All(ctx, q::reads_invoice_line_routes, invoiceId)) {
    std::string_view route;
    if (l.packageId) route = "each piece to its own queue; the review once results are back";
    else if (l.orderKind == "lab") route = "appears in the lab queue";
    else if (l.orderKind == "pharmacy") route = "can be dispensed";
    else if (l.orderKind == "procedure") route = "appears in the nurse queue";
    else if (!l.orderKind && l.studies > 0) route = "joins radiology's worklist";
    if (!route.empty()) out.routes.emplace(std::move(l.description), route);
  }
  if (h.visitId) out.alreadyPaid = db_->All(ctx, q::reads_visit_paid_lines, *h.visitId);
  out.paidMode = h.paidMode;
  if ((h.status == InvoiceStatus::PendingPayment || h.status == InvoiceStatus::Due) && h.suggestedPaise > Paise() &&
      h.suggestedBy)
    out.suggestion = Suggestion{h.suggestedPaise, *h.suggestedBy, h.suggester, h.suggestedReason};
  return out;
}

service::LabOrder Reads::LabOrder(const Ctx& ctx, std::int64_t orderId) const {
  auto head = db_->Maybe(ctx, q::reads_lab_order_head, orderId);
  if (!head) throw Error(ErrNotFound);
  auto& h = *head;
  service::LabOrder out{.orderId = h.orderId,
                        .visitId = h.visitId,
                        .token = std::move(h.token),
                        .patientName = std::move(h.patientName),
                        .test = std::move(h.test),
                        .doctor = std::move(h.doctor),
                        .orderedAt = RFC3339(h.orderedAt),
                        .resultType = std::move(h.resultType),
                        .paidPaise = h.paidPaise,
                        .receipt = std::move(h.receipt)};
  if (h.ageYears) out.ageSex = ageSex(h.ageYears, h.sex);
  for (auto& v : db_->All(ctx, q::reads_lab_order_values, orderId))
    out.analytes.push_back(ResultValue{.analyte = std::move(v.analyte),
                                       .value = v.value,
                                       .text = std::move(v.text),
                                       .unit = std::move(v.unit),
                                       .refLow = v.refLow,
                                       .refHigh = v.refHigh});
  // The remarks are a note beside the values: the bench can still enter the result without them.
  out.remarks = orNone(ctx, log_, "reading a result's remarks", {AnyFault}, [&] {
                  return db_->Maybe<std::string>(ctx, q::reads_lab_result_remarks, orderId);
                }).value_or(std::nullopt).value_or("");
  // One empty line named after the test, for the lab to fill.
  if (out.analytes.empty())
    out.analytes.push_back(ResultValue{.analyte = out.test, .unit = h.unit, .refLow = h.refLow, .refHigh = h.refHigh});
  return out;
}

}  // namespace sv::service
