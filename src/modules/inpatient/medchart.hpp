#pragma once
// The medicine chart of a stay. Doctors order a stay's medicines; nurses mark each dose given,
// held or refused. Nothing is edited: an order is stopped, a change is a new order replacing the
// old one from its start, and a mark stays as made. The chart records the giving only; stock
// moves when the pharmacy issues to the stay.
//
// A scheduled order is given at clock times of each day, written in the order; a when-needed
// ("prn") order says when, and at most how many a day; a once-only order is one dose. The chart
// is read a day at a time: a scheduled order's slots of that day with their states, the other
// kinds their marks of that day.
//
// No state is kept between calls. One mark to a slot is kept by the unique key on the order and
// its due time; the once-only and most-a-day counts are made with the order's row held, so two
// marks at once are counted one after the other. Events go out after the commit.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
struct Staff;
namespace realtime {
class Hub;
}
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrChartClosed{"the stay is over: its chart is kept as it was"};
inline const ErrorKind ErrMedStopped{"this medicine is stopped: it cannot be given"};
inline const ErrorKind ErrDoseMarked{"that dose is already marked"};
inline const ErrorKind ErrPrnMaxGiven{"the most a day for this medicine is already given — ask the doctor"};
inline const ErrorKind ErrOnceMarked{"this one-time medicine is already marked"};
inline const ErrorKind ErrMedNamed{"say the medicine and its dose"};
inline const ErrorKind ErrMedRoute{"choose how it is given: oral, IV, IM, SC and the rest"};
inline const ErrorKind ErrMedTimes{"a medicine given at set times needs its times, like 06:00 and 18:00"};
inline const ErrorKind ErrPrnWhen{"a when-needed medicine says when it is given"};
inline const ErrorKind ErrMedDays{"for how many days: 1 to 90, or until stopped"};
inline const ErrorKind ErrMedStart{"it starts during the stay, and not more than a week ahead"};
inline const ErrorKind ErrDoseNotDue{"that dose is not one of today's, or is not due yet"};
inline const ErrorKind ErrDoseStatus{"a dose is given, held or refused"};
inline const ErrorKind ErrDoseWhy{"say why the dose was held or refused"};
inline const ErrorKind ErrDoseAt{"the time it was given is not later than now"};

// A route code and the word a chart line prints for it ("other" prints none).
struct MedRoute {
  std::string_view code;
  std::string_view word;
};
extern const MedRoute medRoutes[12];

// One mark.
struct MedDose {
  std::int64_t id = 0;
  std::string status;
  std::string at;
  Omit<std::string> note;
  std::string by;
};
BOOST_DESCRIBE_STRUCT(MedDose, (), (id, status, at, note, by))

// One scheduled dose of the day shown.
struct DoseSlot {
  std::string time;  // HH:MM, local
  std::string due;
  std::string state;  // "upcoming", "due", "late", "missed", or the mark's status
  Optional<MedDose> dose;
};
BOOST_DESCRIBE_STRUCT(DoseSlot, (), (time, due, state, dose))

struct MedOrder {
  std::int64_t id = 0;
  Optional<std::int64_t> medicineId;
  std::string drug;
  std::string dose;
  std::string route;
  std::string kind;
  std::vector<std::string> times;
  Omit<std::string> prnWhen;
  Optional<std::int64_t> prnMax;
  Omit<std::string> rate;
  Omit<std::string> instructions;
  std::string startsAt;
  std::int64_t days = 0;
  Omit<std::string> endsAt;
  std::string orderedBy;
  std::string orderedAt;
  Optional<std::int64_t> replacesId;
  Omit<std::string> stoppedAt;
  Omit<std::string> stoppedBy;
  Omit<std::string> stopReason;
  std::int64_t dayOf = 0;
  // Null for an order under `earlier`.
  std::optional<std::vector<DoseSlot>> slots;
  std::optional<std::vector<MedDose>> given;
  std::int64_t givenTotal = 0;

  // Not in the JSON: the start, the end (start plus the days, none without a day count) and the
  // stop (none while it runs).
  Time start{};
  std::optional<Time> end;
  std::optional<Time> stop;

  // Whether the order runs at t: from its start, before its stop and its end.
  bool covers(Time t) const;
  // The times of the order's slots on the day that begins at the local midnight given.
  std::vector<Time> slotsOn(Time day) const;
};
BOOST_DESCRIBE_STRUCT(MedOrder, (),
                      (id, medicineId, drug, dose, route, kind, times, prnWhen, prnMax, rate, instructions, startsAt,
                       days, endsAt, orderedBy, orderedAt, replacesId, stoppedAt, stoppedBy, stopReason, dayOf, slots,
                       given, givenTotal))

// The chart of one day.
struct MedChart {
  std::string day;  // YYYY-MM-DD
  bool today = false;
  bool open = false;
  std::vector<MedOrder> orders;
  std::vector<MedOrder> earlier;  // stopped or run out before the day began
};
BOOST_DESCRIBE_STRUCT(MedChart, (), (day, today, open, orders, earlier))

