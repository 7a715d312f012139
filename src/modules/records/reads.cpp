// The read models of one patient, visit, bill or lab order.
#include "modules/records/reads.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/decimal.hpp"
#include "pdf/text.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/printing.hpp"
#include "modules/desk/reception.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {


// What a patient still owes: the unpaid part of each bill waiting for payment or due. A stay's
// bills wait for its settlement; no bill belongs to a stay before the wards exist.
constexpr std::string_view kDues =
    "COALESCE((SELECT SUM(i.total_paise - COALESCE((SELECT SUM(y.amount_paise) FROM payments y "
    "WHERE y.invoice_id = i.id), 0)) FROM invoices i WHERE i.patient_id = p.id "
    "AND i.status IN ('pending_payment', 'due')), 0)";

std::string lowered(std::string_view s) {
  std::string out(trimSpace(s));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The ids as a list for IN (...); "NULL" for none, which matches nothing.
std::string idList(const std::set<std::int64_t>& ids) {
  if (ids.empty()) return "NULL";
  std::string out;
  for (auto id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
  return out;
}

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
  auto rows = db.Query(ctx,
                       "SELECT r.order_id, x.analyte, x.value_num, x.value_text, x.flag FROM lab_results r "
                       "JOIN lab_result_values x ON x.lab_result_id = r.id WHERE r.order_id IN (" +
                           idList(orders) + ") ORDER BY r.order_id, x.sort_order, x.id");
  while (rows.next()) {
    std::int64_t order = 0;
    std::string analyte, text, flag;
    std::optional<double> number;
    rows.scan(order, analyte, number, text, flag);
    auto& v = out[order];
    addToSummary(v.summary, analyte, valueText(number, text));
    if (v.flag.empty() && flag != "normal") v.flag = flag;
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
  const std::string today = localDay(clock_->now());

  // Both sides lower-cased by the database itself, so that either edition finds the same patients.
  std::string where = "WHERE 1 = 1";
  if (!text.empty())
    where +=
        " AND (LOWER(p.name) LIKE LOWER(?) OR LOWER(p.phone) LIKE LOWER(?) OR LOWER(p.code) LIKE LOWER(?)"
        " OR EXISTS (SELECT 1 FROM visits t WHERE t.patient_id = p.id AND t.token_date = ? AND LOWER(t.token) = LOWER(?)))";
  if (filter == "dues")
    where +=
        " AND EXISTS (SELECT 1 FROM invoices i WHERE i.patient_id = p.id AND i.status IN ('pending_payment', 'due'))";
  else if (filter == "inbed")
    where += " AND 1 = 0";
  else if (filter == "today")
    where += " AND EXISTS (SELECT 1 FROM visits t WHERE t.patient_id = p.id AND t.token_date = '" + today + "')";
  if (care) where += " AND p.id IN (" + idList(*care) + ")";

  const std::string like = "%" + text + "%";
  auto run = [&](std::string_view what, const std::string& sql, auto&&... more) {
    try {
      if (text.empty()) return db_->Query(ctx, sql, more...);
      return db_->Query(ctx, sql, like, like, like, today, text, more...);
    } catch (const Error& e) {
      throw wrap(e, what);
    }
  };

  DirectoryPage out;
  out.page = page;
  {
    auto rows = run("counting patients", "SELECT COUNT(*) FROM patients p " + where);
    try {
      if (rows.next()) rows.scan(out.total);
    } catch (const Error& e) {
      throw wrap(e, "counting patients");
    }
  }
  out.pages = (out.total + pageSize - 1) / pageSize;
  // A page past the last holds nobody; its offset is never worked out, so no page number overflows it.
  if (page > out.pages) return out;

  auto rows = run("searching patients",
                  "SELECT p.id, p.code, p.name, p.phone, p.age_years, p.sex, "
                  "COALESCE((SELECT MAX(v.token_date) FROM visits v WHERE v.patient_id = p.id), ''), "
                  "COALESCE((SELECT COALESCE(s.name, '') FROM visits v LEFT JOIN staff s ON s.id = v.doctor_id "
                  "WHERE v.patient_id = p.id ORDER BY v.id DESC LIMIT 1), ''), " +
                      std::string(kDues) + " FROM patients p " + where + " ORDER BY p.id DESC LIMIT ? OFFSET ?",
                  pageSize, pageSize * (page - 1));
  try {
    while (rows.next()) {
      DirectoryRow r;
      std::optional<std::int64_t> age;
      std::string sex;
      std::int64_t dues = 0;
      rows.scan(r.id, r.code, r.name, r.phone, age, sex, r.lastVisit, r.doctor, dues);
      r.ageSex = std::string(trimSpace(ageSexOf(age, sex)));
      r.duesPaise = Paise(dues);
      out.patients.push_back(std::move(r));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading a patient");
  }
  return out;
}

PatientRecord Reads::Patient(const Ctx& ctx, std::int64_t patientId) const {
  PatientRecord out;
  out.patient = patientByID(ctx, *db_, patientId);

  wrapped("reading patient totals", [&] {
    std::int64_t billed = 0, dues = 0;
    db_->QueryRow(ctx,
                  "SELECT (SELECT COUNT(*) FROM visits WHERE patient_id = p.id), "
                  "COALESCE((SELECT SUM(total_paise) FROM invoices WHERE patient_id = p.id AND status = 'paid'), 0), " +
                      std::string(kDues) + " FROM patients p WHERE p.id = ?",
                  patientId)
        .scan(out.visits, billed, dues);
    out.lifetimeBilledPaise = Paise(billed);
    out.duesPaise = Paise(dues);
  });

  // Every kind in one query, newest day first; within a visit in the order the work happened.
  // Lab values and prescription lines are joined to their entries afterwards, one query each.
  std::set<std::int64_t> labOrders, prescribed;
  try {
    auto rows = db_->Query(
        ctx,
        "SELECT kind, day, visit_id, title, detail, flag, order_id, invoice_id, reports FROM ("
        "SELECT 'consultation' AS kind, 1 AS tier, c.id AS seq, v.token_date AS day, v.id AS visit_id, "
        "COALESCE(s.name, 'Consultation') AS title, c.diagnosis AS detail, '' AS flag, 0 AS order_id, "
        "0 AS invoice_id, 0 AS reports FROM consultations c JOIN visits v ON v.id = c.visit_id "
        "LEFT JOIN staff s ON s.id = c.doctor_id WHERE v.patient_id = ? "
        "UNION ALL SELECT o.kind, 2, o.id, v.token_date, v.id, o.description, "
        "CASE WHEN o.kind = 'procedure' THEN o.notes ELSE '' END, '', o.id, 0, "
        "(SELECT COUNT(*) FROM lab_report_files f WHERE f.order_id = o.id) "
        "FROM orders o JOIN visits v ON v.id = o.visit_id WHERE v.patient_id = ? "
        "AND o.kind IN ('lab', 'procedure') AND o.status = 'completed' "
        "UNION ALL SELECT 'prescription', 3, v.id, v.token_date, v.id, "
        "COALESCE(MAX(COALESCE(ps.name, ds.name)), 'Prescription'), '', '', 0, 0, 0 "
        "FROM prescriptions pr JOIN visits v ON v.id = pr.visit_id LEFT JOIN staff ps ON ps.id = pr.prescribed_by "
        "LEFT JOIN staff ds ON ds.id = v.doctor_id WHERE v.patient_id = ? GROUP BY v.id, v.token_date "
        "UNION ALL SELECT 'bill', 4, i.id, v.token_date, v.id, i.number, CAST(i.total_paise AS TEXT), i.status, 0, i.id, 0 "
        "FROM invoices i JOIN visits v ON v.id = i.visit_id WHERE v.patient_id = ?"
        ") t ORDER BY day DESC, visit_id DESC, tier, seq LIMIT 100",
        patientId, patientId, patientId, patientId);
    while (rows.next()) {
      TimelineEntry e;
      std::int64_t visit = 0, order = 0, invoice = 0;
      try {
        rows.scan(e.kind, e.when, visit, e.title, e.detail, e.flag, order, invoice, e.reportCount);
      } catch (const Error& err) {
        throw wrap(err, "reading a timeline entry");
      }
      e.visitId = visit;
      e.hasReport = e.reportCount > 0;
      if (order > 0) e.orderId = order;
      if (invoice > 0) e.invoiceId = invoice;
      if (e.kind == "lab") labOrders.insert(order);
      if (e.kind == "prescription") prescribed.insert(visit);
      out.timeline.push_back(std::move(e));
    }
    const auto values = valuesOf(ctx, *db_, labOrders);
    std::map<std::int64_t, std::string> lines;
    if (!prescribed.empty()) {
      auto rx = db_->Query(ctx,
                           "SELECT visit_id, drug, dose FROM prescriptions WHERE visit_id IN (" + idList(prescribed) +
                               ") ORDER BY visit_id, sort_order, id");
      while (rx.next()) {
        std::int64_t visit = 0;
        std::string drug, dose;
        rx.scan(visit, drug, dose);
        auto& l = lines[visit];
        if (!l.empty()) l += ", ";
        l += trimSpace(drug + " " + dose);
      }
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

  wrapped("reading trends", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT x.analyte, v.token_date, x.value_num, x.flag FROM lab_result_values x "
                           "JOIN lab_results r ON r.id = x.lab_result_id JOIN orders o ON o.id = r.order_id "
                           "JOIN visits v ON v.id = o.visit_id WHERE v.patient_id = ? AND x.value_num IS NOT NULL "
                           "ORDER BY v.token_date, o.id, x.sort_order, x.id",
                           patientId);
    while (rows.next()) {
      std::string analyte;
      TrendPoint t;
      rows.scan(analyte, t.when, t.value, t.flag);
      out.trends[analyte].push_back(std::move(t));
    }
  });
  return out;
}

std::vector<ProblemLine> Reads::problems(const Ctx& ctx, std::int64_t patientId) const {
  std::vector<ProblemLine> out;
  std::map<std::string, std::size_t, std::less<>> at;
  store::Rows rows;
  try {
    rows = db_->Query(ctx,
                      "SELECT c.diagnosis, v.token_date FROM consultations c JOIN visits v ON v.id = c.visit_id "
                      "WHERE v.patient_id = ? AND TRIM(c.diagnosis) <> '' ORDER BY v.token_date DESC, c.id DESC "
                      "LIMIT 200",
                      patientId);
  } catch (const Error& e) {
    throw wrap(e, "reading past diagnoses");
  }
  try {
    while (rows.next()) {
      std::string diagnosis, day;
      rows.scan(diagnosis, day);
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
  } catch (const Error& e) {
    throw wrap(e, "reading a diagnosis");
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
  store::Rows rows;
  try {
    rows = db_->Query(ctx,
                      "SELECT pr.drug, pr.dose, pr.frequency, pr.days, pr.instructions, COALESCE(s.name, ''), "
                      "v.token_date FROM prescriptions pr JOIN visits v ON v.id = pr.visit_id "
                      "LEFT JOIN staff s ON s.id = pr.prescribed_by WHERE v.patient_id = ? AND TRIM(pr.drug) <> '' "
                      "ORDER BY v.token_date DESC, pr.id DESC LIMIT 200",
                      patientId);
  } catch (const Error& e) {
    throw wrap(e, "reading past medicines");
  }
  try {
    while (rows.next()) {
      std::string drug, dose, frequency, instructions, by, day;
      std::optional<std::int64_t> days;
      rows.scan(drug, dose, frequency, days, instructions, by, day);
      auto key = lowered(drug);
      if (auto it = at.find(key); it != at.end()) {
        ++out[it->second].times;
        continue;
      }
      at.emplace(std::move(key), out.size());
      out.push_back({std::string(trimSpace(drug)), 1, day, doseLine(dose, frequency, days.value_or(0)), by,
                     instructions});
    }
  } catch (const Error& e) {
    throw wrap(e, "reading a prescription");
  }
  if (out.size() > 15) out.resize(15);
  return out;
}

VisitDetail Reads::Visit(const Ctx& ctx, std::int64_t visitId) const {
  VisitDetail out;
  std::int64_t patientId = 0;
  {
    auto& p = out.patient;
    std::optional<std::string> token;
    std::optional<std::int64_t> age;
    std::string kind, sex, blood, allergies, conditions;
    bool found = false;
    wrapped("reading the visit", [&] {
      found = db_->QueryRow(ctx,
                            "SELECT v.id, v.token, v.kind, v.reason, v.status, p.id, p.code, p.name, p.phone, "
                            "p.age_years, p.sex, p.blood_group, p.allergies, p.conditions, p.created_at "
                            "FROM visits v JOIN patients p ON p.id = v.patient_id WHERE v.id = ?",
                            visitId)
                  .found(out.visitId, token, kind, out.reason, out.status, p.id, p.code, p.name, p.phone, age, sex,
                         blood, allergies, conditions, p.createdAt);
    });
    if (!found) throw Error(ErrNotFound);
    out.token = token.value_or("");
    out.kind = VisitKind{std::move(kind)};
    p.ageYears = age;
    p.sex = sex;
    p.bloodGroup = blood;
    p.allergies = allergies;
    p.conditions = conditions;
    patientId = p.id;
  }

  // The counts, vitals and consultation only add to the page: one that cannot be read leaves its
  // part empty rather than keeping the doctor from the visit, and says so in the log.
  auto counts = [&] {
    db_->QueryRow(ctx,
                  "SELECT (SELECT COUNT(*) FROM visits WHERE patient_id = ?), "
                  "COALESCE((SELECT MAX(token_date) FROM visits WHERE patient_id = ? AND id <> ?), '')",
                  patientId, patientId, visitId)
        .scan(out.visitCount, out.lastVisit);
  };
  if (!orNone(ctx, log_, "reading the patient's visit count for the visit page", {AnyFault}, counts)) {
    out.visitCount = 0;
    out.lastVisit.clear();
  }
  auto vitals = [&] {
    VitalsRow v;
    std::optional<std::int64_t> sys, dia, pulse, spo2;
    std::optional<double> temp, weight, height, head;
    if (db_->QueryRow(ctx,
                      "SELECT bp_systolic, bp_diastolic, pulse, temp_f, spo2, weight_kg, height_cm, "
                      "head_circumference_cm FROM vitals WHERE visit_id = ? ORDER BY id DESC LIMIT 1",
                      visitId)
            .found(sys, dia, pulse, temp, spo2, weight, height, head)) {
      v.systolic = sys, v.diastolic = dia, v.pulse = pulse, v.tempF = temp, v.spo2 = spo2;
      v.weightKg = weight, v.heightCm = height, v.headCircumferenceCm = head;
      out.vitals = v;
    }
  };
  if (!orNone(ctx, log_, "reading the vitals for the visit page", {AnyFault}, vitals)) out.vitals = std::nullopt;
  auto consultation = [&] {
    auto& c = out.consultation;
    std::optional<std::int64_t> referTo;
    db_->QueryRow(ctx,
                  "SELECT complaint, examination, diagnosis, icd_code, advice, review_on, refer_to "
                  "FROM consultations WHERE visit_id = ? ORDER BY id LIMIT 1",
                  visitId)
        .found(c.complaint, c.examination, c.diagnosis, c.icdCode, c.advice, c.reviewOn, referTo);
    c.referTo = referTo.value_or(0);
  };
  if (!orNone(ctx, log_, "reading the consultation for the visit page", {AnyFault}, consultation))
    out.consultation = {};

  wrapped("reading the prescription", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT drug, dose, frequency, days, instructions FROM prescriptions WHERE visit_id = ? "
                           "ORDER BY sort_order, id",
                           visitId);
    while (rows.next()) {
      PrescriptionLine l;
      std::optional<std::int64_t> days;
      rows.scan(l.drug, l.dose, l.frequency, days, l.instructions);
      l.days = days.value_or(0);
      out.prescription.push_back(std::move(l));
    }
  });
  wrapped("reading outside advice", [&] {
    auto rows = db_->Query(ctx, "SELECT rate_item_id, text FROM advised_outside WHERE visit_id = ? ORDER BY id", visitId);
    while (rows.next()) {
      AdvisedLine l;
      std::optional<std::int64_t> item;
      rows.scan(item, l.text);
      l.rateItemId = item.value_or(0);
      out.advised.push_back(std::move(l));
    }
  });
  wrapped("reading orders", [&] {
    auto rows = db_->Query(
        ctx, "SELECT id, visit_id, description, status, ordered_at FROM orders WHERE visit_id = ? ORDER BY id", visitId);
    while (rows.next()) {
      QueueItem q;
      Time at{};
      rows.scan(q.orderId, q.visitId, q.description, q.status, at);
      q.orderedAt = RFC3339(at);
      out.orders.push_back(std::move(q));
    }
  });
  wrapped("reading recent results", [&] {
    std::set<std::int64_t> ids;
    auto rows = db_->Query(ctx,
                           "SELECT o.id, o.visit_id, p.id, p.name, o.description, v.token_date FROM orders o "
                           "JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
                           "WHERE v.patient_id = ? AND o.kind = 'lab' AND o.status = 'completed' "
                           "ORDER BY o.completed_at IS NULL, o.completed_at DESC, o.id DESC LIMIT 5",
                           patientId);
    while (rows.next()) {
      ResultSummary r;
      rows.scan(r.orderId, r.visitId, r.patientId, r.patientName, r.test, r.completedAt);
      ids.insert(r.orderId);
      out.recentResults.push_back(std::move(r));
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
  BillHolder out;
  std::string till;
  bool found = false;
  wrapped("reading the bill", [&] {
    found = db_->QueryRow(ctx, "SELECT patient_id, till FROM invoices WHERE id = ?", invoiceId).found(out.patientId, till);
  });
  if (!found) throw Error(ErrNotFound);
  out.till = Till{std::move(till)};
  return out;
}

InvoiceDetail Reads::Invoice(const Ctx& ctx, std::int64_t invoiceId) const {
  InvoiceDetail out;
  std::optional<std::int64_t> visit, age, suggestedBy;
  std::string token, sex, status, suggester, reason;
  std::int64_t refunded = 0, suggested = 0;
  bool found = false;
  wrapped("reading the bill", [&] {
    found = db_->QueryRow(ctx,
                          "SELECT i.visit_id, i.status, p.id, p.name, p.age_years, p.sex, COALESCE(v.token, ''), "
                          "COALESCE(c.name, ''), (SELECT COALESCE(SUM(amount_paise), 0) FROM refunds "
                          "WHERE invoice_id = i.id), i.suggested_discount_paise, i.suggested_by, COALESCE(g.name, ''), "
                          "i.suggested_reason FROM invoices i JOIN patients p ON p.id = i.patient_id "
                          "LEFT JOIN visits v ON v.id = i.visit_id LEFT JOIN staff c ON c.id = i.created_by "
                          "LEFT JOIN staff g ON g.id = i.suggested_by WHERE i.id = ?",
                          invoiceId)
                .found(visit, status, out.patientId, out.patientName, age, sex, token, out.orderedBy, refunded,
                       suggested, suggestedBy, suggester, reason);
  });
  if (!found) throw Error(ErrNotFound);
  out.invoice = billing_->Get(ctx, invoiceId);
  out.invoice.refundedPaise = Paise(refunded);
  out.token = token;
  if (age) out.ageSex = ageSex(age, sex);

  // Where each line's work goes once paid: by the kind of an order made from it.
  wrapped("reading the lines", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT l.description, l.package_id, (SELECT MIN(o.kind) FROM orders o "
                           "WHERE o.invoice_item_id = l.id) FROM invoice_items l WHERE l.invoice_id = ? ORDER BY l.id",
                           invoiceId);
    while (rows.next()) {
      std::string description;
      std::optional<std::int64_t> package;
      std::optional<std::string> kind;
      try {
        rows.scan(description, package, kind);
      } catch (const Error& e) {
        throw wrap(e, "reading a line");
      }
      std::string_view route;
      if (package) route = "each piece to its own queue; the review once results are back";
      else if (kind == "lab") route = "appears in the lab queue";
      else if (kind == "pharmacy") route = "can be dispensed";
      else if (kind == "procedure") route = "appears in the nurse queue";
      if (!route.empty()) out.routes.emplace(std::move(description), route);
    }
  });
  if (visit) {
    wrapped("reading settled lines", [&] {
      auto rows = db_->Query(ctx,
                             "SELECT l.id, l.description, l.amount_paise FROM invoice_items l "
                             "JOIN invoices i ON i.id = l.invoice_id WHERE i.visit_id = ? AND i.status = 'paid' "
                             "ORDER BY i.id, l.id",
                             *visit);
      while (rows.next()) {
        PaidLine l;
        std::int64_t amount = 0;
        rows.scan(l.id, l.description, amount);
        l.amountPaise = Paise(amount);
        out.alreadyPaid.push_back(std::move(l));
      }
    });
  }
  wrapped("reading the payments", [&] {
    auto rows = db_->Query(ctx, "SELECT mode FROM payments WHERE invoice_id = ? ORDER BY id", invoiceId);
    std::string mode;
    while (rows.next()) {
      auto m = rows.get<std::string>(0);
      if (mode.empty()) mode = m;
      else if (m != mode) mode = "split";
    }
    out.paidMode = mode;
  });
  if ((status == InvoiceStatus::PendingPayment || status == InvoiceStatus::Due) && suggested > 0 && suggestedBy)
    out.suggestion = Suggestion{Paise(suggested), *suggestedBy, suggester, reason};
  return out;
}

service::LabOrder Reads::LabOrder(const Ctx& ctx, std::int64_t orderId) const {
  service::LabOrder out;
  std::optional<std::int64_t> age;
  std::string token, sex, unit;
  std::optional<double> low, high;
  std::int64_t paid = 0;
  Time at{};
  bool found = false;
  wrapped("reading the order", [&] {
    found = db_->QueryRow(ctx,
                          "SELECT o.id, o.visit_id, COALESCE(v.token, ''), p.name, p.age_years, p.sex, o.description, "
                          "COALESCE(s.name, ''), o.ordered_at, COALESCE(r.result_type, 'number'), "
                          "COALESCE(r.unit, ''), r.ref_low, r.ref_high, COALESCE(l.amount_paise, 0), "
                          "COALESCE(i.number, '') FROM orders o JOIN visits v ON v.id = o.visit_id "
                          "JOIN patients p ON p.id = v.patient_id LEFT JOIN staff s ON s.id = o.ordered_by "
                          "LEFT JOIN rate_items r ON r.id = o.rate_item_id "
                          "LEFT JOIN invoice_items l ON l.id = o.invoice_item_id "
                          "LEFT JOIN invoices i ON i.id = l.invoice_id WHERE o.id = ?",
                          orderId)
                .found(out.orderId, out.visitId, token, out.patientName, age, sex, out.test, out.doctor, at,
                       out.resultType, unit, low, high, paid, out.receipt);
  });
  if (!found) throw Error(ErrNotFound);
  out.token = token;
  out.paidPaise = Paise(paid);
  out.orderedAt = RFC3339(at);
  if (age) out.ageSex = ageSex(age, sex);
  wrapped("reading existing values", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT x.analyte, x.value_num, x.value_text, x.unit, x.ref_low, x.ref_high "
                           "FROM lab_result_values x JOIN lab_results r ON r.id = x.lab_result_id "
                           "WHERE r.order_id = ? ORDER BY x.sort_order, x.id",
                           orderId);
    while (rows.next()) {
      ResultValue v;
      rows.scan(v.analyte, v.value, v.text, v.unit, v.refLow, v.refHigh);
      out.analytes.push_back(std::move(v));
    }
  });
  // The remarks are a note beside the values: the bench can still enter the result without them.
  if (!orNone(ctx, log_, "reading a result's remarks", {AnyFault}, [&] {
        db_->QueryRow(ctx, "SELECT remarks FROM lab_results WHERE order_id = ?", orderId).found(out.remarks);
      }))
    out.remarks.clear();
  // One empty line named after the test, for the lab to fill.
  if (out.analytes.empty())
    out.analytes.push_back(ResultValue{.analyte = out.test, .unit = unit, .refLow = low, .refHigh = high});
  return out;
}

}  // namespace sv::service
