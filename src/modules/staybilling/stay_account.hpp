#pragma once
// The running account of one stay as the ward and the billing desk see it: every line charged to
// the stay grouped day by day with where the patient lay, the stay's bills with what was paid and
// set against them from deposits, the deposits still held, the balance, whether more deposit is
// due, the estimate marks, the paying company's monthly credit and when the next bed-day posts.
// The interim bill prints the same account as a provisional PDF. A stay's account is the set of
// bills that carry its admission; the final bill builds on it.
//
// The lines and bills are read in a fixed number of statements whatever their count; every rule
// compares whole paise, never fractions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "modules/staybilling/final_bill.hpp"
#include "modules/wards/stay_view.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
namespace pdf {
struct StayBill;
}
}  // namespace sv

namespace sv::service {

class Admissions;
class Branding;
class Deposits;
class Wards;
struct StayDoc;
struct AccountBedRow;
struct FinalStayRow;

struct AccountLine {
  Optional<std::int64_t> itemId;  // the bill line; none on returns and on issues rebuilt from them
  std::string description;
  std::string from;  // where the charge came from: "by itself", "pharmacy, to the ward", "lab", ...
  std::int64_t qty = 0;
  Paise amountPaise;     // negative on a return
  Optional<Paise> gstPaise;  // only on lines the bed-day posting wrote
  Optional<bool> returned;
  std::string invoice;  // the bill's number
  Time at{};            // the moment of the line, for ordering; not sent
};
BOOST_DESCRIBE_STRUCT(AccountLine, (), (itemId, description, from, qty, amountPaise, gstPaise, returned, invoice))

struct AccountDay {
  std::string day;    // "YYYY-MM-DD"
  std::string label;  // "Tue 14 Jan"
  std::string where;  // "in G1 · so far", "before the bed — casualty"
  std::vector<AccountLine> lines;
  Paise totalPaise;
};
BOOST_DESCRIBE_STRUCT(AccountDay, (), (day, label, where, lines, totalPaise))

struct AccountBill {
  std::int64_t id = 0;
  std::string number;
  std::string status;
  Paise totalPaise;
  Paise paidPaise;  // all its payments, deposits set against it included
  bool casualty = false;  // a bill of the visit the patient came from
  Paise depositPaise;     // the part paid from deposits; not sent
};
BOOST_DESCRIBE_STRUCT(AccountBill, (), (id, number, status, totalPaise, paidPaise, casualty))

// A paying company's credit for the month against this stay.
struct CompanyLimit {
  std::string payer;
  Paise limitPaise;
  Paise usedPaise;  // this month's paid bills on the company's account
  Paise stayPaise;  // this stay's open charges the company covers
  bool near = false;
  bool over = false;
};
BOOST_DESCRIBE_STRUCT(CompanyLimit, (), (payer, limitPaise, usedPaise, stayPaise, near, over))

struct StayAccount {
  std::int64_t admissionId = 0;
  std::string number;
  std::vector<AccountDay> days;
  std::vector<AccountBill> bills;
  Paise chargedPaise;
  Paise paidPaise;     // payments other than deposits set against the bills
  Paise appliedPaise;  // deposits set against the bills
  Paise heldPaise;     // deposits held and not yet set against a bill
  Paise askedPaise;    // the deposit asked at admission; 0 when a company pays
  Paise balancePaise;  // below 0 when the deposits exceed what is owed
  bool depositDue = false;
  Omit<std::string> payer;
  Optional<CompanyLimit> company;
  Omit<std::string> nextBedDay;
  Paise estimatePaise;
  Omit<std::string> estimateNote;
  bool overEstimate = false;
  bool farOverEstimate = false;
  Optional<StayPackage> package;
  bool open = false;
};
BOOST_DESCRIBE_STRUCT(StayAccount, (),
                      (admissionId, number, days, bills, chargedPaise, paidPaise, appliedPaise, heldPaise, askedPaise,
                       balancePaise, depositDue, payer, company, nextBedDay, estimatePaise, estimateNote,
                       overEstimate, farOverEstimate, package, open))

// The money rules of the account, on whole paise.
struct EstimateMarks {
  bool over = false;
  bool farOver = false;  // more than 20 % above the estimate
};
EstimateMarks estimateMarks(Paise estimate, Paise charged);
// Whether more deposit should be collected from a patient paying for themself (never when a
// company pays): with money held, once the unsettled charges reach `percent` of it; with none,
// as soon as anything is asked or owed.
bool depositDue(bool companyPays, Paise unsettled, Paise held, Paise asked, std::int64_t percent);
// Over the month's credit, or (not over) at 90 % of it or more.
void creditMarks(CompanyLimit& c);
// The sentence on the next bed-day: at midnight, or (24-hour counting, "24h") at the first whole
// 24 hours from the admission after now; empty when the admission time is unknown.
std::string nextBedDaySentence(std::string_view bedDay, std::optional<Time> admitted, Time now);

// A stay bill's printed time: "14 Jan 2026, 7:30 PM".
std::string stayBillTime(Time t);
// The account's days as a printed stay bill lists them, "× n" on lines of more than one that are
// not returns.
void printStayBillDays(const StayAccount& account, pdf::StayBill& bill);

class StayAccounts {
 public:
  StayAccounts(store::DB& db, const Admissions& admissions, const Wards& wards, const Deposits& deposits,
               const Branding& branding, const Clock& clock = systemClock);
  StayAccounts& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }

