#pragma once
// Wards: the building of the nursing home. Its wards in the order the floor walks them, each
// ward's beds as they are painted on the wall, what a day in a ward costs, and the clinic-wide
// ward and stay settings. A ward is closed, never deleted, so an old stay still says where the
// patient lay; a bed that has ever had a patient is never deleted either.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}  // namespace store
}  // namespace sv

namespace sv::service {

class StayMoney;

inline const ErrorKind ErrWardShape{"a ward needs a name of its own, a kind, and beds with labels"};
inline const ErrorKind ErrBedLabel{"each bed needs a label, used once across the nursing home"};
inline const ErrorKind ErrWardCharge{"a ward's day charges must be rate card items in the Bed category"};
inline const ErrorKind ErrBedKept{"a bed that has had a patient is kept"};
inline const ErrorKind ErrWardOccupied{
    "patients are still in beds of this ward — move them or discharge them before closing it"};
inline const ErrorKind ErrInCharge{"the nurse in charge must be someone on the staff list"};
inline const ErrorKind ErrWardSettings{
    "a bed-day is counted each midnight or each 24 hours, and day care is under 1 to 23 hours"};

struct Bed {
  std::int64_t id = 0;
  std::string label;
  std::string outReason;
  std::string outUntil;   // YYYY-MM-DD, or empty for "for now"
  bool outOfUse = false;  // worked out when read; ignored when sent
};
BOOST_DESCRIBE_STRUCT(Bed, (), (id, label, outReason, outUntil, outOfUse))

struct Ward {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string bedsFor;
  std::int64_t bedItemId = 0;      // 0 = none
  std::int64_t nursingItemId = 0;  // 0 = none
  Paise bedRatePaise;              // the items' rate-card prices now
  Paise nursingRatePaise;
  std::vector<Bed> beds;
  bool intensiveCare = false;
  Paise depositPaise;
  std::int64_t inChargeId = 0;  // 0 = none
  Omit<std::string> inCharge;   // the in-charge's name
};
BOOST_DESCRIBE_STRUCT(Ward, (),
                      (id, name, kind, bedsFor, bedItemId, nursingItemId, bedRatePaise, nursingRatePaise, beds,
                       intensiveCare, depositPaise, inChargeId, inCharge))

// The body of a save: id 0 is a new ward, a bed with id 0 a new bed.
struct WardInput {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string bedsFor;
  std::int64_t bedItemId = 0;
  std::int64_t nursingItemId = 0;
  std::vector<Bed> beds;
  bool intensiveCare = false;
  Paise depositPaise;
  std::int64_t inChargeId = 0;
  bool confirm = false;
};
BOOST_DESCRIBE_STRUCT(WardInput, (),
                      (id, name, kind, bedsFor, bedItemId, nursingItemId, beds, intensiveCare, depositPaise,
                       inChargeId, confirm))

struct ChargeItem {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  Paise ratePaise;
};
BOOST_DESCRIBE_STRUCT(ChargeItem, (), (id, code, name, ratePaise))

// How a bed-day is counted, how short a stay is charged as day care, and the beds the nursing
// home is registered for (0 = not set). A panel sent without a member has it empty or 0, never
// the default: the defaults are what reading gives where nothing is stored.
struct WardSettings {
  std::string bedDay;  // "midnight" or "24h"
  std::int64_t dayCareHours = 0;
  std::int64_t registeredBeds = 0;
};
BOOST_DESCRIBE_STRUCT(WardSettings, (), (bedDay, dayCareHours, registeredBeds))

// When more deposit is asked, a casualty bill at admission, the visit and day-care charges, and
// when GST on a deposit is owed.
struct StaySettings {
  std::int64_t depositDuePercent = 0;
  std::string casualty;  // "carry" or "separate"
  std::int64_t visitItemId = 0;
  std::int64_t dayCareItemId = 0;
  std::string depositGst;  // "none" or "at_receipt"
};
BOOST_DESCRIBE_STRUCT(StaySettings, (), (depositDuePercent, casualty, visitItemId, dayCareItemId, depositGst))

// The wards screen.
struct Building {
  std::vector<Ward> wards;  // the open wards
  WardSettings settings;
  StaySettings stay;
  std::int64_t beds = 0;  // beds in open wards, out of use or not
  std::vector<ChargeItem> items;       // active rate-card items of the Bed category
  std::vector<ChargeItem> visitItems;  // active consultation items
  std::string nextDepositReceipt;
};
BOOST_DESCRIBE_STRUCT(Building, (), (wards, settings, stay, beds, items, visitItems, nextDepositReceipt))

// Whether a bed with this reason and date is out of use on the local day `today` (YYYY-MM-DD).
bool outOfUse(std::string_view reason, std::string_view until, std::string_view today);

class Wards {
 public:
  // The stay money's deposits give the next deposit receipt's number.
  Wards(store::DB& db, const StayMoney& money, const Clock& clock = systemClock);
  // Stay billing's money, once it is assembled, in place of the stand-in.
  Wards& WithMoney(const StayMoney& money) {
    money_ = &money;
    return *this;
  }

  service::Building Building(const Ctx& ctx) const;
  // The open wards with their beds, in the floor's order.
  std::vector<Ward> List(const Ctx& ctx) const;
  // Saves a ward and its beds in one transaction; Warnings when the building would pass the
  // registered beds and the save is not confirmed.
  Ward Save(const Ctx& ctx, const WardInput& in) const;
  // Positions 1, 2, ... in the order given; ids of no ward change nothing.
  void Reorder(const Ctx& ctx, const std::vector<std::int64_t>& ids) const;
  // Closes an open ward with no patient in its beds; ErrNotFound when no open ward has the id.
  void Close(const Ctx& ctx, std::int64_t id) const;
  bool HasWards(const Ctx& ctx) const;

  // The stored settings over the defaults; a failed read throws, and callers fail with it.
  WardSettings Settings(const Ctx& ctx) const;
  // Checks the panel, writes it whole in one transaction and gives back what was sent.
  WardSettings SaveSettings(const Ctx& ctx, const WardSettings& in) const;
  service::StaySettings StaySettings(const Ctx& ctx) const;
  service::StaySettings SaveStaySettings(const Ctx& ctx, const service::StaySettings& in) const;

  // Internal steps of Save: the beds of the ward written inside its transaction, and the
  // registered-beds warning (empty when there is none).
  void saveBeds(const Ctx& ctx, store::On tx, std::int64_t wardId, const std::vector<Bed>& beds) const;
  std::vector<std::string> overRegistered(const Ctx& ctx, const WardInput& in) const;

 private:
  store::DB* db_;
  const StayMoney* money_;
  const Clock* clock_;
};

}  // namespace sv::service
