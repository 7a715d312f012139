/*
 * Reads and writes a clinic's settings through four fixed statements; the public functions are
 * thin covers over these and two local helpers. Reads do not name the clinic, so they rely on the
 * handle or transaction passed in to be the right clinic's.
 */
#include "store/settings.hpp"

#include "store/db.hpp"

namespace sv::store {

namespace {

constexpr std::string_view kGet = "SELECT value FROM settings WHERE key = ?";
constexpr std::string_view kPut =
    "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT (clinic_id, key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP";
// On an existing key this changes no row, so rowsAffected is 0; putSettingOnce takes its answer
// from that.
constexpr std::string_view kPutOnce =
    "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT (clinic_id, key) DO NOTHING";
// The escape character is a single backslash and has to match the one likePrefix puts in.
constexpr std::string_view kFamily = "SELECT key, value FROM settings WHERE key LIKE ? ESCAPE '\\' ORDER BY key";

std::optional<std::string> get(const Ctx& ctx, On& q, std::string_view key) {
  std::string value;
  // Keeps a key that was never written apart from one stored as an empty text, which comes back as
  // "".
  if (!q.QueryRow(ctx, kGet, key).found(value)) return std::nullopt;
  return value;
}

// A LIKE pattern that matches exactly the texts starting with `prefix`.
std::string likePrefix(std::string_view prefix) {
  std::string p;
  p.reserve(prefix.size() + 2);
  for (char c : prefix) {
    // "vitals.default_" becomes "vitals.default\_%". Unescaped, the "_" would also match
    // "vitals.defaultX".
    if (c == '%' || c == '_' || c == '\\') p.push_back('\\');
    p.push_back(c);
  }
  p.push_back('%');
  return p;
}

std::vector<Setting> family(const Ctx& ctx, On& q, std::string_view prefix) {
  std::vector<Setting> out;
  for (auto rows = q.Query(ctx, kFamily, likePrefix(prefix)); rows.next();) {
    Setting s;
    rows.scan(s.first, s.second);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::optional<std::string> getSetting(const Ctx& ctx, On on, std::string_view key) { return get(ctx, on, key); }

void putSetting(const Ctx& ctx, On on, std::string_view key, std::string_view value) { on.Exec(ctx, kPut, key, value); }

bool putSettingOnce(const Ctx& ctx, On on, std::string_view key, std::string_view value) {
  return on.Exec(ctx, kPutOnce, key, value).rowsAffected > 0;
}

std::vector<Setting> settingsWithPrefix(const Ctx& ctx, On on, std::string_view prefix) { return family(ctx, on, prefix); }

std::string ClinicName(const Ctx& ctx, DB& db) {
  std::string name;
  db.QueryRow(ctx, "SELECT COALESCE(name, '') FROM clinic LIMIT 1").found(name);
  return name;
}

}  // namespace sv::store
