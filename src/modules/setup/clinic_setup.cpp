/*
 * Reports whether a clinic is set up and carries out the install that sets it up. State gathers
 * settings, names and agreements into one answer, and Install calls it first to turn away a
 * finished clinic. Install then checks the input and tries the backup folder before it opens its
 * transaction, in which the clinic, owner, letterhead, agreements and settings are written
 * together. The setting "setup.completed" joins the two: Install writes it and State reads it. The
 * PIN file is removed only after the transaction has returned.
 */
#include "modules/setup/clinic_setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "auth/auth.hpp"
#include "config/config.hpp"
#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "domain/terms.hpp"
#include "modules/setup/queries.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// The owner start-up makes so that someone can sign in before set-up.
constexpr std::string_view Placeholder = "Clinic Owner";

// An address "12 Lake Road" with phone "98450" gives "12 Lake Road · Ph 98450"; the phone alone
// gives "Ph 98450", without the separator, and two blanks give an empty line.
std::string subtitle(std::string_view address, std::string_view phone) {
  std::string out(trimSpace(address));
  if (auto p = trimSpace(phone); !p.empty()) {
    if (!out.empty()) out += " · ";
    out += "Ph ";
    out += p;
  }
  return out;
}

// Carries ErrBackupFolder itself, so handlers can match it with is() and answer in their own
// words, while the text names the folder.
Error unwritable(std::string_view folder) {
  return Error(ErrBackupFolder, std::string(ErrBackupFolder.text) + ": " + std::string(folder)).asRefusal();
}

}  // namespace

void checkWritable(std::string_view folder) {
  namespace fs = std::filesystem;
  const fs::path dir{std::string(folder)};
  if (!dir.is_absolute()) throw unwritable(folder);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // Each missing folder of the path is made readable by the server's user only.
    fs::path made;
    // For "/srv/a/b" this tries "/", "/srv", "/srv/a" and "/srv/a/b" in turn, since mkdir makes
    // one level at a time. EEXIST is let through because another process may have made the folder
    // meanwhile; if a plain file holds the name, the check after the loop refuses it.
    for (const auto& part : dir) {
      made /= part;
      if (fs::is_directory(made, ec)) continue;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) throw unwritable(folder);
    }
    if (!fs::is_directory(dir, ec)) throw unwritable(folder);
  }
  const auto probe = dir / ".sorvantile-write-test";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    // The flush pushes the bytes out while the result can still be checked; left to the
    // destructor, a full disk would go unnoticed.
    if (!out || !(out << "ok") || !out.flush()) {
      out.close();
      fs::remove(probe, ec);
      throw unwritable(folder);
    }
  }
  ::chmod(probe.c_str(), 0644);
  if (!fs::remove(probe, ec) || ec) throw Error("removing " + probe.string() + ": " + ec.message());
}

ClinicSetup::ClinicSetup(store::DB& db, const Clock& clock, std::string dataDir, bool hosted, Logger log)
    : db_(&db), clock_(&clock), dataDir_(std::move(dataDir)), hosted_(hosted), log_(std::move(log)) {}

