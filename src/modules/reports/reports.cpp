/*
 * Turns report keys into tables, and tables into printable register sheets. A fixed array pairs
 * each key with a small function that calls the matching table method, and Keys() is read from the
 * same array, so the order shown and the dispatch cannot drift apart. Tables, Lines and DayFile go
 * through Table, which drops the doctor filter for keys that do not take one; the day registers
 * skip the lookup and call opTable or billTable directly. PDF and DayFile both pass through
 * registerOf, with the heading taken from printing_ and the time from clock_.
 */
#include "modules/reports/reports.hpp"

#include <array>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "modules/billing/printing.hpp"
#include "modules/reports/queries.hpp"
#include "pdf/register.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

using Builder = service::Table (*)(const Reports&, const Ctx&, const ReportScope&);

// The builder is a plain function pointer, so an entry's lambda must capture nothing; whatever it
// needs has to arrive through its three parameters.
struct Shelf {
  std::string_view key;
  Builder build;
};

// Every key in the shelf's order with its builder.
const std::array<Shelf, 9> shelf{{
    {"op", [](const Reports& r, const Ctx& ctx, const ReportScope& s) { return r.opTable(ctx, s); }},
    {"inpatients", [](const Reports& r, const Ctx& ctx, const ReportScope& s) { return r.inpatientTable(ctx, s.period); }},
    {"bills", [](const Reports& r, const Ctx& ctx, const ReportScope& s) { return r.billTable(ctx, s.period); }},
    {"revenue", [](const Reports& r, const Ctx& ctx, const ReportScope& s) { return r.revenueTable(ctx, s); }},
    {"pharmacy", [](const Reports& r, const Ctx& ctx, const ReportScope& s) { return r.pharmacyTable(ctx, s.period); }},
    {"stock", [](const Reports& r, const Ctx& ctx, const ReportScope& s) { return r.stockTable(ctx, s.period); }},
    {"owes", [](const Reports& r, const Ctx& ctx, const ReportScope&) { return r.owesTable(ctx); }},
    {"follow-ups", [](const Reports& r, const Ctx& ctx, const ReportScope& s) { return r.followUpTable(ctx, s); }},
    {"muster", [](const Reports& r, const Ctx& ctx, const ReportScope& s) { return r.musterTable(ctx, s.period); }},
}};

// Compares exactly, case included. The pointer refers into the shelf array, which lasts as long as
// the program, so callers may keep it; null means no such key.
const Shelf* find(std::string_view key) {
  for (const auto& s : shelf)
    if (s.key == key) return &s;
  return nullptr;
}

}  // namespace

// Only the addresses are kept, so all four arguments must outlive this object.
Reports::Reports(store::DB& db, const Printing& printing, const StayDeposits& deposits, const Clock& clock)
    : db_(&db), printing_(&printing), deposits_(&deposits), clock_(&clock) {}

// The list is built on the first call and the same vector is returned afterwards. Its string views
// point at the literals in the shelf array, so they stay valid.
const std::vector<std::string_view>& Reports::Keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& s : shelf) out.push_back(s.key);
    return out;
  }();
  return keys;
}

service::Table Reports::Table(const Ctx& ctx, std::string_view key, ReportScope scope) const {
  const auto* s = find(key);
  if (!s) throw Error(ErrNotFound, fmt::format("{}: report {}", ErrNotFound.text, quote(key)));
  // The scope came by value, so clearing the doctor here does not touch the caller's copy. Tables
  // can therefore pass one scope for several keys, and a key that ignores doctors does not lose
  // the filter for the next.
  if (!ByDoctor(key)) {
    scope.period.doctorId = std::nullopt;
    scope.doctorName.clear();
  }
  return s->build(*this, ctx, scope);
}

std::vector<service::Table> Reports::Tables(const Ctx& ctx, const std::vector<std::string>& keys,
                                            const ReportScope& scope) const {
  std::vector<service::Table> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(Table(ctx, k, scope));
  return out;
}

std::vector<ReportLine> Reports::Lines(const Ctx& ctx, const std::vector<std::string>& keys,
                                       const ReportScope& scope) const {
  std::vector<ReportLine> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    // The whole table is built just to read its heading and figure, so a list of lines costs as
    // many queries as the tables themselves.
    auto t = Table(ctx, k, scope);
    out.push_back({.key = t.key, .title = t.title, .holds = t.holds, .figure = t.figure, .byDoctor = ByDoctor(k)});
  }
  return out;
}

std::vector<ReportDoctor> Reports::Doctors(const Ctx& ctx) const {
  try {
    return db_->All(ctx, q::report_doctors);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the doctors");
  }
}

pdf::Doc Reports::PDF(const Ctx& ctx, const service::Table& t, std::string_view asker, const ReportScope& scope) const {
  auto head = printing_->header(ctx);
  return pdf::RegisterSheet(registerOf(t, asker, std::move(head), scope, clock_->now()));
}

pdf::Doc Reports::DayFile(const Ctx& ctx, const std::vector<std::string>& keys, std::string_view asker,
                          const ReportScope& scope) const {
  // One heading serves every section, so it is read once here and not moved away as PDF does with
  // its own.
  const auto head = printing_->header(ctx);
  const auto tables = Tables(ctx, keys, scope);
  std::vector<pdf::Register> sections;
  sections.reserve(tables.size());
  for (const auto& t : tables) sections.push_back(registerOf(t, asker, head, scope, clock_->now()));
  return pdf::RegisterBook(sections, ReportFileName({.key = "day-file"}, "pdf", scope, clock_->now()));
}

// Both ends are the same day, so the custom period covers just that one.
Period dayPeriod(std::string_view day, Time now) { return ResolvePeriod("custom", day, day, now); }

pdf::Doc Reports::dayRegister(const Ctx& ctx, std::string_view key, std::string_view day, std::string_view by) const {
  const ReportScope scope{.period = dayPeriod(day, clock_->now()), .showMoney = true};
  // Any key other than "op" yields the bill register; the two callers pass only "op" and "bills".
  // The scope names no doctor, so the register is not narrowed to one.
  auto t = key == "op" ? opTable(ctx, scope) : billTable(ctx, scope.period);
  return PDF(ctx, t, by, scope);
}

pdf::Doc Reports::OPRegister(const Ctx& ctx, std::string_view day, std::string_view printedBy) const {
  return dayRegister(ctx, "op", day, printedBy);
}

pdf::Doc Reports::BillRegister(const Ctx& ctx, std::string_view day, std::string_view printedBy) const {
  return dayRegister(ctx, "bills", day, printedBy);
}

pdf::Receipt Reports::registerHead(const Ctx& ctx, std::string_view title, Time day, std::string_view name) const {
  auto r = printing_->header(ctx);
  r.Kind = std::string(title);
  // A period's end is exclusive, so one day runs from its midnight to the next: 14 March is named
  // from 14 March 00:00 to 15 March 00:00.
  r.Number = PeriodName(Period{.from = midnight(day), .to = addDate(day, 0, 0, 1)});
  r.IssuedAt = clock_->now();
  r.CollectedBy = std::string(trimSpace(name));
  return r;
}

}  // namespace sv::service
