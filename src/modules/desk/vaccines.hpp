#pragma once
// A child's immunisation card against the national schedule. Only the doses given are stored,
// one row each; what is due is worked out from the date of birth and the fixed schedule every
// time the card is read, so a corrected date of birth shows at once and no list of future doses
// has to be kept in step. The vaccination reminders read the same card through card and nextDue.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrNoBirthDate{"a child's vaccinations need their date of birth"};
inline const ErrorKind ErrNotOnSchedule{"that vaccine is not on the schedule"};
inline const ErrorKind ErrDoseDay{"a dose is given on or after the day of birth, and not in the future"};
inline const ErrorKind ErrDoseWhere{"a dose given elsewhere needs where"};
inline const ErrorKind ErrDoseTwice{"that dose is already on the card"};

// An age as years, months and days after birth.
struct Age {
  int years = 0, months = 0, days = 0;
};

struct ScheduleDose {
  std::string_view code;  // unique across the schedule; what a dose row stores
  std::string_view name;
  bool optional = false;  // never holds its group back
};

struct ScheduleGroup {
  std::string_view label;
  Age from, until;
  std::span<const ScheduleDose> doses;
};

// The nine age groups in their fixed order: a group's index is how the reminders tell groups
// apart, so the order is part of what callers rely on.
std::span<const ScheduleGroup> immunisationSchedule();

struct GivenDose {
  std::string on;          // YYYY-MM-DD
  Omit<std::string> by;    // who gave it here
  bool elsewhere = false;
  Omit<std::string> place;
  Omit<std::string> batch;
};
BOOST_DESCRIBE_STRUCT(GivenDose, (), (on, by, elsewhere, place, batch))

struct CardDose {
  std::string code;
  std::string name;
  Optional<bool> optional;  // present only for an optional dose
  Optional<GivenDose> given;
};
BOOST_DESCRIBE_STRUCT(CardDose, (), (code, name, optional, given))

struct CardGroup {
  std::string label;
  std::string dueOn;  // YYYY-MM-DD: the first day of the group's window
  std::string until;  // YYYY-MM-DD: its last day
  std::vector<CardDose> doses;
  std::string status;  // "done", "upcoming", "due" or "overdue"
};
BOOST_DESCRIBE_STRUCT(CardGroup, (), (label, dueOn, until, doses, status))

struct VaccineCard {
  std::string dateOfBirth;
  std::vector<CardGroup> groups;
};
BOOST_DESCRIBE_STRUCT(VaccineCard, (), (dateOfBirth, groups))

// The request to record one dose.
struct RecordDose {
  std::string vaccine;
  std::string givenOn;  // YYYY-MM-DD
  bool elsewhere = false;
  std::string place;
  std::string batch;
};
BOOST_DESCRIBE_STRUCT(RecordDose, (), (vaccine, givenOn, elsewhere, place, batch))

using GivenDoses = std::map<std::string, GivenDose, std::less<>>;

// The card's groups on `today` for a child born on the local day of `birth`, one per schedule
// row in order. A group is done when every dose that is not optional is recorded; otherwise it is
// upcoming before its first day, overdue after its last, and due from the first day to the last.
std::vector<CardGroup> card(Time birth, const GivenDoses& given, Time today);

// The first group that is not done, with its index; nothing when every group is done.
std::optional<std::pair<std::size_t, CardGroup>> nextDue(Time birth, const GivenDoses& given, Time today);

class Vaccinations {
 public:
  explicit Vaccinations(store::DB& db);
  Vaccinations(store::DB& db, const Clock& clock);

  // The patient's card for today; ErrNotFound when there is no such patient.
  VaccineCard Card(const Ctx& ctx, std::int64_t patientId) const;
  // Records a dose given by (or, given elsewhere, entered by) the staff member.
  void Record(const Ctx& ctx, std::int64_t patientId, std::int64_t staffId, const RecordDose& dose) const;
  // The local midnight of the patient's date of birth.
  Time birthDate(const Ctx& ctx, std::int64_t patientId) const;
  // The patient's recorded doses by vaccine code.
  GivenDoses given(const Ctx& ctx, std::int64_t patientId) const;

 private:
  store::DB* db_;
  const Clock* clock_;
};

}  // namespace sv::service
