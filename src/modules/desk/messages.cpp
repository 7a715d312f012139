/*
 * Loads and saves the clinic's message settings, turns wordings with named blanks into finished
 * text or numbered template bodies, and records a patient's consent. checkBlanks, fill and
 * TemplateText all walk the result of blanksOf, so they agree on what a blank is and in which
 * order blanks come. Settings lays the stored rows over defaultMessageSettings; SaveSettings calls
 * it to recover the stored token, checks the whole page, and only then writes it in one
 * transaction. Sealing and opening the token must both go through tokenOwner, or it no longer
 * opens.
 */
#include "modules/desk/messages.hpp"

#include <re2/re2.h>

#include <utility>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "modules/billing/billing.hpp"
#include "domain/tables.hpp"
#include "modules/desk/queries.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// The constructors point studies_ here, so it is never null even when WithStudies is not called.
const NoStudies noStudies;

constexpr std::string_view Prefix = "messages.";
// Has to start with Prefix, or Settings would not find the row. It is also part of tokenOwner's
// text, so renaming it would leave tokens already sealed unable to open.
constexpr std::string_view TokenKey = "messages.token";

// The only blanks a message wording may use.
const TextSet wordingBlanks = {"patient", "clinic",  "phone",  "doctor",  "date",         "time",
                               "test",    "vaccine", "notice", "package", "instructions", "attendant",
                               "number",  "charged", "deposits", "balance"};

// The sealed token belongs to the clinic and its key: copied anywhere else it does not open.
std::string tokenOwner(const Ctx& ctx) { return fmt::format("clinic {} {}", ctx.clinicId().value_or(1), TokenKey); }

}  // namespace

// The names are views into the wording, so the caller must keep that text alive while using the
// result. For "Hi {patient}" the one blank has at 3, size 9 and name "patient".
std::vector<Blank> blanksOf(std::string_view wording) {
  std::vector<Blank> out;
  const auto& pattern = tables().blankPattern;
  re2::StringPiece input(wording.data(), wording.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos < wording.size() && pattern.Match(input, pos, wording.size(), re2::RE2::UNANCHORED, groups, 2)) {
    auto at = static_cast<std::size_t>(groups[0].data() - wording.data());
    out.push_back({at, groups[0].size(), std::string_view(groups[1].data(), groups[1].size())});
    // Resumes just after the closing brace, so neighbouring blanks are each found and none is
    // found twice.
    pos = at + groups[0].size();
  }
  return out;
}

void checkBlanks(std::string_view wording, const TextSet& allowed) {
  for (const auto& b : blanksOf(wording))
    if (!allowed.contains(b.name))
      throw Error(ErrUnknownBlank, fmt::format("{}: {{{}}}", ErrUnknownBlank.text, b.name)).asRefusal(400);
}

// Settings, SaveSettings and the settings page call this for every entry of messageKinds, so a
// kind added there needs a branch here or all three throw.
KindSettings& kindOf(MessageSettings& s, std::string_view kind) {
  if (kind == "appointment") return s.appointment;
  if (kind == "health_check") return s.healthCheck;
  if (kind == "follow_up") return s.followUp;
  if (kind == "report") return s.report;
  if (kind == "vaccine") return s.vaccine;
  if (kind == "notice") return s.notice;
  if (kind == "stay_total") return s.stayTotal;
  throw Error(fmt::format("no such kind of message: {}", kind));
}

const KindSettings& kindOf(const MessageSettings& s, std::string_view kind) {
  // The cast is sound because the other overload only picks a member and changes nothing, and the
  // result goes out as const again.
  return kindOf(const_cast<MessageSettings&>(s), kind);
}

