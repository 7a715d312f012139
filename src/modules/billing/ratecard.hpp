#pragma once
// The rate card's upkeep: the owner's list of prices, saving an item, retiring and restoring it,
// and the history of its price changes. It keeps no state, so it is a set of functions on the
// database handle rather than a service object.
//
// Items are never deleted, so an old bill keeps pointing at what it charged. A price change and
// its history row are written in one transaction: a change whose history cannot be written is
// not made.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "domain/records.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrItemName{"An item needs a name."};
inline const ErrorKind ErrItemCategory{"That is not a category the clinic bills under."};
inline const ErrorKind ErrItemRouting{"That is not a queue an item can be sent to."};
inline const ErrorKind ErrItemResultType{"That is not a way of recording a result."};
inline const ErrorKind ErrItemPrice{"A price cannot be negative."};
inline const ErrorKind ErrItemGST{"A GST rate cannot be negative."};
inline const ErrorKind ErrItemTube{"That is not a tube the lab draws into."};
inline const ErrorKind ErrItemModality{"An item is an X-ray, an ultrasound, or neither."};
inline const ErrorKind ErrItemImagingOutside{"An X-ray or scan the clinic does itself is not an outside test."};
inline const ErrorKind ErrItemCode{"A new item needs a code."};
inline const ErrorKind ErrItemGone{"That item no longer exists."};  // 404
inline const ErrorKind ErrItemPanic{"a panic limit needs a number, and the low one below the high one"};

// The save form. There is no member for the open-price flag: no one sets it from here. Panic
// limits are kept for lab items only.
struct RateItemInput {
  std::int64_t id = 0;  // above 0: the item to change; else a new item
  std::string code;
  std::string name;
  std::string category;
  std::string routesTo;
  std::string resultType;
  std::string unit;
  std::optional<double> refLow;
  std::optional<double> refHigh;
  std::optional<double> panicLow;
  std::optional<double> panicHigh;
  std::string perUnitLabel;
  std::string hsn;
  std::int64_t ratePaise = 0;
  std::int64_t gstRateBp = 0;
  std::string modality;
  std::string reportedBy;
  std::string tube;
};
BOOST_DESCRIBE_STRUCT(RateItemInput, (),
                      (id, code, name, category, routesTo, resultType, unit, refLow, refHigh, panicLow, panicHigh,
                       perUnitLabel, hsn, ratePaise, gstRateBp, modality, reportedBy, tube))

// One price change: the price it replaced, when, and by whom ("the system" when no one is
// recorded).
struct RateChange {
  Paise ratePaise;
  Time when{};
  std::string by;
};
BOOST_DESCRIBE_STRUCT(RateChange, (), (ratePaise, when, by))

struct RateHistory {
  std::string name;
  Paise currentPaise;
  std::vector<RateChange> changes;  // newest first, at most 100
};
BOOST_DESCRIBE_STRUCT(RateHistory, (), (name, currentPaise, changes))

// The card by category, then name: every item when `retired` is set, else the active ones.
std::vector<RateItem> RateCard(const Ctx& ctx, store::DB& db, bool retired);

// Creates or changes an item as the staff member. Refusals carry their sentence and status:
// 400 for a rule of the form, 404 ErrItemGone for an update of no item, 409 for a code in use.
void SaveRateItem(const Ctx& ctx, store::DB& db, const RateItemInput& in, std::int64_t staffId);

// Retires the item (an unknown id, or another clinic's, is ErrNotFound); retiring again moves the
// retirement time.
void RetireRateItem(const Ctx& ctx, store::DB& db, std::int64_t id);

// Makes a retired item active again; ErrNotFound when no retired item has that id.
void RestoreRateItem(const Ctx& ctx, store::DB& db, std::int64_t id);

// The item's name, price and its newest 100 price changes; ErrItemGone for no such item.
RateHistory RateItemHistory(const Ctx& ctx, store::DB& db, std::int64_t id);

}  // namespace sv::service
