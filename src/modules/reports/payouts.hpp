#pragma once
// Consultants' payout terms: dated versions of what the clinic pays each doctor for their work,
// the default offered to a doctor without any, the saving of a new version, the version in force
// on a day and the line of it that pays for one billed line. A version is only ever added, and
// never starts on or before the last day already paid out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <map>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrPayoutStart{"a change of terms starts after the last statement already paid"};
inline const ErrorKind ErrPayoutPeriod{"a statement is made each month, each week, or each day"};
inline const ErrorKind ErrPayoutShare{
    "a share is up to 100%, a fixed fee is not negative, and each kind of work has one rule"};
inline const ErrorKind ErrPayoutKind{"that is not a kind of work a payout rule covers"};
inline const ErrorKind ErrPayoutItemTwice{"an item has one rule"};
inline const ErrorKind ErrPayoutNoTerms{"this doctor has no payout terms yet"};
inline const ErrorKind ErrPayoutMode{"a payout is made by cash, UPI, bank transfer or cheque"};
inline const ErrorKind ErrPayoutPaid{"that statement is already paid"};
inline const ErrorKind ErrPayoutOpen{"a statement is paid once its period is over"};
inline const ErrorKind ErrPayoutNothing{"there is nothing to pay on that statement"};

// A kind of work a line of terms covers, with its label for staff.
struct PayoutCategory {
  std::string key;
  std::string label;
};
BOOST_DESCRIBE_STRUCT(PayoutCategory, (), (key, label))

// The kinds in the order staff see them.
const std::vector<PayoutCategory>& payoutCategories();
// The kind of work of a billed line's rate-card category; "" for a category no kind covers.
std::string payoutCategory(std::string_view category);
// A kind's label; "Other" for one the table lacks.
std::string categoryLabel(std::string_view kind);

// One line of a version: a kind of work or one rate-card item, paid by a share ("share"), a fee
// for each unit ("fixed") or not at all ("none").
struct PayoutRuleLine {
  Omit<std::string> category;
  Optional<std::int64_t> rateItemId;
  Omit<std::string> itemName;  // read from the rate card; "" once the item is gone
  std::string kind;
  std::int64_t shareBp = 0;
  Paise fixedPaise;
};
BOOST_DESCRIBE_STRUCT(PayoutRuleLine, (), (category, rateItemId, itemName, kind, shareBp, fixedPaise))

struct PayoutRuleChange {
  std::string startsOn;
  std::string by;  // who saved the version; "" when not recorded
};
BOOST_DESCRIBE_STRUCT(PayoutRuleChange, (), (startsOn, by))

// One version of a doctor's terms.
struct PayoutRule {
  std::int64_t id = 0;  // 0 for the default terms
  std::int64_t doctorId = 0;
  std::string doctorName;
  std::string startsOn;  // the first day it applies, "YYYY-MM-DD"
  bool salaried = false;  // paid by the payroll: no line pays
  std::string discounts = "shared";  // "shared": of what was paid; "clinic": of the full price
  std::string period = "month";      // "month", "week" or "day"
  bool afterSession = false;         // a day's statement may be paid once the session ends
  std::int64_t tdsBp = 1000;
  Paise tdsThresholdPaise{5000000};
  std::string pan;
  std::vector<PayoutRuleLine> lines;
  bool set = false;  // a saved version, not the default
  std::vector<PayoutRuleChange> history;  // every saved version, newest first
  Omit<std::string> paidUpTo;  // the last day of the latest paid statement
};
BOOST_DESCRIBE_STRUCT(PayoutRule, (),
                      (id, doctorId, doctorName, startsOn, salaried, discounts, period, afterSession, tdsBp,
                       tdsThresholdPaise, pan, lines, set, history, paidUpTo))

// The rows the terms are read from.
struct PayoutRuleRow {
  std::int64_t id = 0;
  std::int64_t doctorId = 0;
  std::string startsOn;
  std::int64_t salaried = 0;
  std::string discounts;
  std::string period;
  std::int64_t afterSession = 0;
  std::int64_t tdsBp = 0;
  Paise tdsThresholdPaise;
  std::string pan;
  std::string savedBy;
};
BOOST_DESCRIBE_STRUCT(PayoutRuleRow, (),
                      (id, doctorId, startsOn, salaried, discounts, period, afterSession, tdsBp, tdsThresholdPaise,
                       pan, savedBy))

