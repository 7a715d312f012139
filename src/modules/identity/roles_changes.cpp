// The change log as the roles page reads it, its CSV, and the notices of new permissions.

#include <set>
#include <utility>

#include <fmt/format.h>

#include "domain/csv.hpp"
#include "modules/identity/roles.hpp"
#include "modules/identity/queries.hpp"
#include "modules/identity/roles_internal.hpp"
#include "modules/identity/rows.hpp"
#include "store/settings.hpp"

namespace sv::service {

using namespace roles_detail;

namespace {

// The setting that holds the permission keys already announced, joined by commas; `NoticeNew`
// compares the catalogue with it.
constexpr std::string_view KnownSetting = "permissions.known";

// "5 Mar 2025, 2:07 PM" in local time.
std::string when(Time t) {
  auto p = localParts(t);
  return fmt::format("{} {} {}, {}", p.day, monthName(p.month), p.year, clock12(t));
}

// Puts a comma between keys and none at the end, because `NoticeNew` splits the stored text on
// commas; a key must therefore contain none.
std::string allKeys() {
  std::string out;
  for (const auto& p : permission::permissionCatalogue()) out += (out.empty() ? "" : ",") + p.key;
  return out;
}

}  // namespace

std::vector<Change> Roles::Changes(const Ctx& ctx, int limit) const {
  // Ending past holdings first lets the lines that `Expire` logs appear in the list read next, so
  // reading the changes can also write.
  Expire(ctx);
  std::vector<Change> out;
  // A limit of zero or less reads the whole log, which is how `ChangesCSV` gets it.
  const auto rows = limit > 0 ? db_->All(ctx, q::role_changes_log.with(q::role_changes_log_when::limited),
                                         static_cast<std::int64_t>(limit))
                              : db_->All(ctx, q::role_changes_log.with(0));
  for (const auto& r : rows) {
    Change c;
    if (auto t = ParseSQLTime(r.at)) c.at = when(*t);
    c.who = r.person.value_or(r.actor);
    c.summary = r.summary;
    c.permission = r.permission;
    out.push_back(std::move(c));
  }
  // The roles are listed only when some line is about a permission, since only those lines carry
  // an offer.
  bool anyKey = false;
  for (const auto& c : out) anyKey = anyKey || !c.permission.empty();
  if (!anyKey) return out;
  // Offers are worked out from the roles as they stand now, so a role that has since gained the
  // key drops out of an old line's offer.
  auto roles = List(ctx);
  for (auto& c : out) {
    if (c.permission.empty()) continue;
    for (const auto& r : roles)
      if (!r.readyMade && !r.permissions.Has(c.permission)) c.offer.push_back({r.id, r.name});
  }
  return out;
}

void Roles::ChangesCSV(const Ctx& ctx, std::string& out) const {
  auto changes = Changes(ctx, 0);
  std::string file;
  SafeCSV csv(file);
  csv.Write({"When", "Who", "What changed"});
  for (const auto& c : changes) csv.Write({c.at, c.who, c.summary});
  csv.Flush();
  out += file;
}

void Roles::NoticeNew(const Ctx& ctx, std::string_view version) const {
  auto stored = store::getSetting(ctx, *db_, KnownSetting);
  if (!stored) {
    // A clinic's first run announces nothing.
    store::putSetting(ctx, *db_, KnownSetting, allKeys());
    return;
  }
  std::set<std::string, std::less<>> known;
  std::string_view rest = *stored;
  // "a,b" gives "a" and then "b": when no comma is left, `substr` with `npos` takes the whole
  // remainder, so the last key is added before the loop ends.
  while (true) {
    auto comma = rest.find(',');
    known.emplace(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  On on(*db_);
  const std::string actor = "Update " + std::string(version);
  bool announced = false;
  for (const auto& p : permission::permissionCatalogue()) {
    if (known.contains(p.key)) continue;
    std::string names;
    for (const auto& r : permission::readyMadeRoles()) {
      // The owner role is never named here, so a key that no other ready-made role has gets a
      // summary without the "given to" part.
      if (r.key == "owner" || !permission::ReadyMade(r.key).Has(p.key)) continue;
      names += (names.empty() ? "" : ", ") + r.name;
    }
    std::string summary = "New permission " + p.label;
    if (!names.empty()) summary += ": given to " + names + " as designed";
    summary += "; offer it to the clinic's own roles if they need it";
    // The key stored with the line is what makes `Changes` work out an offer for it.
    logAbout(ctx, on, log_, 0, actor, summary, p.key);
    announced = true;
  }
  // Saved after the loop, so an exception on the way leaves the old list and the same keys still
  // count as new on the next call.
  if (announced) store::putSetting(ctx, *db_, KnownSetting, allKeys());
}

}  // namespace sv::service
