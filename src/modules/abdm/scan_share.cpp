/*
 * Files the profiles patients share, answers ABDM for each, and serves the day's profiles to the
 * desk. Answer pages through the waiting messages and hands each to answer, which checks the
 * facility, parses the body, has keep file the profile and give its number, sends the reply and
 * records the outcome on the message. Today and Take read the filed rows later, shaped by
 * scanShared and paired with a likely patient by match. Filing and replying are separate steps, so
 * a profile can be on the desk's list while its message still waits for a reply.
 */
#include "modules/abdm/scan_share.hpp"

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "modules/abdm/abdm.hpp"
#include "modules/abdm/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// A missing key reads as empty text, so a switch that was never saved compares unequal to "1" and
// counts as off.
std::string setting(const std::map<std::string, std::string, std::less<>>& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() ? std::string() : it->second;
}

// The first word of a name in lower case, as the desk compares names.
std::string firstWord(std::string_view name) {
  // " Asha Rao" gives "asha". A single word has no space to find, so substr takes the whole of it.
  auto t = trimSpace(name);
  return asciiLower(t.substr(0, t.find_first_of(AsciiSpace)));
}

}  // namespace

SharedProfile scanShared(ShareRow r) {
  SharedProfile p;
  p.id = r.id;
  p.token = r.token;
  p.number = std::move(r.number);
  p.address = std::move(r.address);
  p.name = std::move(r.name);
  p.gender = std::move(r.gender);
  p.dob = std::move(r.dob);
  // The row holds 0 when no year was shared; the field then stays unset, and Take turns it back
  // into 0 for the hold.
  if (r.yearOfBirth != 0) p.yearOfBirth = r.yearOfBirth;
  p.mobile = std::move(r.mobile);
  p.home = std::move(r.home);
  p.counter = std::move(r.counter);
  p.received = std::move(r.received);
  return p;
}

ScanShare::ScanShare(store::DB& db, const ABDM& abdm, ABHADesk& desk, Logger log, const Clock& clock)
    : db_(&db), abdm_(&abdm), desk_(&desk), log_(std::move(log)), clock_(&clock) {}

bool ScanShare::Enabled(const Ctx& ctx) const {
  auto v = orNone(ctx, log_, "reading the ABDM settings", {AnyFault}, [&] { return abdm_->values(ctx); });
  return v && Enabled(*v);
}

bool ScanShare::Enabled(const std::map<std::string, std::string, std::less<>>& values) const {
  return setting(values, "abdm.scan_share") == "1" && abdm_->Relay(values);
}

int ScanShare::Answer(const Ctx& ctx) {
  auto v = abdm_->values(ctx);
  auto relay = abdm_->Relay(v);
  // Without a relay nothing can be sent, so the messages are left untouched. A switch that is off
  // does not end the pass: those patients still get a reply, with the refusal text.
  if (!relay) return 0;
  const bool on = setting(v, "abdm.scan_share") == "1";
  const std::string facility = setting(v, "abdm.hfr_id");
  int answered = 0;
  for (std::int64_t after = 0;;) {
    std::vector<WaitingShare> page;
    try {
      page = db_->All(ctx, q::abdm_shares_waiting, abdm::SharePath, after);
    } catch (const std::exception& e) {
      throw wrap(e, "reading the shared profiles");
    }
    if (page.empty()) return answered;
    // The cursor moves on whatever the outcomes were, so a message put back to "received" is not
    // tried over and over within one pass.
    after = page.back().id;
    for (const auto& w : page) answered += answer(ctx, *relay, on, facility, w);
  }
}