SetupState ClinicSetup::State(const Ctx& ctx) const {
  SetupState out;
  out.termsVersion = domain::TermsVersion;
  out.privacyVersion = domain::PrivacyVersion;
  // A hosted clinic is answered before any query, with the two version numbers but no texts, data
  // folder or owner details.
  if (hosted_) {
    out.completed = true;
    return out;
  }
  out.termsText = domain::TermsText;
  out.privacyText = domain::PrivacyText;
  out.dataDir = dataDir_;
  std::map<std::string, std::string, std::less<>> settings;
  try {
    for (auto& s : db_->All(ctx, q::setup_settings)) settings[s.key] = s.value;
  } catch (const std::exception& e) {
    throw wrap(e, "reading settings");
  }
  // A key without a row reads as empty, the same as a row holding an empty value.
  auto setting = [&](std::string_view key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  // Any value that is not blank counts as completed; Install stores the time of set-up here.
  out.completed = !trimSpace(setting("setup.completed")).empty();
  out.backupDir = setting("storage.backup_dir");
  // The name and the owner are shown for help only: a failure leaves them empty.
  out.clinicName = orNone(ctx, log_, "reading the clinic's name", {AnyFault},
                          [&] { return db_->Value<std::string>(ctx, q::setup_clinic_name); })
                       .value_or("");
  out.hasOwner = orNone(ctx, log_, "counting the owners", {AnyFault},
                        [&] { return db_->Value<std::int64_t>(ctx, q::setup_real_owners, Placeholder); })
                     .value_or(0) > 0;
  std::vector<SetupAgreement> agreements;
  try {
    agreements = db_->All(ctx, q::setup_agreements);
  } catch (const std::exception& e) {
    throw wrap(e, "reading agreements");
  }
  // Only agreements to the current versions count, so a new terms version shows as not accepted.
  // The first matching terms row supplies the name and time, and later ones leave them alone.
  for (const auto& a : agreements) {
    if (a.kind == "terms" && a.version == domain::TermsVersion && !out.termsAccepted) {
      out.termsAccepted = true;
      out.acceptedBy = a.acceptedBy;
      out.acceptedAt = a.acceptedAt;
    } else if (a.kind == "privacy" && a.version == domain::PrivacyVersion) {
      out.privacyAccepted = true;
    }
  }
  return out;
}

void ClinicSetup::Install(const Ctx& ctx, const InstallRequest& in) {
  // An early refusal that spares the hashing and the folder test; the check inside the transaction
  // is the one that decides between simultaneous installs.
  if (State(ctx).completed) throw refuse(ErrSetUpAlready, 409);
  if (!in.acceptTerms || !in.acceptPrivacy) throw refuse(ErrAgreementsNeeded);
  const auto clinic = std::string(trimSpace(in.clinicName)), owner = std::string(trimSpace(in.ownerName));
  if (clinic.empty()) throw refuse(ErrClinicUnnamed);
  if (owner.empty()) throw refuse(ErrOwnerUnnamed);
  // The placeholder is known by its name alone: an owner of that name would be taken for it.
  if (owner == Placeholder) throw refuse(ErrOwnerIsPlaceholder);
  // Hashing and the folder test come before the transaction, so a failure in either leaves the
  // database untouched. A blank backup folder is accepted and stored as empty.
  const auto hash = auth::HashPIN(in.ownerPin);
  const auto backup = std::string(trimSpace(in.backupDir));
  if (!backup.empty()) checkWritable(backup);
  auto acceptedBy = std::string(trimSpace(in.acceptedBy));
  if (acceptedBy.empty()) acceptedBy = owner;

  db_->InTx(ctx, [&](store::Tx& tx) {
    // Read again under the transaction's lock: of two installs at once the second finds it done.
    if (!trimSpace(tx.Maybe<std::string>(ctx, q::setup_completed).value_or("")).empty())
      throw refuse(ErrSetUpAlready, 409);
    try {
      tx.Exec(ctx, q::setup_clinic_save, in.clinicName, in.address, in.phone);
    } catch (const std::exception& e) {
      throw wrap(e, "saving the clinic");
    }
    std::int64_t ownerId = 0;
    try {
      ownerId = tx.InsertID(ctx, q::setup_owner_insert, owner, hash);
    } catch (const std::exception& e) {
      throw wrap(e, "creating the owner account");
    }
    try {
      tx.Exec(ctx, q::setup_letterhead_name, in.clinicName, subtitle(in.address, in.phone), in.clinicName,
              static_cast<const std::optional<std::int64_t>&>(in.logoAssetId));
    } catch (const std::exception& e) {
      throw wrap(e, "naming the letterhead");
    }
    // Comes after the insert because the statement also takes the new owner's id.
    tx.Exec(ctx, q::setup_placeholder_delete, Placeholder, ownerId);
    for (auto [kind, version] : {std::pair{"terms", domain::TermsVersion}, std::pair{"privacy", domain::PrivacyVersion}}) {
      try {
        tx.Exec(ctx, q::setup_agreement_insert, std::string_view(kind), version, acceptedBy);
      } catch (const std::exception& e) {
        throw wrapf(e, "recording the {} agreement", kind);
      }
    }
    // "setup.completed" is saved with everything else, so a failed statement does not leave a
    // half-made clinic marked as done. The check-in choice is stored as "1" or "0", and
    // Checkins::Settings takes only "1" as agreement.
    const std::pair<std::string_view, std::string> settings[] = {
        {"storage.backup_dir", backup},
        {"setup.completed", RFC3339(clock_->now())},
        {"brand.hospital_name", clinic},
        {"brand.logo_asset_id", in.logoAssetId ? std::to_string(*in.logoAssetId) : std::string()},
        {"checkin.enabled", in.checkIn ? "1" : "0"},
    };
    for (const auto& [key, value] : settings) {
      try {
        store::putSetting(ctx, store::On(*db_, tx), key, value);
      } catch (const std::exception& e) {
        throw wrapf(e, "saving {}", key);
      }
    }
  });
  // The placeholder is gone, and with it the use of its PIN.
  std::error_code ec;
  // The error code is dropped: the install is already stored by now, so a file that is missing or
  // cannot be removed does not turn it into a failure.
  std::filesystem::remove(std::filesystem::path(dataDir_) / config::FirstOwnerPINFile, ec);
}

}  // namespace sv::service
