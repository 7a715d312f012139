// Pairing codes, pairing and the admission of an agent by its key.
#include "modules/connect/connect.hpp"

#include "auth/keys.hpp"
#include "core/ctx.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "modules/connect/queries.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"

namespace sv::service {

namespace {

// A registry look-up that finds nothing is the caller's refusal; any other failure stays itself.
template <typename F>
std::int64_t registryClinic(const ErrorKind& refusal, F&& lookup) {
  try {
    return lookup();
  } catch (const Error& e) {
    // Only the no-rows error becomes a refusal; a database fault must not tell the user that a
    // good code or key is wrong.
    if (is(e, store::ErrNoRows)) throw refuse(refusal, 401);
    throw;
  }
}

std::optional<std::int64_t> staffOrNone(std::int64_t id) {
  // Zero becomes SQL null here, so the code's row names no staff member instead of a staff id 0.
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace

// For example, " sv-abcd-2345 " becomes "SVABCD2345". Only the ends are trimmed of other white
// space; inside the text just "-" and blanks go.
std::string normalCode(std::string_view typed) {
  std::string out;
  for (char c : trimSpace(typed))
    if (c != '-' && c != ' ') out.push_back(c);
  return asciiUpper(out);
}

// NewCode, ClinicOfCode and Pair all hash through here, so the dashes and letter case of a typed
// code cannot make it miss. A change to normalCode makes codes already stored unmatchable.
std::string CodeHash(std::string_view code) { return auth::keyHash(normalCode(code)); }

// A key is hashed exactly as sent, with none of the tidying a code gets.
std::string KeyHash(std::string_view key) { return auth::keyHash(key); }

Connect::Connect(store::DB& db, const Analysers& analysers, const Clock& clock, bool hosted)
    : db_(&db), an_(&analysers), clock_(&clock), hosted_(hosted) {}

PairingCode Connect::NewCode(const Ctx& ctx, std::int64_t staffId) const {
  std::string code = "SV-";
  for (int i = 0; i < 8; ++i) {
    // The dash before the fifth character gives the shape SV-XXXX-XXXX; it is for reading only,
    // since the hash drops it.
    if (i == 4) code.push_back('-');
    code.push_back(CodeAlphabet[randomBelow(CodeAlphabet.size())]);
  }
  const auto hash = CodeHash(code);
  const Time expires = clock_->now() + CodeLife;
  const auto at = SQLTime(expires);
  // Codes are not retried: a clash of two codes fails as the database words it.
  db_->InTx(ctx, [&](store::Tx& tx) {
    tx.Exec(ctx, q::connect_code_insert, hash, at, staffOrNone(staffId));
    // Booked in the same transaction, so a hosted code is never known to the clinic but not to the
    // registry.
    if (hosted_) store::BookConnectCode(ctx, store::On(*db_, tx), hash, expires);
  });
  return {std::move(code), expires};
}

std::int64_t Connect::ClinicOfCode(const Ctx& ctx, std::string_view code) const {
  return registryClinic(ErrCodeRefused,
                        [&] { return store::ClinicForConnectCode(ctx, *db_, CodeHash(code), clock_->now()); });
}

std::int64_t Connect::ClinicOfKey(const Ctx& ctx, std::string_view key) const {
  return registryClinic(ErrAgentRefused, [&] { return store::ClinicForConnectKey(ctx, *db_, KeyHash(key)); });
}

std::string Connect::Pair(const Ctx& ctx, std::string_view code, std::string_view name, std::string_view platform,
                          std::string_view version) const {
  const auto computer = trimSpace(name);
  if (computer.empty()) throw refuse(ErrNameComputer, 400);
  const auto hash = CodeHash(code);
  const Time now = clock_->now();
  const auto at = SQLTime(now);
  // This first look finds the code's row id and refuses a bad code early. It does not claim the
  // code: another pairing may still take it before the update below.
  auto live = db_->Maybe<std::int64_t>(ctx, q::connect_code_live, hash, at);
  if (!live) throw refuse(ErrCodeRefused, 401);
  auto key = auth::newKey();
  db_->InTx(ctx, [&](store::Tx& tx) {
    // No row changed means another pairing used the code first. Throwing here, before the agent is
    // inserted, keeps one code to one computer.
    if (tx.Exec(ctx, q::connect_code_use, at, *live).rowsAffected == 0) throw refuse(ErrCodeRefused, 401);
    tx.Exec(ctx, q::connect_agent_insert, computer, key.hash, trimSpace(platform), trimSpace(version), at);
    if (hosted_) {
      store::AddConnectKey(ctx, store::On(*db_, tx), key.hash);
      // A used code has no more need of its registry row, while the new key needs one for
      // ClinicOfKey to find its clinic.
      store::ForgetConnectCode(ctx, store::On(*db_, tx), hash);
    }
  });
  // The key itself leaves only here; the tables hold its hash, so a lost key means pairing again.
  return std::move(key.key);
}

std::int64_t Connect::Agent(const Ctx& ctx, std::string_view key) const {
  // Trimming serves only this blank test; the look-up hashes the key untrimmed.
  if (trimSpace(key).empty()) throw refuse(ErrAgentRefused, 401);
  auto id = db_->Maybe<std::int64_t>(ctx, q::connect_agent_of_key, KeyHash(key));
  if (!id) throw refuse(ErrAgentRefused, 401);
  return *id;
}

}  // namespace sv::service
