#pragma once
// What the wards publish, and recording stand-ins for what they reach of later subsystems: the
// stay's money (deposits, company accounts) and the inpatient records
// (summaries, consents, scores).

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.hpp"
#include "modules/wards/inpatient.hpp"
#include "modules/wards/stay_money.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"

namespace sv::service::test {

// The kinds of the events published, in order.
class Heard final : public realtime::Outlet {
 public:
  // Keeps only the event's kind; the message is ignored.
  void Published(const realtime::Event& e, const realtime::Message&) noexcept override {
    std::lock_guard lock(mu);
    kinds.push_back(e.kind);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return kinds;
  }
  std::mutex mu;
  std::vector<std::string> kinds;
};

class FakeStayMoney final : public StayMoney {
 public:
  // A stay is looked up by its id and a bare request by its negated id, so held for stay 0 and
  // request 7 reads holding[-7]. The two can then share one map without clashing. The hook runs
  // before the lookup, so what it changes in the map is seen by this same reading.
  Paise held(const Ctx&, store::On on, std::int64_t stayId, std::int64_t requestId) const override {
    if (onHeld) onHeld(on);
    auto it = holding.find(stayId != 0 ? stayId : -requestId);
    return it == holding.end() ? Paise() : it->second;
  }
  // Only records the pair; holding stays as the test set it, so a later held does not see the
  // move.
  void moveDeposits(const Ctx&, store::On, std::int64_t requestId, std::int64_t stayId) const override {
    std::lock_guard lock(mu);
    moved.emplace_back(requestId, stayId);
  }
  std::int64_t depositsNumbered(const Ctx&, std::string_view prefix) const override {
    std::lock_guard lock(mu);
    prefixes.emplace_back(prefix);
    return numbered;
  }
  // A stay the test did not list owes a default Paise.
  Paise stayOwed(const Ctx&, store::On, std::int64_t stayId) const override {
    auto it = owed.find(stayId);
    return it == owed.end() ? Paise() : it->second;
  }
  std::vector<StayPayer> payers(const Ctx&, bool) const override { return companies; }

  std::map<std::int64_t, Paise> holding;  // by stay, or by request id made negative
  std::function<void(store::On)> onHeld;  // run before each reading of what is held
  std::map<std::int64_t, Paise> owed;
  std::int64_t numbered = 0;
  std::vector<StayPayer> companies;
  mutable std::vector<std::pair<std::int64_t, std::int64_t>> moved;  // (request, stay)
  mutable std::vector<std::string> prefixes;
  mutable std::mutex mu;
};

class FakeInpatientRecords final : public InpatientRecords {
 public:
  std::string summaryState(const Ctx&, std::int64_t stayId) const override {
    auto it = summaries.find(stayId);
    return it == summaries.end() ? "" : it->second;
  }
  // Every stay has a general consent still owed, whose id is the stay's own id.
  std::optional<Consent> generalConsent(const Ctx&, std::int64_t stayId, const Staff&) const override {
    return Consent{.id = stayId, .kind = "general", .title = "General consent", .status = "owed"};
  }
  void ensureAgainstAdvice(const Ctx&, std::int64_t stayId, const Staff&) const override {
    // Throws before recording, so againstAdvice lists only the calls that succeeded.
    if (failing) throw Error("keeping the consent failed");
    std::lock_guard lock(mu);
    againstAdvice.push_back(stayId);
  }
  // Reads owing alone; the consent generalConsent reports as owed is not counted here.
  std::int64_t consentsOwed(const Ctx&, std::int64_t stayId) const override {
    auto it = owing.find(stayId);
    return it == owing.end() ? 0 : it->second;
  }
  std::map<std::int64_t, News2> latestScores(const Ctx&) const override { return scores; }

  std::map<std::int64_t, std::string> summaries;
  std::map<std::int64_t, std::int64_t> owing;
  std::map<std::int64_t, News2> scores;
  bool failing = false;
  mutable std::vector<std::int64_t> againstAdvice;
  mutable std::mutex mu;
};

}  // namespace sv::service::test
