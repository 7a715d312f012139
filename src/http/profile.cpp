#include "http/profile.hpp"

#include "core/error.hpp"
#include "store/db.hpp"

namespace sv::http {

ProfileSources::ProfileSources(const ProfileSources& before, std::shared_ptr<const ProfilePart> part)
    : parts_(before.parts_), sqlite_(before.sqlite_), postgres_(before.postgres_) {
  const int first = parts_.empty() ? 0 : parts_.back().first + parts_.back().part->columns();
  store::joinOneRow(sqlite_, part->sqlite(), parts_.size());
  store::joinOneRow(postgres_, part->postgres(), parts_.size());
  parts_.push_back({std::move(part), first});
}

Profile ProfileSources::Read(const Ctx& ctx, store::DB* db, const ProfileAsk& ask, const Logger& log) const {
  Profile out;
  if (parts_.empty()) return out;
  store::Rows row;
  try {
    if (!db) throw Error("no database");
    row = db->Query(ctx, store::detail::dialectIndex(db->Dialect()) ? postgres_ : sqlite_);
    if (!row.next()) throw Error("the profile's statement gave no row");
    const int columns = parts_.back().first + parts_.back().part->columns();
    if (row.columns() != columns)
      throw errorf("the profile's statement gave {} columns, its parts read {}", row.columns(), columns);
  } catch (const std::exception& e) {
    for (const auto& p : parts_)
      if (p.part->Asked(ask)) log.warn(p.part->failure(), {{"error", e}});
    return out;
  }
  for (const auto& p : parts_) {
    if (!p.part->Asked(ask)) continue;
    try {
      p.part->Read(ctx, row, p.first, out);
    } catch (const std::exception& e) {
      log.warn(p.part->failure(), {{"error", e}});
    }
  }
  return out;
}

void addProfilePart(Deps& deps, std::shared_ptr<const ProfilePart> part) {
  static const ProfileSources none;
  deps.Profile = std::make_shared<const ProfileSources>(deps.Profile ? *deps.Profile : none, std::move(part));
}

Profile readProfile(const Deps& deps, const Ctx& ctx, const ProfileAsk& ask) {
  if (!deps.Profile) return {};
  return deps.Profile->Read(ctx, deps.DB, ask, deps.Logger);
}

}  // namespace sv::http