// One waiting message answered and its outcome recorded: 1 when ABDM took the answer.
int ScanShare::answer(const Ctx& ctx, const abdm::RelayClient& relay, bool on, const std::string& facility,
                      const WaitingShare& w) {
  auto outcome = [&](std::string_view status, std::string_view note) {
    alsoTry(log_, "recording how a shared profile was answered",
            [&] { db_->Exec(ctx, q::abdm_message_outcome, status, note, w.id); });
  };
  // A message that names no facility is taken as this clinic's, and the reply then carries the
  // clinic's own ID.
  std::string_view hip = trimSpace(w.hip);
  // Answering for another facility would give its patient this clinic's number.
  if (!hip.empty() && asciiUpper(hip) != asciiUpper(facility)) {
    outcome("failed", "this profile was shared with another facility");
    return 0;
  }
  abdm::Shared s;
  try {
    abdm::Message m;
    m.requestId = w.requestId;
    m.hip = w.hip;
    m.body.text = w.body;
    s = abdm::ParseShare(m);
  } catch (const std::exception& e) {  // clean-up: kept as the message's outcome, never answered
    outcome("failed", e.what());
    return 0;
  }
  // Filing comes before the reply because the reply carries the number. With the switch off
  // nothing is filed, the token stays 0 and the refusal goes out instead. A failure in keep leaves
  // through Answer and ends the pass, with no outcome recorded for this message.
  std::int64_t token = 0;
  std::string_view refusal;
  if (on)
    token = keep(ctx, s);
  else
    refusal = ShareSwitchedOff;
  abdm::Answer a;
  try {
    // The clinic's connection is not held while the relay is waited on.
    db_->Away(ctx, [&] { a = relay.Gateway(ctx, abdm::OnShare(hip.empty() ? facility : hip, s, token, refusal)); });
  } catch (const std::exception& e) {
    if (ctx.done()) throw;  // a stop: the message is answered by a later pass
    // Back to "received", not "failed", because the reply may still go through later; keep then
    // finds the same request id and gives the same number.
    outcome("received", fmt::format("not answered yet: {}", e.what()));
    return 0;
  }
  if (a.status >= 300)
    outcome("failed", fmt::format("ABDM refused the answer ({})", a.status));
  else if (!on)
    outcome("failed", "Scan and Share is switched off");
  else
    outcome("handled", fmt::format("token {}", token));
  return 1;
}

std::int64_t ScanShare::keep(const Ctx& ctx, const abdm::Shared& s) {
  // One clock reading serves both values, so they cannot fall on either side of midnight. The day
  // is local and the stamp UTC: at 1 AM in India the UTC date is still the day before.
  const Time now = clock_->now();
  const std::string day = localDay(now);
  try {
    db_->Exec(ctx, q::abdm_share_keep, s.requestId, day, s.number, s.address, s.name, s.gender, s.dob,
              std::int64_t(s.year), s.mobile, s.home, s.counter, utcStamp(now), day);
  } catch (const std::exception& e) {
    throw wrap(e, "keeping a shared profile");
  }
  try {
    // Read back by request id, not worked out here, so a repeated message gets the number first
    // given.
    return db_->Value<std::int64_t>(ctx, q::abdm_share_token, s.requestId);
  } catch (const std::exception& e) {
    throw wrap(e, "reading a shared profile's number");
  }
}

std::vector<SharedProfile> ScanShare::Today(const Ctx& ctx) const {
  std::vector<ShareRow> rows;
  try {
    rows = db_->All(ctx, q::abdm_shares_today, localDay(clock_->now()));
  } catch (const std::exception& e) {
    throw wrap(e, "reading today's shared profiles");
  }
  std::vector<SharedProfile> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    out.push_back(scanShared(std::move(r)));
    // Matched on the stored copy, since r has been moved from by now.
    out.back().match = match(ctx, out.back());
  }
  return out;
}

std::optional<ShareMatch> ScanShare::match(const Ctx& ctx, const SharedProfile& p) const {
  auto found = [](ShareMatchRow r, const char* by) {
    return ShareMatch{r.id, std::move(r.code), std::move(r.name), std::move(r.phone), by};
  };
  // The ABHA number or address is tried first, as it identifies one person where a phone may serve
  // a whole family.
  if (auto r = db_->Maybe(ctx, q::patient_by_abha, p.number, p.address)) return found(std::move(*r), "abha");
  if (p.mobile.empty()) return std::nullopt;
  // Among patients on the same mobile the first name decides: "Asha Rao" fits "ASHA R" but not
  // "Ravi Rao". The first fit in the statement's order is taken.
  const std::string first = firstWord(p.name);
  for (auto& r : db_->All(ctx, q::patients_by_phone, p.mobile))
    if (firstWord(r.name) == first) return found(std::move(r), "phone");
  return std::nullopt;
}

TakenShare ScanShare::Take(const Ctx& ctx, std::int64_t id) {
  // Settings that cannot be read count as off, so that also ends here with 409.
  if (!Enabled(ctx)) throw refuse(ErrDeskOff, 409);
  auto row = db_->Maybe(ctx, q::abdm_share_open, id, localDay(clock_->now()));
  if (!row) throw refuse(ErrShareGone, 400);
  TakenShare t;
  t.profile = scanShared(std::move(*row));
  t.profile.match = match(ctx, t.profile);
  abdm::Profile held;
  held.number = t.profile.number;
  held.address = t.profile.address;
  held.name = t.profile.name;
  held.gender = t.profile.gender;
  held.dob = t.profile.dob;
  held.year = int(t.profile.yearOfBirth.value_or(0));
  held.mobile = t.profile.mobile;
  t.abha = desk_->hold(ctx, held, "scan_share");
  // This needs the reference hold has just made; it ties the hold to the shared profile's id.
  desk_->fromShare(ctx, t.abha.ref, id);
  return t;
}

}  // namespace sv::service
