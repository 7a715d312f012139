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

 private:
  store::DB* db_;
  const Clock* clock_;
};

}  // namespace sv::service
