// The services report and the turnaround targets it is measured against.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "modules/reports/analytics.hpp"
#include "modules/reports/performance.hpp"
#include "modules/reports/queries.hpp"
#include "modules/reports/step.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// A setting's full name is this prefix plus a target's key, as in "turnaround.lab".
// TurnaroundTargets strips it and SetTurnaroundTargets adds it, so changing it would leave targets
// already saved unread.
constexpr std::string_view kTurnaroundPrefix = "turnaround.";
// Both bounds are in minutes and inclusive, the upper one being 10080. They are checked on saving
// only, and the refusal in SetTurnaroundTargets spells them out in words, so the two must change
// together.
constexpr std::int64_t kShortestTarget = 5;
constexpr std::int64_t kLongestTarget = 7 * 24 * 60;
constexpr int kCohortDaysBack = 90;

// Minutes with fractions.
double minutesFrom(Time from, Time to) { return std::chrono::duration<double, std::ratio<60>>(to - from).count(); }

bool isTurnaroundKey(std::string_view key) {
  return std::any_of(turnaroundDefaults.begin(), turnaroundDefaults.end(),
                     [&](const TurnaroundTarget& t) { return t.key == key; });
}

// "YYYY-MM" of a real month.
bool isAccountMonth(std::string_view m) {
  // The length is checked first because the tests after it index up to m[6].
  if (m.size() != 7 || m[4] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6})
    if (m[i] < '0' || m[i] > '9') return false;
  const int month = (m[5] - '0') * 10 + (m[6] - '0');
  return month >= 1 && month <= 12;
}

}  // namespace

const std::array<TurnaroundTarget, 4> turnaroundDefaults{{
    {"lab", "Lab \u00b7 routine", 240},
    {"lab_home", "Lab \u00b7 home collection", 480},
    {"xray", "X-ray", 60},
    {"usg", "Ultrasound", 60},
}};

std::optional<std::int64_t> targetMinutes(std::string_view setting) {
  std::string_view digits = setting;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Checking the characters here leaves from_chars nothing to fail on but a number too large for
  // 64 bits.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;  // too large
  // The sign was cut off before parsing, so it is looked up in the original text; "-5" parses as 5
  // and is turned down here.
  if (setting.front() == '-' || v <= 0) return std::nullopt;
  return v;
}

Cohort cohortOf(const Period& p) {
  Cohort c{.from = addDate(p.from, 0, 0, -kCohortDaysBack), .to = addDate(p.to, 0, 0, -kCohortDaysBack)};
  // The end of a period is exclusive, so the label steps back one day. For 1 June up to 1 July the
  // cohort runs from 3 March up to 2 April and reads "3 Mar to 1 Apr".
  c.label = dayMonth(c.from) + " to " + dayMonth(addDate(c.to, 0, 0, -1));
  return c;
}

std::size_t ageBand(Time since, Time now) {
  // Part days are dropped: 30 days and 23 hours is 743 hours, which gives 30 and stays in band 0,
  // while 31 full days moves to band 1. A start still in the future also lands in band 0.
  const auto days = std::chrono::duration_cast<std::chrono::hours>(now - since).count() / 24;
  if (days <= 30) return 0;
  if (days <= 60) return 1;
  if (days <= 90) return 2;
  return 3;
}

std::string unfinishedSentence(std::int64_t left, const std::map<std::string, std::int64_t>& waiting) {
  // The map runs in byte order, so only a larger count displaces the first of a tie.
  auto most = waiting.begin();
  for (auto it = waiting.begin(); it != waiting.end(); ++it)
    if (it->second > most->second) most = it;
  // With nothing waited for, the loop never ran and there is no entry to read, so the sentence
  // stops at the count.
  return most == waiting.end() ? fmt::format("{} unfinished", left)
                               : fmt::format("{} unfinished: {} waiting for the {}", left, most->second, most->first);
}

std::vector<TurnaroundTarget> Performance::TurnaroundTargets(const Ctx& ctx) const {
  const auto stored = step("reading the turnaround targets",
                           [&] { return store::settingsWithPrefix(ctx, *db_, kTurnaroundPrefix); });
  // Starts from the defaults and overlays what is stored, so a setting that does not read, or
  // whose key is not in the table, changes nothing and the order stays the table's.
  std::vector<TurnaroundTarget> out(turnaroundDefaults.begin(), turnaroundDefaults.end());
  for (const auto& [key, value] : stored) {
    const auto name = std::string_view(key).substr(kTurnaroundPrefix.size());
    for (auto& t : out)
      if (t.key == name)
        if (auto m = targetMinutes(value)) t.minutes = *m;
  }
  return out;
}

