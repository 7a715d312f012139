#pragma once
// The settings statements: the clinic's key-value store (keys dotted lower case, "brand.accent";
// values always text). Every write is one upsert on (clinic_id, key), the same text for both
// databases; the clinic column is never named (always 1 on the clinic edition, the bound clinic
// on the hosted one).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sv {
class Ctx;
}

namespace sv::store {

class DB;
class On;

using Setting = std::pair<std::string, std::string>;  // key, value

// Each runs on the handle or a caller's transaction (store::On).

// The value of one key, or nothing when it was never written.
std::optional<std::string> getSetting(const Ctx& ctx, On on, std::string_view key);

// Writes the value, replacing an earlier one and its time.
void putSetting(const Ctx& ctx, On on, std::string_view key, std::string_view value);

// Writes the value only when the key holds none yet; returns whether it wrote.
bool putSettingOnce(const Ctx& ctx, On on, std::string_view key, std::string_view value);

// Every key that starts with `prefix` ("vitals.default_"), in key order. The prefix is matched as
// it stands: "_" and "%" in it are not wildcards.
std::vector<Setting> settingsWithPrefix(const Ctx& ctx, On on, std::string_view prefix);

// The name in the clinic's own row; empty when it has none or there is no row yet.
std::string ClinicName(const Ctx& ctx, DB& db);

}  // namespace sv::store