// A dose due or late across the ward.
struct DueDose {
  std::int64_t admissionId = 0;
  std::string bed;
  std::string patient;
  std::int64_t orderId = 0;
  std::string drug;
  std::string dose;
  std::string route;
  std::string due;
  bool late = false;
  Optional<std::int64_t> lateMinutes;
};
BOOST_DESCRIBE_STRUCT(DueDose, (), (admissionId, bed, patient, orderId, drug, dose, route, due, late, lateMinutes))

// An order asked for.
struct NewMedOrder {
  std::int64_t medicineId = 0;
  std::string drug;
  std::string dose;
  std::string route;
  std::string kind;
  std::vector<std::string> times;
  std::string prnWhen;
  std::int64_t prnMax = 0;
  std::string rate;
  std::string instructions;
  std::string startsAt;  // local "YYYY-MM-DD HH:MM" (or a T for the blank); empty is now
  std::int64_t days = 0;
  std::int64_t replaces = 0;
};
BOOST_DESCRIBE_STRUCT(NewMedOrder, (),
                      (medicineId, drug, dose, route, kind, times, prnWhen, prnMax, rate, instructions, startsAt,
                       days, replaces))

// A mark asked for.
struct GiveDose {
  std::string due;  // a slot's due, scheduled orders only
  std::string status;
  std::string at;  // local "YYYY-MM-DD HH:MM"; empty is now
  std::string note;
};
BOOST_DESCRIBE_STRUCT(GiveDose, (), (due, status, at, note))

// A catalogue medicine offered when ordering.
struct ShelfMedicine {
  std::int64_t id = 0;
  std::string name;
  Omit<std::string> generic;
};
BOOST_DESCRIBE_STRUCT(ShelfMedicine, (), (id, name, generic))

// A mark as the chart works with it.
struct MarkedDose {
  MedDose dose;
  std::int64_t orderId = 0;
  std::string dueAt;  // stored form, empty for a mark without a slot
  Time at{};
};

// An order checked and ready to write.
struct PreparedOrder {
  NewMedOrder in;
  std::vector<std::string> times;
  Time start{};
  std::optional<MedOrder> replaced;
};

// A time typed on a clinical form, "YYYY-MM-DD HH:MM" in local time (a T may stand for the
// blank); a blank text is now, and nothing when it does not read.
std::optional<Time> typedTime(std::string_view text, Time now);

// "Inj. Ceftriaxone 1 g IV": the drug, the dose and the route's word.
std::string medLine(std::string_view drug, std::string_view dose, std::string_view route);

// The discharge summary's account of the medicines given, an order to a line; empty when none was.
std::string TreatmentGiven(const Ctx& ctx, store::DB& db, std::int64_t stayId);

class MedCharts {
 public:
  // Nothing is published without a hub.
  MedCharts(store::DB& db, realtime::Hub* hub, const Clock& clock = systemClock);

  // The chart of the day "YYYY-MM-DD"; today for an empty or unreadable day.
  MedChart Get(const Ctx& ctx, std::int64_t stayId, std::string_view day) const;
  // The new order's id.
  std::int64_t Order(const Ctx& ctx, std::int64_t stayId, const NewMedOrder& in, const Staff& by) const;
  // Accepted on an ended stay too.
  void Stop(const Ctx& ctx, std::int64_t stayId, std::int64_t orderId, std::string_view reason,
            const Staff& by) const;
  void Give(const Ctx& ctx, std::int64_t stayId, std::int64_t orderId, const GiveDose& in, const Staff& by) const;
  // Today's due and late doses of every open stay, earliest first. A stay whose chart cannot be
  // read fails the list; given `passOver`, it is logged there instead, its id put in `failed`,
  // and the other stays are listed.
  std::vector<DueDose> DueAcrossWard(const Ctx& ctx, const Logger* passOver = nullptr,
                                     std::set<std::int64_t>* failed = nullptr) const;
  std::vector<ShelfMedicine> MedicineNames(const Ctx& ctx) const;

  // The first failed check of an order, or the order ready to write; writes nothing.
  PreparedOrder prepare(const Ctx& ctx, std::int64_t stayId, const NewMedOrder& in) const;
  struct StayState {
    Time admittedAt{};
    bool open = false;
  };
  // ErrNotFound for an unknown stay.
  StayState stayOpen(const Ctx& ctx, std::int64_t stayId) const;
  // The stay's orders by id, or its one order `orderId` (none: an empty list).
  std::vector<MedOrder> orders(const Ctx& ctx, std::int64_t stayId, std::int64_t orderId = 0) const;
  // Every mark of the stay's orders, by time given.
  std::vector<MarkedDose> doses(const Ctx& ctx, std::int64_t stayId) const;
  // Tells the ward's screens that the stay's medicines changed (without a hub, no one).
  void publish(const Ctx& ctx, std::int64_t stayId) const;

 private:
  MedOrder order(const Ctx& ctx, std::int64_t stayId, std::int64_t orderId) const;

  store::DB* db_;
  realtime::Hub* hub_;
  const Clock* clock_;
};

}  // namespace sv::service