MessageSettings defaultMessageSettings() {
  MessageSettings s;
  s.mode = "link";
  s.language = "en";
  s.appointment = {true, "Hello {patient}, this is {clinic}. Your appointment with {doctor} is on {date} at {time}. Reply "
                   "or call {phone} to change it.",
                   "appointment_reminder"};
  s.healthCheck = {true, "Hello {patient}, this is {clinic}. Your {package} is on {date} at {time}. {instructions} Reply or "
                   "call {phone} to change it.",
                   "health_check_reminder"};
  s.followUp = {true, "Hello {patient}, this is {clinic}. {doctor} asked to see you again around {date}. Please call "
                "{phone} to book a time.",
                "follow_up_due"};
  // The one kind that starts switched off; a clinic has to turn it on.
  s.report = {false, "Hello {patient}, your {test} report is ready at {clinic}. Call {phone} if you have any questions.",
              "report_ready"};
  s.vaccine = {true, "Hello, this is {clinic}. {patient}'s vaccination ({vaccine}) is due on {date}. Please call {phone} "
               "to book a time.",
               "vaccination_due"};
  s.notice = {true, "Hello {patient}, this is {clinic}. {notice} Call {phone} with any questions.",
              "appointment_change"};
  s.stayTotal = {true, "Hello {attendant}, this is {clinic}. {patient}'s stay ({number}) so far: charged {charged}, "
                 "deposits {deposits}, {balance}. Call {phone} with any questions.",
                 "stay_total"};
  return s;
}

Filled fill(std::string_view wording, const std::map<std::string, std::string, std::less<>>& values) {
  Filled out;
  std::size_t copied = 0;
  for (const auto& b : blanksOf(wording)) {
    out.text.append(wording.substr(copied, b.at - copied));
    std::string value;
    if (auto it = values.find(b.name); it != values.end()) value = std::string(trimSpace(it->second));
    // A missing or all-space value marks the result incomplete but is still pushed below, so that
    // values[0] keeps belonging to {{1}}, values[1] to {{2}} and so on, as TemplateText numbers
    // them.
    if (value.empty()) out.complete = false;
    out.text.append(value);
    out.values.push_back(std::move(value));
    copied = b.at + b.size;
  }
  out.text.append(wording.substr(copied));
  return out;
}

std::string TemplateText(std::string_view wording) {
  std::string out;
  std::size_t copied = 0, n = 0;
  for (const auto& b : blanksOf(wording)) {
    out.append(wording.substr(copied, b.at - copied));
    // fmt prints a doubled brace as one, so this yields {{1}}, then {{2}}: "Hello {patient}, this
    // is {clinic}" becomes "Hello {{1}}, this is {{2}}".
    out.append(fmt::format("{{{{{}}}}}", ++n));
    copied = b.at + b.size;
  }
  out.append(wording.substr(copied));
  return out;
}

Messages::Messages(store::DB& db, realtime::Hub& hub, Logger log, std::string apiBase, SenderFactory newSender,
                   Sealer sealer)
    : Messages(db, hub, std::move(log), std::move(apiBase), std::move(newSender), std::move(sealer), systemClock) {}

// The database, hub and clock are kept as pointers, not copied, so they must outlive this object;
// the same goes for what WithStudies is given.
Messages::Messages(store::DB& db, realtime::Hub& hub, Logger log, std::string apiBase, SenderFactory newSender,
                   Sealer sealer, const Clock& clock)
    : db_(&db),
      hub_(&hub),
      log_(std::move(log)),
      apiBase_(std::move(apiBase)),
      newSender_(std::move(newSender)),
      sealer_(std::move(sealer)),
      clock_(&clock),
      studies_(&noStudies) {}

Messages::~Messages() = default;

Messages& Messages::WithStudies(const Studies& studies) {
  studies_ = &studies;
  return *this;
}