void Performance::SetTurnaroundTargets(const Ctx& ctx, const std::map<std::string, std::int64_t>& minutes) const {
  // The map runs in the byte order of its keys, so the same request is always refused alike.
  for (const auto& [key, m] : minutes) {
    // This whole loop runs before the transaction opens, so one bad entry means none of the
    // request is written.
    if (!isTurnaroundKey(key)) throw refuse(fmt::format("{} is not a service with a turnaround", quote(key)), 400);
    if (m < kShortestTarget || m > kLongestTarget)
      throw refuse("a turnaround target is between 5 minutes and 7 days", 400);
  }
  if (minutes.empty()) return;
  db_->InTx(ctx, [&](store::Tx& tx) {
    for (const auto& [key, m] : minutes)
      step(fmt::format("saving the {} target", key), [&] {
        store::putSetting(ctx, store::On(*db_, tx), fmt::format("{}{}", kTurnaroundPrefix, key), std::to_string(m));
      });
  });
}

ServicesReport Performance::Services(const Ctx& ctx, const Period& p) const {
  const auto [from, to] = Args(p);
  ServicesReport r{.period = p.label};
  r.targets = TurnaroundTargets(ctx);

  std::map<std::string, std::vector<double>> measured;  // by target key
  auto measure = [&](const std::vector<TurnaroundRow>& rows) {
    for (const auto& row : rows) {
      const auto released = ParseSQLTime(row.releasedAt), done = ParseSQLTime(row.doneAt);
      // A row with an unreadable time, or finished no later than it was released, is left out of
      // the count as well as of the median and ninetieth percentile.
      if (released && done && *done > *released) measured[row.target].push_back(minutesFrom(*released, *done));
    }
  };
  measure(step("reading lab turnaround", [&] { return db_->All(ctx, q::services_lab_turnaround, from, to); }));
  measure(step("reading radiology turnaround",
               [&] { return db_->All(ctx, q::services_radiology_turnaround, from, to); }));
  // Walking the targets instead of the map keeps the table's order. A service with no measurements
  // gets no entry, and the list itself is created only for the first one that has some.
  for (const auto& t : r.targets) {
    const auto m = measured.find(t.key);
    if (m == measured.end()) continue;
    if (!r.turnaround) r.turnaround.emplace();
    r.turnaround->push_back({.key = t.key,
                             .service = t.service,
                             .done = static_cast<std::int64_t>(m->second.size()),
                             .medianMinutes = median(m->second),
                             .ninetyMinutes = ninetieth(m->second),
                             .targetMinutes = t.minutes});
  }

  const auto samples = db_->One(ctx, q::services_samples, from, to);
  r.samples = samples.samples;
  r.rejectedPercent = roundPercent(samples.rejected, samples.samples);

  for (const auto& call : db_->All(ctx, q::services_critical_calls, from, to)) {
    ++r.criticalCalls;
    const auto told = ParseSQLTime(call.toldAt);
    const auto run = call.runAt ? ParseSQLTime(*call.runAt) : std::nullopt;
    // A call without a readable run still counts in criticalCalls but leaves criticalWithin alone,
    // which stays -1 if no call can be timed. Seconds are cut: 12 minutes 50 seconds counts as 12.
    if (told && run)
      r.criticalWithin =
          std::max<std::int64_t>(r.criticalWithin, std::chrono::duration_cast<std::chrono::minutes>(*told - *run).count());
  }

  packages(ctx, r, from, to);

  const auto modes = db_->All(ctx, q::services_payment_modes, from, to);
  Paise taken;
  // The total has to be complete before any share is worked out. Shares are rounded one by one, so
  // they need not add up to 100: three equal modes give 33 each.
  for (const auto& m : modes) taken += m.amount;
  for (const auto& m : modes) r.modes[m.what] = roundPercent(m.amount.value(), taken.value());

  // Takes no dates, since it shows what is owed now whatever period is reported.
  aging(ctx, r);

  const auto referrals = analytics_->Referrals(ctx, p.from, p.to);
  r.new_ = referrals.new_;
  // Added up because several sources can share one kind.
  for (const auto& s : referrals.sources) r.sources[s.kind] += s.new_;

  const auto cohort = cohortOf(p);
  const auto back = analytics_->Referrals(ctx, cohort.from, cohort.to);
  std::int64_t cameBack = 0;
  for (const auto& s : back.sources) cameBack += s.cameBack;
  r.cameBack = roundPercent(cameBack, back.new_);
  r.cohort = cohort.label;
  return r;
}