struct PayoutRuleLineRow {
  std::int64_t ruleId = 0;
  std::string category;
  std::optional<std::int64_t> rateItemId;
  std::string itemName;
  std::string kind;
  std::int64_t shareBp = 0;
  Paise fixedPaise;
};
BOOST_DESCRIBE_STRUCT(PayoutRuleLineRow, (), (ruleId, category, rateItemId, itemName, kind, shareBp, fixedPaise))

// What the terms read of one billed line: its rate-card category, its item when it has one, and
// the moment its money counted.
struct PayoutWork {
  std::string category;
  std::optional<std::int64_t> rateItemId;
  Time countedAt{};
};

// The version in force and the line of it that pays (none when nothing pays).
struct PayoutMatch {
  const PayoutRule* version = nullptr;
  const PayoutRuleLine* line = nullptr;
};

// The local midnight of a real calendar day written in full; "2025-6-1" and "2025-02-30" are not days.
std::optional<Time> payoutDay(std::string_view text);
// The terms offered to a doctor without saved ones, starting on `today`.
PayoutRule defaultRule(std::int64_t doctor, std::string_view today);
// The last version (in the order of `rulesFor`) starting on or before `day`; none when all start later.
const PayoutRule* effective(const std::vector<PayoutRule>& versions, std::string_view day);
// The line of the version that pays for the work: an item line of its rate item wherever it
// stands, else the last line of its kind; none under no version or a salaried one.
const PayoutRuleLine* ruleFor(const PayoutRule* version, const PayoutWork& work);
// The version in force on the local day the work's money counted and its paying line; a "none"
// line pays nothing.
PayoutMatch applies(const std::vector<PayoutRule>& versions, const PayoutWork& work);
// The terms of a line in words: "nothing", "₹500.00 each", "70%" or "70% of the full price".
std::string basisText(const PayoutRule& version, const PayoutRuleLine* line);

// One billed line, package part or refund of either whose work is the doctor's, with the moment
// its money counted: `money` is what was collected, negative for a refund; `gross` the full price
// and `amount` the price after discount, both of the line (or part) however much was refunded.
struct PayoutEarning {
  std::int64_t itemId = 0;
  std::int64_t invoiceId = 0;
  std::string number;  // the bill's, or for a refund the credit note's
  std::string patient;
  Time at{};
  std::string description;
  std::string category;  // "radiology" when a study is linked, else the line's
  std::optional<std::int64_t> rateItemId;
  std::int64_t qty = 0;
  Paise gross;
  Paise amount;
  Paise money;
  bool refund = false;
  std::optional<std::int64_t> doctorId;  // whose work it is
};
BOOST_DESCRIBE_STRUCT(PayoutEarning, (),
                      (itemId, invoiceId, number, patient, at, description, category, rateItemId, qty, gross, amount,
                       money, refund, doctorId))

// What the sums of a doctor's earnings need of one: an earning without the texts shown for it.
struct PayoutCounted {
  Time at{};
  std::string category;
  std::optional<std::int64_t> rateItemId;
  std::int64_t qty = 0;
  Paise gross;
  Paise amount;
  Paise money;
  std::optional<std::int64_t> doctorId;
};
BOOST_DESCRIBE_STRUCT(PayoutCounted, (), (at, category, rateItemId, qty, gross, amount, money, doctorId))

// Earnings with the same kind of work (or item), terms and direction, as one line of a statement.
struct PayoutStatementLine {
  std::string key;
  std::string label;
  std::string basis;
  std::int64_t count = 0;  // billed lines; refunds are not counted
  Paise collectedPaise;
  Paise sharePaise;
  bool deduction = false;  // a line of refunds
};
BOOST_DESCRIBE_STRUCT(PayoutStatementLine, (), (key, label, basis, count, collectedPaise, sharePaise, deduction))

struct PayoutPaid {
  std::string on;
  std::string mode;
  std::string reference;
  std::string by;
  Paise amountPaise;
};
BOOST_DESCRIBE_STRUCT(PayoutPaid, (), (on, mode, reference, by, amountPaise))

// What a doctor earned in one statement period, worked out from the money until it is paid, then
// read back exactly as paid.
struct PayoutStatement {
  std::int64_t doctorId = 0;
  std::string doctorName;
  std::string speciality;
  Omit<std::string> pan;
  std::string period;
  std::string from;
  std::string to;
  std::string label;
  std::vector<PayoutStatementLine> lines;
  Paise earnedPaise;
  Paise tdsPaise;
  std::string tdsNote;
  Paise toPayPaise;
  bool open = false;
  bool session = false;
  Optional<PayoutPaid> paid;
  Paise discountsPaise;
};
BOOST_DESCRIBE_STRUCT(PayoutStatement, (),
                      (doctorId, doctorName, speciality, pan, period, from, to, label, lines, earnedPaise, tdsPaise,
                       tdsNote, toPayPaise, open, session, paid, discountsPaise))