MessageSettings Messages::Settings(const Ctx& ctx) const {
  MessageSettings s = defaultMessageSettings();
  std::vector<store::Setting> rows;
  try {
    rows = store::settingsWithPrefix(ctx, *db_, Prefix);
  } catch (const Error& e) {
    throw wrap(e, "reading message settings");
  }
  std::string sealed;
  // A stored row replaces its default even when its value is empty. The sealed token is set aside
  // and opened after the loop.
  for (auto& [key, value] : rows) {
    std::string_view name = std::string_view(key).substr(Prefix.size());
    if (name == "mode") s.mode = value;
    else if (name == "phone_number_id") s.phoneNumberId = value;
    else if (name == "token") sealed = value;
    else if (name == "language") s.language = value;
    else if (name == "callback_phone") s.callbackPhone = value;
    else
      for (auto kind : messageKinds) {
        // The length test comes first so that the index stays in range, and the dot keeps a kind
        // from matching a longer name. "report.on" gives kind "report" and field "on".
        if (!name.starts_with(kind) || name.size() <= kind.size() || name[kind.size()] != '.') continue;
        auto field = name.substr(kind.size() + 1);
        auto& k = kindOf(s, kind);
        if (field == "on") k.on = value == "1";
        else if (field == "wording") k.wording = value;
        else if (field == "template") k.template_ = value;
      }
  }
  if (!sealed.empty()) {
    if (auto token = sealer_.open(sealed, tokenOwner(ctx)))
      s.token = std::move(*token);
    else
      log_.warn("the stored WhatsApp access token does not open with this server's key; it reads as none");
  }
  // Taken from the opened token, so one that does not open with this key shows as not set.
  s.hasToken = !s.token.empty();
  return s;
}

void Messages::SaveSettings(const Ctx& ctx, MessageSettings in) const {
  if (in.mode != "link" && in.mode != "cloud") throw refuse(ErrMessageMode, 400);
  auto stored = Settings(ctx);
  std::string token(trimSpace(in.token));
  // Must come before the cloud check, so that a page sent with a blank token passes on the
  // strength of the stored one.
  if (token.empty()) token = stored.token;
  std::string phoneNumberId(trimSpace(in.phoneNumberId));
  if (in.mode == "cloud" && (phoneNumberId.empty() || token.empty())) throw refuse(ErrCloudNeedsAccount, 400);
  std::string language(trimSpace(in.language));
  if (language.empty()) language = "en";

  std::vector<store::Setting> writes = {
      {"messages.mode", in.mode},
      {"messages.phone_number_id", phoneNumberId},
      {std::string(TokenKey), token.empty() ? "" : sealer_.seal(token, tokenOwner(ctx))},
      {"messages.language", language},
      {"messages.callback_phone", std::string(trimSpace(in.callbackPhone))},
  };
  for (auto kind : messageKinds) {
    const auto& k = kindOf(in, kind);
    // Runs while the writes are still being collected, so an unknown blank in any kind, even one
    // switched off, refuses the page before anything is stored.
    checkBlanks(k.wording, wordingBlanks);
    auto key = fmt::format("{}{}.", Prefix, kind);
    writes.emplace_back(key + "on", k.on ? "1" : "0");
    writes.emplace_back(key + "wording", std::string(trimSpace(k.wording)));
    writes.emplace_back(key + "template", std::string(trimSpace(k.template_)));
  }

  // One transaction, so that a failure halfway does not leave the new mode beside the old account
  // or wordings.
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    for (const auto& [key, value] : writes) {
      try {
        store::putSetting(ctx, tx, key, value);
      } catch (const Error& e) {
        // Names only the key, since the value may be the sealed token.
        throw wrapf(e, "saving {}", key);
      }
    }
  });
}

std::int64_t recordConsent(const Ctx& ctx, store::On on, std::int64_t patientId, bool agree, Time now) {
  // Agreeing binds the time twice, for the agreement and for the updated time; withdrawing needs
  // only the latter.
  if (agree) return on.Exec(ctx, q::patient_consent_given, now, now, patientId).rowsAffected;
  return on.Exec(ctx, q::patient_consent_withdrawn, now, patientId).rowsAffected;
}

void Messages::SetConsent(const Ctx& ctx, std::int64_t patientId, bool agree) const {
  // No row changed means there is no such patient.
  if (recordConsent(ctx, *db_, patientId, agree, SystemClock{}.now()) == 0) throw Error(ErrNotFound);
}

}  // namespace sv::service