void Performance::packages(const Ctx& ctx, ServicesReport& r, const std::string& from, const std::string& to) const {
  auto lines = db_->All(ctx, q::services_package_lines, from, to);
  // By description and then payment in byte order, whatever the database's collation.
  std::stable_sort(lines.begin(), lines.end(), [](const PackageLineRow& a, const PackageLineRow& b) {
    return std::tie(a.description, a.paidAt) < std::tie(b.description, b.paidAt);
  });
  std::map<std::int64_t, std::vector<PackagePieceRow>> pieces;  // by line, in the order made
  for (auto& piece : db_->All(ctx, q::services_package_pieces, from, to, from, to))
    pieces[piece.lineId].push_back(std::move(piece));

  struct Tally {
    std::vector<double> took;
    std::map<std::string, std::int64_t> waiting;  // a missing piece's description to the lines missing it
  };
  std::vector<Tally> tallies;
  std::map<std::string, std::size_t> seen;  // description to its package entry
  for (const auto& line : lines) {
    // The size before the insertion is the index the new entry will get. tallies grows in step
    // with r.packages, so r.packages must be empty when this method is called.
    const auto [at, added] = seen.try_emplace(line.description, r.packages.size());
    if (added) {
      r.packages.push_back({.name = line.description});
      tallies.emplace_back();
    }
    // Both references are taken after the push_backs above, which can move the elements.
    auto& stat = r.packages[at->second];
    auto& tally = tallies[at->second];
    ++stat.sold;
    std::optional<Time> lastDone;
    std::vector<std::string> missing;
    if (const auto of = pieces.find(line.lineId); of != pieces.end())
      for (const auto& piece : of->second) {
        if (!piece.done) {
          missing.push_back(piece.description);
          ++tally.waiting[piece.description];
        } else if (const auto done = piece.doneAt ? ParseSQLTime(*piece.doneAt) : std::nullopt;
                   done && (!lastDone || *done > *lastDone)) {
          lastDone = done;
        }
      }
    const auto paid = ParseSQLTime(line.paidAt);
    // One missing piece is enough to list the line as unfinished and keep it out of the finished
    // count and the times.
    if (!missing.empty()) {
      r.unfinished.push_back({.package = line.description,
                              .patientId = line.patientId,
                              .patientName = line.patientName,
                              .patientCode = line.patientCode,
                              .phone = line.phone,
                              .paidOn = paid ? localDay(*paid) : std::string(),
                              .missing = std::move(missing)});
      continue;
    }
    ++stat.finished;
    // A finished line whose times do not read still counts as finished, so the median can rest on
    // fewer values than that count.
    if (paid && lastDone && *lastDone > *paid) tally.took.push_back(minutesFrom(*paid, *lastDone));
  }
  // Year-first dates sort correctly as text, and an unreadable payment time, kept as "", comes
  // first. Being stable, the sort leaves lines of one day in order of description and payment.
  std::stable_sort(r.unfinished.begin(), r.unfinished.end(),
                   [](const UnfinishedCheck& a, const UnfinishedCheck& b) { return a.paidOn < b.paidOn; });
  for (std::size_t i = 0; i < r.packages.size(); ++i) {
    auto& stat = r.packages[i];
    stat.tookMinutes = median(tallies[i].took);
    // With 5 sold and 2 finished, 3 are left and the sentence is built; when none are left the
    // field stays absent.
    if (const auto left = stat.sold - stat.finished; left > 0) stat.unfinished = unfinishedSentence(left, tallies[i].waiting);
  }
}

void Performance::aging(const Ctx& ctx, ServicesReport& r) const {
  // Read once, so that every month is aged against the same moment.
  const auto now = clock_->now();
  std::map<std::string, Aging> by;  // companies by name, in byte order
  for (const auto& month : db_->All(ctx, q::services_account_months)) {
    const Paise owed = month.billed - month.received;
    // A month paid in full or overpaid is skipped, so a surplus in one month does not reduce what
    // is owed for another.
    if (owed <= Paise() || !isAccountMonth(month.month)) continue;
    // Age runs from the first of the account month: on 15 May, a balance for March is 75 days old
    // and goes to band 2.
    const auto first = startOfDay(month.month + "-01");
    if (!first) continue;
    auto& a = by.try_emplace(month.payer, Aging{.payer = month.payer}).first->second;
    // The same amount goes into one band and the total, so the four bands always add up to
    // totalPaise.
    a.bandsPaise[ageBand(*first, now)] += owed;
    a.totalPaise += owed;
  }
  for (auto& [name, a] : by) r.owed.push_back(std::move(a));
}

}  // namespace sv::service
