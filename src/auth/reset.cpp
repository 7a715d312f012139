// Reset links and invitations (hosted edition). A link is a token mailed to the person's address;
// password_resets keeps its hash, who it is for and the clinic, outside row-level security, so
// that the clinic of a link is found before anything is bound.
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "core/ctx.hpp"
#include "core/random.hpp"
#include "store/db.hpp"

namespace sv::auth {

namespace {

Error invalid() { return refuse(ErrResetInvalid, 400); }

}  // namespace

std::string HashResetToken(std::string_view token) { return TokenHash(token); }

Reset Service::BeginReset(const Ctx& ctx, std::string_view email, std::string_view requesterIP) const {
  Reset r;
  r.Email = NormaliseEmail(email);
  if (r.Email.empty()) throw invalid();
  bool active = false;
  try {
    db_->QueryRow(ctx, "SELECT id, name, active FROM staff WHERE email = ?", r.Email).scan(r.StaffID, r.Name, active);
  } catch (const std::exception&) {
    // Unknown, or unreadable: the caller answers the same either way.
    throw invalid();
  }
  if (!active) throw invalid();

  Time t = now();
  try {
    r.Token = randomBase64URL(32);
  } catch (const std::exception& e) {
    throw wrap(e, "generating session token");
  }
  r.ExpiresAt = t + ResetLife;
  // The count and the insert hold the person's row: two requests at the same moment would each
  // count the links before the other's insert and pass the limit together.
  db_->InTx(ctx, [&](store::Tx& tx) {
    std::int64_t open = 0;
    try {
      tx.Exec(ctx, "SELECT id FROM staff WHERE id = ? FOR UPDATE", r.StaffID);
      tx.QueryRow(ctx, "SELECT COUNT(*) FROM password_resets WHERE staff_id = ? AND used_at IS NULL AND expires_at > ?",
                  r.StaffID, t)
          .scan(open);
    } catch (const std::exception& e) {
      throw wrap(e, "counting open resets");
    }
    if (open >= MaxOpenResets) throw invalid();
    try {
      tx.Exec(ctx,
              "INSERT INTO password_resets (token_hash, clinic_id, staff_id, email, expires_at, requested_ip) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              HashResetToken(r.Token), store::ClinicFrom(ctx).value_or(0), r.StaffID, r.Email, r.ExpiresAt,
              requesterIP);
    } catch (const std::exception& e) {
      throw wrap(e, "recording the reset");
    }
  });
  return r;
}

void Service::CompleteReset(const Ctx& ctx, std::string_view token, std::string_view newPassword) const {
  std::string hash;
  // bcrypt runs with the clinic's connection given back.
  db_->Away(ctx.detached(), [&] { hash = HashPassword(newPassword); });
  std::string tokenHash = HashResetToken(token);
  Time t = now();
  // One transaction: the password never changes while old sessions or other links live on, and
  // a failure after the claim leaves the link unused.
  db_->InTx(ctx, [&](store::Tx& tx) {
    std::int64_t staffId = 0;
    Time expires{};
    std::optional<std::string> used;
    try {
      tx.QueryRow(ctx, "SELECT staff_id, expires_at, used_at FROM password_resets WHERE token_hash = ?", tokenHash)
          .scan(staffId, expires, used);
    } catch (const std::exception& e) {
      if (is(e, store::ErrNoRows)) throw invalid();
      throw wrap(e, "reading the reset");
    }
    if (used) throw refuse(ErrResetUsed, 400);
    if (t > expires) throw refuse(ErrResetExpired, 400);

    store::ExecResult claimed;
    try {
      claimed = tx.Exec(ctx, "UPDATE password_resets SET used_at = ? WHERE token_hash = ? AND used_at IS NULL", t,
                        tokenHash);
    } catch (const std::exception& e) {
      throw wrap(e, "claiming the reset");
    }
    if (claimed.rowsAffected == 0) throw refuse(ErrResetUsed, 400);  // another request claimed it first

    store::ExecResult set;
    try {
      set = tx.Exec(ctx,
                    "UPDATE staff SET password_hash = ?, must_change_pin = 0, updated_at = CURRENT_TIMESTAMP "
                    "WHERE id = ?",
                    hash, staffId);
    } catch (const std::exception& e) {
      throw wrap(e, "setting the new password");
    }
    if (set.rowsAffected == 0) throw invalid();  // the person is not of the bound clinic
    try {
      tx.Exec(ctx, "DELETE FROM sessions WHERE staff_id = ?", staffId);
    } catch (const std::exception& e) {
      throw wrap(e, "ending the old sessions");
    }
    try {
      tx.Exec(ctx, "UPDATE password_resets SET used_at = ? WHERE staff_id = ? AND used_at IS NULL", t, staffId);
    } catch (const std::exception& e) {
      throw wrap(e, "clearing the other reset links");
    }
  });
}

void Service::PurgeExpiredResets(const Ctx& ctx) const {
  db_->Exec(ctx, "DELETE FROM password_resets WHERE expires_at < ?", now());
}

}  // namespace sv::auth
