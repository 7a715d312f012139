/*
 * Runs the desk's ABHA steps against the relay and holds each verified profile between them. A
 * code check or a scanned card ends in hold, which files the profile and its token under a fresh
 * reference; Card and Link later get them back through take. The relay client is built anew from
 * the current settings for each call that needs one, so a changed switch or key counts at once.
 * Held entries live in held_, shared by all requests, under mu_.
 */
#include "modules/abdm/abha_desk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/ctx.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "modules/abdm/abdm.hpp"
#include "modules/abdm/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

constexpr auto HoldFor = std::chrono::minutes(15);
// Far more than one desk verifies in 15 minutes; past it a clinic's oldest hold makes way, so that
// no stream of requests can make the store grow without end.
constexpr std::size_t MostHeld = 1000;

std::int64_t boundClinic(const Ctx& ctx) { return ctx.clinicId().value_or(0); }

}  // namespace

struct ABHADesk::Client {
  // The relay as the desk's ABHA calls reach it: with the clinic's connection given back while the
  // relay is waited on, and a relay that cannot be reached or refuses worded as the answer's text.
  class Caller final : public abdm::Caller {
   public:
    Caller(store::DB& db, abdm::RelayClient relay) : db_(&db), relay_(std::move(relay)) {}

    // Away wraps only the relay call, and the answer is carried out through the captured variable.
    abdm::Answer Gateway(const Ctx& ctx, const abdm::Call& call) const override {
      abdm::Answer a;
      try {
        db_->Away(ctx, [&] { a = relay_.Gateway(ctx, call); });
      } catch (const std::exception& e) {
        // These kinds pass unchanged because they already have a meaning further up: respondABHA
        // words an unknown relay key itself, and a stopped or timed-out request must not turn into
        // a 400.
        if (isRefusal(e) || is(e, abdm::ErrRelayKey) || is(e, ErrCanceled) || is(e, ErrDeadlineExceeded) ||
            is(e, ErrUnavailable))
          throw;
        // A copy of the error is made a refusal, which keeps its kind, so that respondABHA can
        // still match it.
        if (auto* err = dynamic_cast<const Error*>(&e)) throw Error(*err).asRefusal(400);
        throw refuse(e.what(), 400);
      }
      return a;
    }

   private:
    store::DB* db_;
    abdm::RelayClient relay_;
  };

  Client(store::DB& db, abdm::RelayClient relay, std::string hip)
      : caller(db, std::move(relay)), abha(caller, std::move(hip)) {}
  // Declared before abha, which is constructed from it: members are initialised in the order of
  // their declaration.
  Caller caller;
  abdm::ABHA abha;
};

ABHADesk::ABHADesk(store::DB& db, const ABDM& abdm, const Clock& clock) : db_(&db), abdm_(&abdm), clock_(&clock) {}

// Enabled has made sure that Relay gives a client for this same map, so the optional can be opened
// without a test and the facility ID is not empty.
std::unique_ptr<ABHADesk::Client> ABHADesk::client(const Ctx& ctx) const {
  auto v = abdm_->values(ctx);
  if (!Enabled(v)) throw refuse(ErrDeskOff, 409);
  return std::make_unique<Client>(*db_, std::move(*abdm_->Relay(v)), v["abdm.hfr_id"]);
}

bool ABHADesk::Enabled(const std::map<std::string, std::string, std::less<>>& values) const {
  auto on = values.find("abdm.abha");
  return on != values.end() && on->second == "1" && abdm_->Relay(values);
}

std::string ABHADesk::AadhaarOTP(const Ctx& ctx, std::string_view aadhaar) const {
  return client(ctx)->abha.AadhaarOTP(ctx, aadhaar);
}

ABHAProfile ABHADesk::Enrol(const Ctx& ctx, std::string_view txn, std::string_view otp, std::string_view mobile) {
  return hold(ctx, client(ctx)->abha.Enrol(ctx, txn, otp, mobile), "aadhaar_otp");
}

std::string ABHADesk::LoginOTP(const Ctx& ctx, std::string_view identifier) const {
  return client(ctx)->abha.LoginOTP(ctx, identifier);
}

ABHAProfile ABHADesk::Login(const Ctx& ctx, std::string_view txn, std::string_view otp) {
  return hold(ctx, client(ctx)->abha.Login(ctx, txn, otp), "mobile_otp");
}

ABHAProfile ABHADesk::FromCard(const Ctx& ctx, std::string_view qr) {
  client(ctx);  // only to refuse while the desk is off
  return hold(ctx, abdm::CardQR(qr), "qr");
}

abdm::CardImage ABHADesk::Card(const Ctx& ctx, std::string_view ref) const {
  // The reference is checked first, so one that has run out or has no token is refused before the
  // settings are read.
  HeldABHA h = take(ctx, ref);
  if (h.token.empty()) throw refuse(ErrCardFromQR, 400);
  return client(ctx)->abha.Card(ctx, h.token);
}

