/*
 * Works out a child's immunisation card from fixed tables of age groups and the doses recorded in
 * the database. Vaccinations reads the birth date and the doses and hands them to card, which
 * keeps nothing and reads no clock of its own, so the same inputs give the same card. Record
 * checks a new dose against the same tables before storing it. The dose code is the link between
 * the tables and the stored rows.
 */
#include "modules/desk/vaccines.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "modules/desk/queries.hpp"
#include "modules/desk/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {


// Changing a code here cuts off the rows already stored under it: their doses would no longer be
// found and the group would fall back to not done. Names are only shown.
constexpr ScheduleDose atBirth[] = {{"BCG", "BCG"}, {"OPV-0", "OPV-0"}, {"HEPB-0", "Hep B birth dose"}};
constexpr ScheduleDose sixWeeks[] = {
    {"OPV-1", "OPV-1"}, {"PENTA-1", "Pentavalent-1"}, {"RVV-1", "Rotavirus-1"}, {"FIPV-1", "fIPV-1"}, {"PCV-1", "PCV-1"}};
constexpr ScheduleDose tenWeeks[] = {{"OPV-2", "OPV-2"}, {"PENTA-2", "Pentavalent-2"}, {"RVV-2", "Rotavirus-2"}};
constexpr ScheduleDose fourteenWeeks[] = {
    {"OPV-3", "OPV-3"}, {"PENTA-3", "Pentavalent-3"}, {"FIPV-2", "fIPV-2"}, {"RVV-3", "Rotavirus-3"}, {"PCV-B", "PCV-2"}};
constexpr ScheduleDose nineMonths[] = {
    {"MR-1", "MR-1"}, {"FIPV-3", "fIPV-3"}, {"PCV-BOOST", "PCV booster"}, {"JE-1", "JE-1", true}};
// The trailing true marks a dose as optional.
constexpr ScheduleDose sixteenMonths[] = {
    {"MR-2", "MR-2"}, {"DPT-B1", "DPT booster-1"}, {"OPV-B", "OPV booster"}, {"JE-2", "JE-2", true}};
constexpr ScheduleDose fiveYears[] = {{"DPT-B2", "DPT booster-2"}};
// Both Td doses carry the same name, and their codes alone tell them apart.
constexpr ScheduleDose tenYears[] = {{"TD-10", "Td"}};
constexpr ScheduleDose sixteenYears[] = {{"TD-16", "Td"}};

// Each row gives the first and the last age of its window, both included, as years, months and
// days. Born on 1 January 2024, the 6 weeks group runs from 12 February (42 days) to 10 March (69
// days), and the next starts the day after. The doses are spans over the arrays above, which
// therefore have to live as long as this table.
const ScheduleGroup schedule[] = {
    {"At birth", {0, 0, 0}, {0, 0, 14}, atBirth},
    {"6 weeks", {0, 0, 42}, {0, 0, 69}, sixWeeks},
    {"10 weeks", {0, 0, 70}, {0, 0, 97}, tenWeeks},
    {"14 weeks", {0, 0, 98}, {0, 6, 0}, fourteenWeeks},
    {"9\u201312 months", {0, 9, 0}, {1, 0, 0}, nineMonths},
    {"16\u201324 months", {0, 16, 0}, {2, 0, 0}, sixteenMonths},
    {"5\u20136 years", {5, 0, 0}, {6, 0, 0}, fiveYears},
    {"10 years", {10, 0, 0}, {11, 0, 0}, tenYears},
    {"16 years", {16, 0, 0}, {17, 0, 0}, sixteenYears},
};

Time after(Time birth, Age a) { return addDate(birth, a.years, a.months, a.days); }

bool onSchedule(std::string_view code) {
  return std::ranges::any_of(schedule, [&](const ScheduleGroup& g) {
    return std::ranges::any_of(g.doses, [&](const ScheduleDose& d) { return d.code == code; });
  });
}

}  // namespace

std::span<const ScheduleGroup> immunisationSchedule() { return schedule; }

