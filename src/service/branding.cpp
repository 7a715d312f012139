/*
 * Builds the letterhead and page set-up that documents are drawn on from the clinic's row and
 * settings. ClinicLetterhead makes a letterhead afresh on each call, and pdfPaper takes one from
 * whichever Letterheads the Branding was given and converts it for the PDF drawer, reading the
 * accent colour separately. Branding holds only pointers to the database, letterheads and clock,
 * so all three must outlive it.
 */
#include "service/branding.hpp"

#include <fmt/format.h>

#include <cctype>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// Static because the two-argument constructor's Branding keeps this clock's address.
const SystemClock systemClock;

std::string creditLine(const Ctx& ctx, store::DB& db) {
  auto stored = store::getSetting(ctx, db, "branding.credit_line");
  // A setting of only spaces counts as unset, so blanking it brings back the default line.
  if (!stored || trimSpace(*stored).empty()) return std::string(defaultCreditLine);
  return *stored;
}

}  // namespace

Branding::Branding(store::DB& db, const Letterheads& letterheads) : Branding(db, letterheads, systemClock) {}

PaperChoice ClinicLetterhead::paperFor(const Ctx& ctx, std::int64_t, std::string_view) const {
  std::string name, phone;
  try {
    if (!db_->QueryRow(ctx, "SELECT name, phone FROM clinic LIMIT 1").found(name, phone))
      throw Error(ErrNotFound, fmt::format("{}: no letterhead is set up", ErrNotFound.text));
  } catch (const Error& e) {
    // Kinds are compared by address. The missing-row error thrown above passes through unchanged
    // so callers can still recognise it; other errors gain context.
    if (e.kind() == &ErrNotFound) throw;
    throw wrap(e, "reading letterheads");
  }
  PaperChoice c;
  auto& l = c.letterhead;
  l.id = 1;
  l.name = "Default";
  l.isDefault = true;
  l.clinicName = name;
  if (!trimSpace(phone).empty()) l.subtitle = "Ph " + std::string(trimSpace(phone));
  l.footerText = name;
  for (auto use : letterheadUses) l.usedOn.emplace_back(use);
  c.creditLine = creditLine(ctx, *db_);
  return c;
}

pdf::Paper Branding::pdfPaper(const Ctx& ctx, std::int64_t letterheadId, std::string_view use) const {
  auto [l, credit] = paperFor(ctx, letterheadId, use);
  pdf::Paper p;
  p.ClinicName = l.clinicName;
  p.Subtitle = l.subtitle;
  p.Registration = l.registrationNo;
  p.Footer = l.footerText;
  p.TopMarginMM = static_cast<double>(l.marginTopMm);
  p.Preprinted = l.preprinted;
  auto accent = store::getSetting(ctx, *db_, "brand.accent");
  p.Accent = pdf::accentColour(accent && !trimSpace(*accent).empty() ? std::string_view(*accent) : "teal");
  if (l.showCreditLine) p.CreditLine = credit;
  std::optional<std::int64_t> logo = l.logoAssetId;
  if (auto a = assetBytes(ctx, logo)) {
    if (a->mime == "image/png") p.LogoType = "PNG";
    else if (a->mime == "image/jpeg") p.LogoType = "JPG";
    // Set only with a known type, so an image of another type leaves the paper without a logo.
    if (!p.LogoType.empty()) p.Logo = std::move(a->bytes);
  }
  return p;
}

// The clinic keeps no uploaded files yet, so no signature, logo or font is ever found.
std::optional<std::int64_t> Branding::signatureOf(const Ctx&, std::int64_t) const { return std::nullopt; }
std::optional<AssetBytes> Branding::assetBytes(const Ctx&, std::optional<std::int64_t>) const { return std::nullopt; }

std::string ageSex(std::optional<std::int64_t> age, std::string_view sex) {
  std::string out = age ? std::to_string(*age) : std::string();
  sex = trimSpace(sex);
  if (!sex.empty()) {
    out += ' ';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(sex.front())));
  }
  // Trimming drops the separator when the age is absent: no age with "female" gives "F", not " F".
  return std::string(trimSpace(out));
}

}  // namespace sv::service
