#pragma once
// The report shelf: a report key dispatched to the builder of its table, the doctors the reports
// can be narrowed to, and a table drawn as a landscape register sheet under the clinic's heading.
// The day registers are two of its tables: the OP register (every outpatient and casualty visit
// with what was billed and paid on it) and the bill register (every bill, credit note and
// deposit). Nothing is kept between calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "modules/reports/rows.hpp"
#include "modules/reports/table.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

class Printing;
class StayDeposits;
class Analytics;
class Appointments;
class Wards;
class InpatientDesk;
class Attendance;
struct PayoutStatement;

// A report whose source is not assembled: answered 501 like a route that is not built.
inline const ErrorKind ErrReportNotBuilt{"This part of Sorvantile is not built yet."};

// The services the shelf's later tables read; a table whose service is not assembled answers
// ErrReportNotBuilt.
struct ShelfSources {
  const Analytics* analytics = nullptr;
  const Appointments* appointments = nullptr;
  const Wards* wards = nullptr;
  const InpatientDesk* inpatients = nullptr;
  const Attendance* attendance = nullptr;
};

class Reports {
 public:
  Reports(store::DB& db, const Printing& printing, const StayDeposits& deposits, const Clock& clock = systemClock);
  virtual ~Reports() = default;

  // Every report key, in the order of the shelf.
  static const std::vector<std::string_view>& Keys();

  // The table of a key, matched exactly; a key that takes no doctor filter drops the scope's
  // doctor. An unknown key wraps ErrNotFound: `not found: report "Week"`.
  service::Table Table(const Ctx& ctx, std::string_view key, ReportScope scope) const;
  // Each key's table in order; the first failure ends the call.
  std::vector<service::Table> Tables(const Ctx& ctx, const std::vector<std::string>& keys,
                                     const ReportScope& scope) const;
  std::vector<ReportLine> Lines(const Ctx& ctx, const std::vector<std::string>& keys, const ReportScope& scope) const;
  // Doctors and staff who see patients, active ones first, then by name.
  std::vector<ReportDoctor> Doctors(const Ctx& ctx) const;
  // One register sheet of the table, printed by `asker`.
  pdf::Doc PDF(const Ctx& ctx, const service::Table& t, std::string_view asker, const ReportScope& scope) const;

  // Every key's table as one register section under one heading, each from a new page, named
  // "day-file-2026-12-14.pdf".
  pdf::Doc DayFile(const Ctx& ctx, const std::vector<std::string>& keys, std::string_view asker,
                   const ReportScope& scope) const;

  service::Table opTable(const Ctx& ctx, const ReportScope& scope) const;
  service::Table billTable(const Ctx& ctx, const Period& period) const;
  void readFrom(const ShelfSources& sources) { sources_ = sources; }
  service::Table revenueTable(const Ctx& ctx, const ReportScope& scope) const;
  service::Table owesTable(const Ctx& ctx) const;
  service::Table inpatientTable(const Ctx& ctx, const Period& period) const;
  service::Table followUpTable(const Ctx& ctx, const ReportScope& scope) const;
  // What left the pharmacy's shelf in the period by medicine name, and what is on it by batch.
  service::Table pharmacyTable(const Ctx& ctx, const Period& period) const;
  service::Table stockTable(const Ctx& ctx, const Period& period) const;
  // The staff muster roll of the month the period begins in.
  service::Table musterTable(const Ctx& ctx, const Period& period) const;

  // The day's register ("YYYY-MM-DD") for every doctor, with money, as one sheet.
  pdf::Doc OPRegister(const Ctx& ctx, std::string_view day, std::string_view printedBy) const;
  pdf::Doc BillRegister(const Ctx& ctx, std::string_view day, std::string_view printedBy) const;
  // The clinic's money-document heading titled for a day written in full ("Friday, 14 March 2025").
  pdf::Receipt registerHead(const Ctx& ctx, std::string_view title, Time day, std::string_view name) const;
  // A doctor's payout statement as a register sheet with the payer's and the doctor's signature
  // lines, printed by `printedBy`.
  pdf::Doc PayoutStatement(const Ctx& ctx, const service::PayoutStatement& st, std::string_view printedBy) const;

 protected:
  // Up to `size` of the period's bills after the bill `afterId`, by id.
  virtual std::vector<RegisterBill> billPage(const Ctx& ctx, const std::string& from, const std::string& to,
                                             std::int64_t afterId, std::int64_t size) const;

 private:
  pdf::Doc dayRegister(const Ctx& ctx, std::string_view key, std::string_view day, std::string_view by) const;

  store::DB* db_;
  const Printing* printing_;
  const StayDeposits* deposits_;
  const Clock* clock_;
  ShelfSources sources_;
};

struct FollowUp;
// The Status cell of a follow-up: "Due today", "Came back 14 Mar", "Missed · 2 days ago", ...
std::string followUpStatus(const FollowUp& f);
// The stock table's rows, totals and stats from its batches in the shelf's order (by medicine),
// decided in one pass; `window` is this month and the month three months on ("YYYY-MM").
// Returns the stock at cost, at MRP, the low medicines and the expired or expiring batches.
struct ShelfTally {
  Paise atCost;
  Paise atMRP;
  std::int64_t low = 0;
  std::int64_t expiring = 0;
};
ShelfTally shelfRows(const std::vector<ShelfBatchRow>& batches, const std::pair<std::string, std::string>& window,
                     service::Table& t);

// The one-day period of "YYYY-MM-DD".
Period dayPeriod(std::string_view day, Time now);

}  // namespace sv::service