std::vector<CardGroup> card(Time birth, const GivenDoses& given, Time today) {
  // The windows end at the midnight that begins their last day, so today is cut to midnight too;
  // otherwise that last day would already read as overdue.
  today = midnight(today);
  std::vector<CardGroup> out;
  for (const auto& g : schedule) {
    const Time from = after(birth, g.from), until = after(birth, g.until);
    CardGroup row{std::string(g.label), localDay(from), localDay(until), {}, ""};
    bool done = true;
    for (const auto& d : g.doses) {
      CardDose dose{std::string(d.code), std::string(d.name), {}, {}};
      if (d.optional) dose.optional = true;
      // An optional dose is shown when given, but its absence leaves `done` as it is.
      if (auto it = given.find(d.code); it != given.end())
        dose.given = it->second;
      else if (!d.optional)
        done = false;
      row.doses.push_back(std::move(dose));
    }
    // Done is asked first, so a group completed before its window opens reads "done" and not
    // "upcoming".
    row.status = done ? "done" : today < from ? "upcoming" : today > until ? "overdue" : "due";
    out.push_back(std::move(row));
  }
  return out;
}

// Goes by the schedule's order, not by urgency: the group returned may be overdue, due or still
// upcoming.
std::optional<std::pair<std::size_t, CardGroup>> nextDue(Time birth, const GivenDoses& given, Time today) {
  auto rows = card(birth, given, today);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].status != "done") return std::pair{i, std::move(rows[i])};
  return std::nullopt;
}

Vaccinations::Vaccinations(store::DB& db) : Vaccinations(db, systemClock) {}
// Both are held by pointer, so the database and the clock must outlive this object.
Vaccinations::Vaccinations(store::DB& db, const Clock& clock) : db_(&db), clock_(&clock) {}

Time Vaccinations::birthDate(const Ctx& ctx, std::int64_t patientId) const {
  const auto text = db_->Maybe<std::optional<std::string>>(ctx, q::vaccine_birth_date, patientId);
  // The outer optional is the row and the inner one its column: no row means no such patient,
  // while a date that startOfDay cannot read is refused as a missing date of birth.
  if (!text) throw Error(ErrNotFound);
  auto birth = startOfDay(text->value_or(""));
  if (!birth) throw refuse(ErrNoBirthDate, 400);
  return *birth;
}

GivenDoses Vaccinations::given(const Ctx& ctx, std::int64_t patientId) const {
  GivenDoses out;
  // emplace keeps the first row of a code should there be a second.
  for (auto& r : db_->All(ctx, q::vaccine_doses_given, patientId))
    out.emplace(std::move(r.vaccine), GivenDose{.on = std::move(r.givenOn),
                                                .by = std::move(r.givenBy),
                                                .elsewhere = r.elsewhere,
                                                .place = std::move(r.place),
                                                .batch = std::move(r.batch)});
  return out;
}

VaccineCard Vaccinations::Card(const Ctx& ctx, std::int64_t patientId) const {
  const Time birth = birthDate(ctx, patientId);
  return {localDay(birth), card(birth, given(ctx, patientId), clock_->now())};
}

// Checks run from the code to the birth date, the day and the place, so the first broken rule is
// the one reported. Whether the dose is already there is left to the insert.
void Vaccinations::Record(const Ctx& ctx, std::int64_t patientId, std::int64_t staffId, const RecordDose& dose) const {
  if (!onSchedule(dose.vaccine)) throw refuse(ErrNotOnSchedule, 400);
  const Time birth = birthDate(ctx, patientId);
  auto on = startOfDay(dose.givenOn);
  // The day of birth and today itself are both allowed.
  if (!on || *on < birth || *on > startOfToday(*clock_)) throw refuse(ErrDoseDay, 400);
  const std::string place(trimSpace(dose.place)), batch(trimSpace(dose.batch));
  if (dose.elsewhere && place.empty()) throw refuse(ErrDoseWhere, 400);
  try {
    // The staff member is passed twice: first as the giver, null for a dose given elsewhere, and
    // last in every case.
    db_->Exec(ctx, q::vaccine_dose_insert, patientId, dose.vaccine, dose.givenOn,
              dose.elsewhere ? std::nullopt : std::optional(staffId), dose.elsewhere, place, batch, staffId);
  } catch (const Error& e) {
    // The unique constraint decides on duplicates, which holds even when two people enter the same
    // dose at once. Other errors pass on unchanged.
    if (store::IsUniqueViolation(e)) throw refuse(ErrDoseTwice, 400);
    throw;
  }
}

}  // namespace sv::service
