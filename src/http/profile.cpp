/*
 * Joins the statements of the added parts into one per combination of asks while the set is being
 * built, so that a read picks a ready statement, runs it once and hands the row to each part in
 * turn. Adding a part replaces the whole set with a new one. A failed read ends as logged warnings
 * and default values.
 */
#include "http/profile.hpp"

#include "core/error.hpp"
#include "store/db.hpp"

namespace sv::http {

ProfileSources::ProfileSources(const ProfileSources& before, std::shared_ptr<const ProfilePart> part)
    : parts_(before.parts_) {
  parts_.push_back(std::move(part));
  // The forms are rebuilt from nothing, since only the part list is copied: parts of 2 and 3
  // columns start at 0 and 2, leaving a total of 5.
  for (std::size_t f = 0; f < forms_.size(); ++f) {
    const ProfileAsk ask{.update = (f & 1) != 0, .abdm = (f & 2) != 0};
    Form& form = forms_[f];
    for (const auto& p : parts_) {
      if (!p->Asked(ask)) continue;
      store::joinOneRow(form.sqlite, p->sqlite(), form.parts.size());
      store::joinOneRow(form.postgres, p->postgres(), form.parts.size());
      form.parts.push_back({p.get(), form.columns});
      form.columns += p->columns();
    }
  }
}

Profile ProfileSources::Read(const Ctx& ctx, store::DB* db, const ProfileAsk& ask, const Logger& log) const {
  Profile out;
  const Form& form = forms_[formOf(ask)];
  if (form.parts.empty()) return out;
  store::Rows row;
  try {
    if (!db) throw Error("no database");
    row = db->Query(ctx, store::detail::dialectIndex(db->Dialect()) ? form.postgres : form.sqlite);
    if (!row.next()) throw Error("the profile's statement gave no row");
    // A wrong count would shift the columns of later parts, so the whole row is refused.
    if (row.columns() != form.columns)
      throw errorf("the profile's statement gave {} columns, its parts read {}", row.columns(), form.columns);
  } catch (const std::exception& e) {
    for (const auto& p : form.parts) log.warn(p.part->failure(), {{"error", e}});
    return out;
  }
  for (const auto& p : form.parts) {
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
