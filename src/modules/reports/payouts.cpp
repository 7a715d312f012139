/*
 * Finds which of a doctor's saved terms pay for a piece of work, and reads and adds those terms in
 * the database. Work goes from the local day its money counted to the version in force that day,
 * then to the line for its item or kind. These steps are plain functions over the list rulesFor
 * returns, so one read can serve many billed lines. They take the last version that fits, so the
 * list must stay ordered by start day. Saving checks the new terms against the current ones first,
 * then adds a version with its lines.
 */
#include "modules/reports/payouts.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/reports/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

const std::vector<PayoutCategory>& payoutCategories() {
  // Built on the first call and kept, so the reference stays good. SaveRule accepts only these
  // keys, so a new kind needs an entry here and a case in payoutCategory.
  static const std::vector<PayoutCategory> kinds = {
      {"consultation", "Consultations"},
      {"procedure", "Procedures"},
      {"lab", "Lab tests ordered"},
      {"medicine", "Medicines"},
      {"radiology", "X-rays and scans reported"},
  };
  return kinds;
}

std::string payoutCategory(std::string_view category) {
  if (category == "consultation") return "consultation";
  // Two rate-card categories can share a kind: emergency work is paid by the procedure line,
  // consumables by the medicine line.
  if (category == "procedure" || category == "emergency") return "procedure";
  if (category == "lab") return "lab";
  if (category == "medicine" || category == "consumable") return "medicine";
  if (category == "radiology") return "radiology";
  return "";
}

std::string categoryLabel(std::string_view kind) {
  for (const auto& c : payoutCategories())
    if (c.key == kind) return c.label;
  return "Other";
}

std::optional<Time> payoutDay(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  auto start = startOfDay(text);
  // Writing the midnight back as a day catches a date that was rolled forward, such as 30 February
  // read as 2 March. What passes is zero-padded, so days can be compared as text.
  if (!start || localDay(*start) != text) return std::nullopt;
  return start;
}

PayoutRule defaultRule(std::int64_t doctor, std::string_view today) {
  PayoutRule r;
  r.doctorId = doctor;
  r.startsOn = std::string(today);
  auto line = [](std::string kind, std::string pays, std::int64_t bp) {
    PayoutRuleLine l;
    l.category = std::move(kind);
    l.kind = std::move(pays);
    l.shareBp = bp;
    return l;
  };
  // Shares are in basis points, so 7000 is 70%. Radiology has no line, which pays nothing, just as
  // "none" does.
  r.lines = {line("consultation", "share", 7000), line("procedure", "share", 5000), line("lab", "none", 0),
             line("medicine", "none", 0)};
  return r;
}

const PayoutRule* effective(const std::vector<PayoutRule>& versions, std::string_view day) {
  const PayoutRule* found = nullptr;
  for (const auto& v : versions)
    if (v.startsOn <= day) found = &v;
  return found;
}

const PayoutRuleLine* ruleFor(const PayoutRule* version, const PayoutWork& work) {
  if (!version || version->salaried) return nullptr;
  const auto kind = payoutCategory(work.category);
  const PayoutRuleLine* candidate = nullptr;
  for (const auto& l : version->lines) {
    if (l.rateItemId) {
      // An item line settles the matter at once. A line for the kind is only remembered, since an
      // item line may still follow it.
      if (work.rateItemId && *l.rateItemId == *work.rateItemId) return &l;
    } else if (!kind.empty() && l.category == kind) {
      candidate = &l;
    }
  }
  return candidate;
}

PayoutMatch applies(const std::vector<PayoutRule>& versions, const PayoutWork& work) {
  PayoutMatch m;
  m.version = effective(versions, localDay(work.countedAt));
  m.line = ruleFor(m.version, work);
  // Dropped after the search, not skipped during it: an item marked "none" stays unpaid even when
  // its kind has a share. The version is kept.
  if (m.line && m.line->kind == "none") m.line = nullptr;
  return m;
}

std::string basisText(const PayoutRule& version, const PayoutRuleLine* line) {
  if (!line || line->kind == "none") return "nothing";
  if (line->kind == "fixed") return line->fixedPaise.Display() + " each";
  // The g format drops trailing zeros: 7000 gives "70%" and 1250 gives "12.5%".
  auto text = fmt::format("{:g}%", double(line->shareBp) / 100);
  if (version.discounts == "clinic") text += " of the full price";
  return text;
}

Payouts::Payouts(store::DB& db, const Clock& clock) : db_(&db), clock_(&clock) {}