// Files a copy of the profile with its token; the caller gets the profile alone, where "card" only
// tells that a token exists. A year of 0 means unknown and is left unset.
ABHAProfile ABHADesk::hold(const Ctx& ctx, const abdm::Profile& p, std::string_view verified) {
  ABHAProfile out;
  out.ref = hex(randomBytes(12));
  out.number = p.number;
  out.address = p.address;
  out.name = p.name;
  out.gender = p.gender;
  if (p.year != 0) out.yearOfBirth = p.year;
  out.mobile = p.mobile;
  out.verified = std::string(verified);
  out.card = !p.token.empty();
  Time now = clock_->now();
  std::lock_guard lock(mu_);
  // Expired entries of every clinic go here, on the next hold; take only refuses them.
  std::erase_if(held_, [&](const auto& e) { return now - e.second.at > HoldFor; });
  const std::int64_t clinic = boundClinic(ctx);
  // The map is ordered by clinic, then reference, and the empty reference sorts first, so from and
  // to enclose exactly this clinic's entries. With 1000 held, the oldest is erased before the new
  // one goes in, and other clinics lose nothing.
  auto from = held_.lower_bound(std::pair<std::int64_t, std::string>(clinic, "")), to = from;
  std::size_t n = 0;
  for (; to != held_.end() && to->first.first == clinic; ++to) ++n;
  if (n >= MostHeld)
    held_.erase(std::min_element(from, to, [](const auto& x, const auto& y) { return x.second.at < y.second.at; }));
  held_[{clinic, out.ref}] = HeldABHA{out, p.token, now, 0};
  return out;
}

HeldABHA ABHADesk::take(const Ctx& ctx, std::string_view ref) const {
  Time now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = held_.find(std::pair<std::int64_t, std::string>(boundClinic(ctx), ref));
  // At exactly 15 minutes the entry is still good. A copy is returned and the entry stays, so one
  // reference can serve both the card and the link.
  if (it == held_.end() || now - it->second.at > HoldFor) throw refuse(ErrHoldRunOut, 400);
  return it->second;
}

// Looks for another holder and writes the link in one transaction, so that the refusal can name
// the other patient's code. A unique violation from a simultaneous link is turned into the same
// 409.
HeldABHA ABHADesk::Link(const Ctx& ctx, std::int64_t patientId, std::string_view ref) const {
  HeldABHA h = take(ctx, ref);
  const std::string& number = h.profile.number;
  std::string address(trimSpace(h.profile.address));
  if (number.empty() && address.empty()) throw refuse("that ABHA has neither a number nor an address", 400);
  // The patient who holds this ABHA already, if another one does.
  auto holder = [&](store::On on) {
    // The number is looked up first and the address only when that finds nobody. An empty value is
    // not searched for.
    auto code =
        number.empty() ? std::nullopt : on.Maybe<std::string>(ctx, q::patient_abha_number_holder, number, patientId);
    if (!code && !address.empty())
      code = on.Maybe<std::string>(ctx, q::patient_abha_address_holder, address, patientId);
    return code;
  };
  auto linked = [](const std::string& code) {
    return Error(ErrABHALinked, fmt::format("{} ({})", ErrABHALinked.text, code)).asRefusal(409);
  };
  try {
    db_->InTx(ctx, [&](store::Tx& t) {
      store::On tx(*db_, t);
      if (auto code = holder(tx)) throw linked(*code);
      auto changed = tx.Exec(ctx, q::patient_abha_link, number, address, h.profile.verified, utcStamp(clock_->now()), patientId)
                         .rowsAffected;
      if (changed == 0) throw Error(ErrNotFound);
    });
  } catch (const std::exception& e) {
    if (isRefusal(e) || is(e, ErrNotFound)) throw;
    // Another desk linked the same ABHA a moment before: the database's one-ABHA rule caught it.
    if (store::IsUniqueViolation(e))
      if (auto code = holder(*db_)) throw linked(*code);
    throw wrap(e, "linking the ABHA");
  }
  // Comes after the link's transaction, so a refused link leaves the shared profile on the list. A
  // share of 0 means the hold did not come from one.
  if (h.share != 0) {
    try {
      db_->Exec(ctx, q::abdm_share_registered, patientId, utcStamp(clock_->now()), h.share);
    } catch (const std::exception& e) {
      throw wrap(e, "taking the profile off the list");
    }
  }
  return h;
}

// Called after hold with the reference it gave; a reference no longer held is passed over
// silently.
void ABHADesk::fromShare(const Ctx& ctx, std::string_view ref, std::int64_t shareId) {
  std::lock_guard lock(mu_);
  auto it = held_.find(std::pair<std::int64_t, std::string>(boundClinic(ctx), ref));
  if (it != held_.end()) it->second.share = shareId;
}

}  // namespace sv::service
