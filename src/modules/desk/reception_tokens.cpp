// Tokens and the day's queue at the desk.
#include <charconv>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "domain/documents.hpp"
#include "domain/errors.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/reception.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The number after the prefix, or nothing when the rest is not a plain decimal number.
std::optional<std::int64_t> tokenNumber(std::string_view token, std::string_view prefix) {
  if (!token.starts_with(prefix)) return std::nullopt;
  token.remove_prefix(prefix.size());
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  if (ec != std::errc() || end != token.data() + token.size() || token.empty()) return std::nullopt;
  return n;
}

// What a queue row is made of; scanQueueRow reads it in this column order.
constexpr std::string_view kQueueRow =
    "SELECT v.id, COALESCE(v.token, ''), p.name, p.age_years, p.sex, COALESCE(d.name, ''), v.kind, v.status, "
    "(SELECT COALESCE(SUM(i.total_paise - (SELECT COALESCE(SUM(y.amount_paise), 0) FROM payments y "
    "WHERE y.invoice_id = i.id)), 0) FROM invoices i WHERE i.visit_id = v.id "
    "AND i.status IN ('pending_payment', 'due')), "
    "CASE WHEN EXISTS (SELECT 1 FROM vitals t WHERE t.visit_id = v.id) THEN 1 ELSE 0 END, "
    "CASE WHEN EXISTS (SELECT 1 FROM orders o WHERE o.visit_id = v.id AND o.kind = 'procedure' "
    "AND o.status = 'in_progress') THEN 'in_procedure' "
    "WHEN EXISTS (SELECT 1 FROM orders o WHERE o.visit_id = v.id AND o.kind = 'lab' "
    "AND o.status IN ('in_queue', 'in_progress')) THEN 'in_lab' ELSE '' END, "
    "v.reason, v.arrived_at "
    "FROM visits v JOIN patients p ON p.id = v.patient_id LEFT JOIN staff d ON d.id = v.doctor_id ";

QueueRow scanQueueRow(const store::Rows& rows) {
  QueueRow q;
  std::optional<std::int64_t> age;
  std::string token, sex, doctor, kind, where, reason;
  std::int64_t due = 0;
  Time arrived{};
  rows.scan(q.visitId, token, q.patientName, age, sex, doctor, kind, q.status, due, q.hasVitals, where, reason,
            arrived);
  q.token = token;
  q.ageSex = ageSexOf(age, sex);
  q.doctor = doctor;
  q.kind = VisitKind(kind);
  q.duePaise = Paise(due);
  q.where = where;
  q.reason = reason;
  q.arrivedAt = RFC3339(arrived);
  return q;
}

}  // namespace

std::string ageSexOf(std::optional<std::int64_t> age, std::string_view sex) {
  std::string out = age ? std::to_string(*age) : std::string();
  if (!sex.empty()) out += (out.empty() ? "" : " ") + std::string(sex);
  return out;
}

std::string Reception::IssueToken(const Ctx& ctx, std::int64_t visitId) const {
  std::string token;
  db_->InTx(ctx, [&](store::Tx& tx) {
    std::string kind, day;
    std::optional<std::string> held;
    if (!tx.QueryRow(ctx, "SELECT kind, token_date, token FROM visits WHERE id = ? FOR UPDATE", visitId)
             .found(kind, day, held))
      throw Error(ErrNotFound);
    if (held) {
      token = *held;
      return;
    }
    if (kind == VisitKind::OP) {
      std::int64_t unpaid = 0;
      try {
        tx.QueryRow(ctx, "SELECT COUNT(*) FROM invoices WHERE visit_id = ? AND status IN ('pending_payment', 'due')",
                    visitId)
            .scan(unpaid);
      } catch (const Error& e) {
        throw wrap(e, "checking for unpaid bills");
      }
      // A billing rule refusal in its own words: answered 400 and not logged as a failure.
      if (unpaid > 0)
        throw Error(domain::ErrNothingToPay, fmt::format("this visit still has {} unpaid bill(s)", unpaid))
            .asRefusal(400);
    }
    const std::string_view prefix = kind == VisitKind::Casualty ? "E-" : "T-";
    // The highest number of the day by value: by text "T-999" would outrank "T-1000" for good.
    std::int64_t highest = 0;
    try {
      store::LockCounter(ctx, tx, "token");
      auto rows = tx.Query(ctx, "SELECT token FROM visits WHERE token_date = ? AND token LIKE ?", day,
                           std::string(prefix) + "%");
      while (rows.next())
        if (auto n = tokenNumber(rows.get<std::string>(0), prefix)) highest = std::max(highest, *n);
    } catch (const Error& e) {
      throw wrap(e, "reading today's tokens");
    }
    token = fmt::format("{}{:03d}", prefix, highest + 1);
    try {
      tx.Exec(ctx, "UPDATE visits SET token = ?, status = 'waiting', updated_at = ? WHERE id = ?", token,
              clock_->now(), visitId);
    } catch (const Error& e) {
      throw wrap(e, "issuing the token");
    }
  });
  hub_->Publish(ctx, {.topic = realtime::topic::Tokens,
                      .kind = realtime::kind::TokenIssued,
                      .payload = realtime::payload::Token{.visitId = visitId, .token = token}});
  return token;
}

std::vector<QueueRow> Reception::TodayQueue(const Ctx& ctx, std::int64_t doctorId, bool includeClosed) const {
  std::string sql(kQueueRow);
  sql += "WHERE v.token_date = ? AND v.status <> 'cancelled'";
  if (!includeClosed) sql += " AND v.status <> 'closed'";
  if (doctorId > 0) sql += " AND v.doctor_id = ?";
  sql += " ORDER BY CASE WHEN v.kind = 'casualty' THEN 0 ELSE 1 END, v.arrived_at, v.id";
  const auto today = localDay(clock_->now());
  std::vector<QueueRow> out;
  store::Rows rows;
  try {
    rows = doctorId > 0 ? db_->Query(ctx, sql, today, doctorId) : db_->Query(ctx, sql, today);
  } catch (const Error& e) {
    throw wrap(e, "reading today's queue");
  }
  try {
    while (rows.next()) out.push_back(scanQueueRow(rows));
  } catch (const Error& e) {
    throw wrap(e, "reading a queue row");
  }
  return out;
}

DoctorLists Reception::DoctorQueue(const Ctx& ctx, std::int64_t doctorId) const {
  DoctorLists out;
  for (auto& q : TodayQueue(ctx, doctorId, false)) {
    if (q.kind == VisitKind::Casualty || q.status == "with_doctor" || q.status == "in_service") {
      out.ready.push_back(std::move(q));
      continue;
    }
    if (auto progress = billing_->resultsPending(ctx, q.visitId); !progress.empty()) {
      q.waitingFor = progress;
      out.waiting.push_back(std::move(q));
      continue;
    }
    (q.hasVitals ? out.ready : out.waiting).push_back(std::move(q));
  }
  return out;
}

}  // namespace sv::service