  // ErrNotFound for an unknown stay (or one of another clinic).
  StayAccount Account(const Ctx& ctx, std::int64_t stayId) const;
  // The paying company's credit for the month against the stay; none for a company without a limit.
  std::optional<CompanyLimit> companyLimit(const Ctx& ctx, std::int64_t payerId, std::int64_t stayId) const;
  // The provisional bill on the letterhead for bills (or the one chosen), with the stay's
  // patient; ErrNotFound for an unknown stay or when no letterhead is set up.
  StayDoc InterimBill(const Ctx& ctx, std::int64_t stayId, std::int64_t letterheadId) const;
  // The stay's final bill; ErrNotFound for an unknown stay, ErrStayEnded for a cancelled one (a
  // discharged one is answered).
  FinalBill Final(const Ctx& ctx, std::int64_t stayId) const;
  // The final bill printed on the letterhead for bills (or the one chosen), with the stay's patient.
  StayDoc FinalBillDoc(const Ctx& ctx, std::int64_t stayId, std::int64_t letterheadId) const;

 private:
  // A line with the day it is shown under and whether it belongs to the casualty visit.
  struct DayLine {
    AccountLine line;
    std::string day;
    bool casualty = false;
  };
  StayAccount account(const Ctx& ctx, const StayView& stay) const;
  std::vector<DayLine> accountLines(const Ctx& ctx, std::int64_t stayId, std::int64_t fromVisitId) const;
  void accountBills(const Ctx& ctx, StayAccount& account, std::int64_t fromVisitId) const;
  // The stay's beds as a history; none when they cannot be read.
  std::optional<std::vector<AccountBedRow>> bedHistory(const Ctx& ctx, std::int64_t stayId) const;
  // The label of the bed held at the end of the day (or now, when that is sooner), else of the
  // stay's first bed; "the ward" when none can be found.
  std::string bedOnDay(const std::optional<std::vector<AccountBedRow>>& beds, std::string_view day) const;
  FinalBill finalBill(const Ctx& ctx, const StayView& stay, const StayAccount& account) const;
  // What the stay's company would take on now: the covered lines of the waiting or due bills that
  // no payment has touched; 0 when the company is not active.
  Paise companyShare(const Ctx& ctx, const FinalStayRow& stay, std::int64_t stayId) const;
  std::vector<FinalBillHead> heads(const Ctx& ctx, std::int64_t stayId, std::int64_t fromVisitId) const;
  std::vector<BillDiscount> discounts(const Ctx& ctx, std::int64_t stayId) const;
  // Empty when the ward settings cannot be read.
  std::string nextBedDay(const Ctx& ctx, const StayView& stay) const;

  store::DB* db_;
  const Admissions* admissions_;
  const Wards* wards_;
  const Deposits* deposits_;
  const Branding* branding_;
  const Clock* clock_;
  Logger log_;
};

}  // namespace sv::service