std::vector<PayoutRule> Payouts::rulesFor(const Ctx& ctx, std::int64_t doctor) const {
  std::vector<PayoutRuleRow> rows;
  std::vector<PayoutRuleLineRow> lines;
  try {
    rows = db_->All(ctx, q::payout_rules_of, doctor);
    lines = db_->All(ctx, q::payout_rule_lines_of, doctor);
  } catch (const std::exception& e) {
    throw wrap(e, "reading payout terms");
  }
  std::vector<PayoutRuleChange> history;
  // Built before the loop below, which moves startsOn out of the rows.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) history.push_back({it->startsOn, it->savedBy});
  std::vector<PayoutRule> out;
  std::map<std::int64_t, std::size_t> at;
  for (auto& r : rows) {
    PayoutRule v;
    v.id = r.id;
    v.doctorId = r.doctorId;
    v.startsOn = std::move(r.startsOn);
    v.salaried = r.salaried != 0;
    v.discounts = std::move(r.discounts);
    v.period = std::move(r.period);
    v.afterSession = r.afterSession != 0;
    v.tdsBp = r.tdsBp;
    v.tdsThresholdPaise = r.tdsThresholdPaise;
    v.pan = std::move(r.pan);
    v.set = true;
    v.history = history;
    // Keeps positions and not pointers, as the vector may move its elements while it grows.
    at[v.id] = out.size();
    out.push_back(std::move(v));
  }
  for (auto& l : lines) {
    auto it = at.find(l.ruleId);
    if (it == at.end()) continue;  // a version saved between the two reads
    PayoutRuleLine line;
    line.category = std::move(l.category);
    if (l.rateItemId) line.rateItemId = *l.rateItemId;
    line.itemName = std::move(l.itemName);
    line.kind = std::move(l.kind);
    line.shareBp = l.shareBp;
    line.fixedPaise = l.fixedPaise;
    out[it->second].lines.push_back(std::move(line));
  }
  return out;
}

PayoutRule Payouts::Rule(const Ctx& ctx, std::int64_t doctor) const {
  std::optional<std::string> name;
  try {
    name = db_->Maybe<std::string>(ctx, q::payout_doctor_name, doctor);
  } catch (const std::exception& e) {
    throw wrap(e, "reading payout terms");
  }
  if (!name) throw refuse(ErrNotADoctor);
  auto versions = rulesFor(ctx, doctor);
  // The last version may start in the future, so these are not always the terms in force today.
  auto rule = versions.empty() ? defaultRule(doctor, localDay(clock_->now())) : std::move(versions.back());
  rule.doctorName = std::move(*name);
  try {
    rule.paidUpTo = db_->Value<std::string>(ctx, q::payout_paid_up_to, doctor);
  } catch (const std::exception& e) {
    throw wrap(e, "reading payout terms");
  }
  return rule;
}

void Payouts::SaveRule(const Ctx& ctx, std::int64_t doctor, std::int64_t savedBy, PayoutRule in) const {
  const auto current = Rule(ctx, doctor);
  // The day is checked first, so the text comparison is sound. With statements paid up to
  // 2025-06-30, the earliest start is 2025-07-01.
  if (!payoutDay(in.startsOn) || (!current.paidUpTo.empty() && in.startsOn <= current.paidUpTo))
    throw refuse(ErrPayoutStart);
  if (!oneOf(in.period, {"month", "week", "day"})) throw refuse(ErrPayoutPeriod);
  // Cleared without a refusal for weekly and monthly terms, where it has no meaning.
  in.afterSession = in.afterSession && in.period == "day";
  if (!oneOf(in.discounts, {"shared", "clinic"})) in.discounts = "shared";
  if (in.tdsBp < 0 || in.tdsBp > 3000 || in.tdsThresholdPaise < Paise()) throw refuse(ErrPayoutShare);
  std::set<std::string> keys;
  for (auto& l : in.lines) {
    std::string key;
    if (l.rateItemId) {
      if (!l.category.empty()) throw refuse(ErrPayoutShare);
      key = fmt::format("item-{}", *l.rateItemId);
    } else {
      bool known = false;
      for (const auto& c : payoutCategories()) known = known || c.key == l.category;
      if (!known) throw refuse(ErrPayoutKind);
      key = l.category;
    }
    // One line for each item or kind, so ruleFor never has to choose between two. The "item-"
    // prefix keeps item keys apart from the kinds.
    if (!keys.insert(key).second) throw refuse(ErrPayoutItemTwice);
    if (!oneOf(l.kind, {"share", "fixed", "none"}) || l.shareBp < 0 || l.shareBp > 10000 || l.fixedPaise < Paise())
      throw refuse(ErrPayoutShare);
  }
  // An item unknown to the rate card is the caller's mistake, not the database's.
  for (const auto& l : in.lines)
    if (l.rateItemId && db_->Value<std::int64_t>(ctx, q::payout_rate_item_known, *l.rateItemId) == 0)
      throw Error(ErrNotFound);
  const auto pan = asciiUpper(trimSpace(in.pan));
  // The version and its lines go in together, so a line that fails does not leave terms with only
  // some of them.
  db_->InTx(ctx, [&](store::Tx& tx) {
    std::int64_t id = 0;
    try {
      // The doctor is the argument's; an id or doctorId inside the terms passed in is ignored.
      id = tx.InsertID(ctx, q::payout_rule_insert, doctor, in.startsOn, std::int64_t(in.salaried), in.discounts,
                       in.period, in.tdsBp, in.tdsThresholdPaise.value(), pan, savedBy,
                       std::int64_t(in.afterSession));
    } catch (const std::exception& e) {
      throw wrap(e, "saving the payout terms");
    }
    for (const auto& l : in.lines) {
      try {
        tx.Exec(ctx, q::payout_rule_line_insert, id, std::string(l.category), std::optional<std::int64_t>(l.rateItemId),
                l.kind, l.shareBp, l.fixedPaise.value());
      } catch (const std::exception& e) {
        throw wrap(e, "saving a payout rule line");
      }
    }
  });
}

}  // namespace sv::service