// One consultant on the month's payouts page.
struct PayoutRow {
  std::int64_t doctorId = 0;
  std::string name;
  std::string speciality;
  bool salaried = false;
  std::string period;  // "month", "week", "day", or "session" when paid after each session
  std::vector<PayoutStatement> statements;
  Paise toPayPaise;
  Paise paidPaise;
};
BOOST_DESCRIBE_STRUCT(PayoutRow, (), (doctorId, name, speciality, salaried, period, statements, toPayPaise, paidPaise))

// One billed line behind a statement line.
struct PayoutEarningBill {
  std::int64_t invoiceId = 0;
  std::string number;
  std::string patient;
  std::string when;  // "3 Jun, 4:05 PM"
  std::string description;
  Paise collectedPaise;
  Paise sharePaise;
};
BOOST_DESCRIBE_STRUCT(PayoutEarningBill, (), (invoiceId, number, patient, when, description, collectedPaise, sharePaise))

// What a doctor's work brought in over a window and what of it their terms pay them.
struct PayoutEarned {
  Paise collectedPaise;
  Paise sharePaise;
  bool salaried = false;
  bool hasTerms = false;
};
BOOST_DESCRIBE_STRUCT(PayoutEarned, (), (collectedPaise, sharePaise, salaried, hasTerms))

struct PayoutPayRequest {
  std::string from;
  std::string mode;
  std::string reference;
  std::string paidOn;
};
BOOST_DESCRIBE_STRUCT(PayoutPayRequest, (), (from, mode, reference, paidOn))

// The stored payment of a statement period.
struct PayoutPaidRow {
  Paise earnedPaise;
  Paise tdsPaise;
  Paise paidPaise;
  std::string mode;
  std::string reference;
  std::string paidOn;
  std::string lines;
  std::string paidBy;
  std::string pan;
  std::string tdsNote;
  Paise discountsPaise;
};
BOOST_DESCRIBE_STRUCT(PayoutPaidRow, (),
                      (earnedPaise, tdsPaise, paidPaise, mode, reference, paidOn, lines, paidBy, pan, tdsNote,
                       discountsPaise))

struct PayoutYearRow {
  Paise earnedPaise;
  Paise tdsPaise;
};
BOOST_DESCRIBE_STRUCT(PayoutYearRow, (), (earnedPaise, tdsPaise))

struct PayoutDoctorRow {
  std::int64_t id = 0;
  std::string name;
  std::string speciality;
};
BOOST_DESCRIBE_STRUCT(PayoutDoctorRow, (), (id, name, speciality))

// One paid statement of a TDS quarter, as the return lists it.
struct TDSRow {
  std::int64_t doctorId = 0;
  std::string doctor;
  std::string pan;     // of the terms in force on the statement's last day; "" when none
  std::string period;  // the statement's days in words
  std::string paidOn;
  Paise amountPaise;  // earned: the amount credited
  std::string rate;   // "10% · 194J"; "" when nothing was deducted
  Paise tdsPaise;
  Paise paidPaise;
  std::string mode;
  std::string reference;
};
BOOST_DESCRIBE_STRUCT(TDSRow, (),
                      (doctorId, doctor, pan, period, paidOn, amountPaise, rate, tdsPaise, paidPaise, mode, reference))

// Every statement paid in one quarter of the financial year, with the sums.
struct TDSList {
  std::string label;
  std::string from;
  std::string to;
  std::vector<TDSRow> rows;
  Paise amountPaise;
  Paise tdsPaise;
};
BOOST_DESCRIBE_STRUCT(TDSList, (), (label, from, to, rows, amountPaise, tdsPaise))

// A paid statement as the quarter's list reads it.
struct TDSPaidRow {
  std::int64_t doctorId = 0;
  std::string doctor;
  std::string periodFrom;
  std::string periodTo;
  std::string paidOn;
  Paise earnedPaise;
  Paise tdsPaise;
  Paise paidPaise;
  std::string mode;
  std::string reference;
};
BOOST_DESCRIBE_STRUCT(TDSPaidRow, (),
                      (doctorId, doctor, periodFrom, periodTo, paidOn, earnedPaise, tdsPaise, paidPaise, mode,
                       reference))

