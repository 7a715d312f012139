// Tokens and the day's queue at the desk.
#include <charconv>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "domain/documents.hpp"
#include "domain/errors.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/queries.hpp"
#include "modules/desk/reception.hpp"
#include "modules/desk/rows.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The number after the prefix, or nothing when the rest is not a plain decimal number.
std::optional<std::int64_t> tokenNumber(std::string_view token, std::string_view prefix) {
  // A token of another kind is no number here: with prefix "T-", "E-004" gives nothing and so has
  // no part in the T count.
  if (!token.starts_with(prefix)) return std::nullopt;
  token.remove_prefix(prefix.size());
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  // from_chars stops at the first character that is no digit, so its end must be the token's own
  // end: "T-012" gives 12, "T-12a" nothing.
  if (ec != std::errc() || end != token.data() + token.size() || token.empty()) return std::nullopt;
  return n;
}

QueueRow queueRowOf(QueueVisitRow r) {
  QueueRow q;
  q.visitId = r.visitId;
  q.token = std::move(r.token);
  q.patientName = std::move(r.patientName);
  q.ageSex = ageSexOf(r.ageYears, r.sex);
  q.doctor = std::move(r.doctor);
  q.kind = VisitKind(r.kind);
  q.status = std::move(r.status);
  q.duePaise = r.duePaise;
  q.hasVitals = r.hasVitals;
  q.where = std::move(r.whereNow);
  q.reason = std::move(r.reason);
  q.arrivedAt = RFC3339(r.arrivedAt);
  return q;
}

}  // namespace

// Age and sex joined by a space only when both are there: 34 and "F" give "34 F", a missing age
// gives "F", an empty sex "34". An age of 0 is still written, since only a missing one is left
// out.
std::string ageSexOf(std::optional<std::int64_t> age, std::string_view sex) {
  std::string out = age ? std::to_string(*age) : std::string();
  if (!sex.empty()) out += (out.empty() ? "" : " ") + std::string(sex);
  return out;
}

// Gives a visit its token inside one transaction, so the check for a held token, the unpaid bills,
// the next number and the write stand or fall together. Any refusal thrown in it also skips the
// publish below.
std::string Reception::IssueToken(const Ctx& ctx, std::int64_t visitId) const {
  std::string token;
  db_->InTx(ctx, [&](store::Tx& tx) {
    auto visit = tx.Maybe(ctx, q::token_visit_for_issue, visitId);
    if (!visit) throw Error(ErrNotFound);
    const auto& [kind, day, held] = *visit;
    if (held) {
      // Asking again returns the token the visit has, with no look at its bills and no new number
      // used up.
      token = *held;
      return;
    }
    if (kind == VisitKind::OP) {
      const auto unpaid = tx.Value<std::int64_t>(ctx, q::token_unpaid_bills, visitId);
      // A billing rule refusal in its own words: answered 400 and not logged as a failure.
      if (unpaid > 0)
        throw Error(domain::ErrNothingToPay, fmt::format("this visit still has {} unpaid bill(s)", unpaid))
            .asRefusal(400);
    }
    const std::string_view prefix = kind == VisitKind::Casualty ? "E-" : "T-";
    // The highest number of the day by value: by text "T-999" would outrank "T-1000" for good.
    std::int64_t highest = 0;
    try {
      // The lock comes before the read: two desks reading at once would find the same highest
      // number and issue the same token.
      store::LockCounter(ctx, tx, "token");
      for (const auto& held : tx.All<std::string>(ctx, q::token_issued_on_day, day, std::string(prefix) + "%"))
        if (auto n = tokenNumber(held, prefix)) highest = std::max(highest, *n);
    } catch (const Error& e) {
      throw wrap(e, "reading today's tokens");
    }
    // Padded to three digits but not cut to them: after 6 comes "T-007", after 999 "T-1000". A day
    // without tokens starts at 001.
    token = fmt::format("{}{:03d}", prefix, highest + 1);
    tx.Exec(ctx, q::token_issue, token, clock_->now(), visitId);
  });
  hub_->Publish(ctx, {.topic = realtime::topic::Tokens,
                      .kind = realtime::kind::TokenIssued,
                      .payload = realtime::payload::Token{.visitId = visitId, .token = token}});
  return token;
}

std::vector<QueueRow> Reception::TodayQueue(const Ctx& ctx, std::int64_t doctorId, bool includeClosed) const {
  // The flags choose the statement's form, and the arguments below must fit it: doctorId is passed
  // just when the doctor flag is set. Zero or less means every doctor.
  const unsigned form =
      (includeClosed ? 0 : q::queue_today_when::open_only) | (doctorId > 0 ? q::queue_today_when::doctor : 0);
  const auto today = localDay(clock_->now());
  const auto rows = doctorId > 0 ? db_->All(ctx, q::queue_today.with(form), today, doctorId)
                                 : db_->All(ctx, q::queue_today.with(form), today);
  std::vector<QueueRow> out;
  out.reserve(rows.size());
  for (auto r : rows) out.push_back(queueRowOf(std::move(r)));
  return out;
}

DoctorLists Reception::DoctorQueue(const Ctx& ctx, std::int64_t doctorId) const {
  DoctorLists out;
  for (auto& q : TodayQueue(ctx, doctorId, false)) {
    // Casualty patients and those already with the doctor or in service are ready whatever results
    // or vitals are outstanding, so billing is not asked about them.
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