// A quarter of the financial year: its first local midnight, the next quarter's, and
// "Q1 2025-26 (Apr – Jun 2025)".
struct PayoutQuarter {
  Time start{};
  Time end{};
  std::string label;
};
PayoutQuarter quarterOf(Time day);
// The rate the terms deduct at, in basis points: their own, or 20% when they hold no PAN.
std::int64_t tdsRateBp(const PayoutRule& terms);
// "10% · 194J", the rate in its shortest decimal form.
std::string tdsRateText(std::int64_t bp);

// The first and last day (local midnights) of the period holding `day`: the day itself, its
// Monday-to-Sunday week, or its month for any other period.
std::pair<Time, Time> periodOf(std::string_view period, Time day);
// "Tue 3 Jun 2025", "2 Jun – 8 Jun 2025" or "June 2025".
std::string periodLabel(std::string_view period, Time first, Time last);
// What the earning pays the doctor under the line of the version, truncated toward zero to whole
// paise: a fixed fee per unit or a share, each in the proportion of the line's amount collected.
Paise share(const PayoutRuleLine& line, const PayoutRule& version, const PayoutEarning& earning);

class Payouts {
 public:
  explicit Payouts(store::DB& db, const Clock& clock = systemClock);
  virtual ~Payouts() = default;

  // Every saved version of the doctor's terms, oldest start first, each with its lines and the
  // same history.
  std::vector<PayoutRule> rulesFor(const Ctx& ctx, std::int64_t doctor) const;
  // The terms to show and edit: the latest-starting version, else the default.
  PayoutRule Rule(const Ctx& ctx, std::int64_t doctor) const;
  // Checks and adds a new version saved by `savedBy`.
  void SaveRule(const Ctx& ctx, std::int64_t doctor, std::int64_t savedBy, PayoutRule rule) const;

  // The earnings of the doctor whose money counted in [start, end): paid lines first, then refunds.
  std::vector<PayoutEarning> earnings(const Ctx& ctx, std::int64_t doctor, Time start, Time end) const;
  // The time window [start, end) of the period from `first` to `last`, narrowed by the closing
  // moments of a statement paid while its period ran: the one before and the period's own.
  std::pair<Time, Time> window(const Ctx& ctx, std::int64_t doctor, Time first, Time last) const;
  // The statement of the period holding `day`.
  PayoutStatement Statement(const Ctx& ctx, std::int64_t doctor, Time day) const;
  // Every consultant with terms in force on the month's last day, with the statements of the
  // month that are paid or earned something (and every monthly one).
  std::vector<PayoutRow> Month(const Ctx& ctx, Time firstDay) const;
  // Records the payment of the statement of the period holding the day `from` and returns it paid.
  PayoutStatement MarkPaid(const Ctx& ctx, std::int64_t doctor, std::int64_t paidBy, std::string_view from,
                           std::string_view mode, std::string_view reference, std::string_view paidOn) const;
  // The billed lines behind the statement line `key` of the period holding `day`, oldest first.
  std::vector<PayoutEarningBill> Bills(const Ctx& ctx, std::int64_t doctor, Time day, std::string_view key) const;
  // What the doctor's work brought in over exactly [from, to) and their share of it.
  PayoutEarned EarnedBetween(const Ctx& ctx, std::int64_t doctor, Time from, Time to) const;
  // The same for each of these doctors, their lines read together.
  std::map<std::int64_t, PayoutEarned> EarnedBetweenEach(const Ctx& ctx, const std::vector<std::int64_t>& doctors,
                                                         Time from, Time to) const;

  // Every statement paid in the quarter holding `day`, by day paid and then doctor.
  TDSList TDSQuarter(const Ctx& ctx, Time day) const;
  // That list as the CSV the TDS return is prepared from, appended to `out`; the list is read
  // whole before a line is written.
  void TDSCSV(const Ctx& ctx, Time day, std::string& out) const;

 private:
  // Every doctor's earnings when `doctor` is none.
  std::vector<PayoutEarning> readEarnings(const Ctx& ctx, std::optional<std::int64_t> doctor, Time start,
                                          Time end) const;
  // The same earnings for their sums alone, in no order.
  std::vector<PayoutCounted> readCounted(const Ctx& ctx, std::optional<std::int64_t> doctor, Time start,
                                         Time end) const;
  // The statement of the period holding `day`; its earnings taken from `known` (the doctor's over
  // a span holding the period's window) when given, else read.
  PayoutStatement statementOf(const Ctx& ctx, const PayoutDoctorRow& doctor, const std::vector<PayoutRule>& versions,
                              Time day, const std::vector<PayoutEarning>* known = nullptr) const;

  store::DB* db_;
  const Clock* clock_;
};

}  // namespace sv::service
