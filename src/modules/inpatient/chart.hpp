#pragma once
// The observation chart of a stay: the vitals sets recorded on the stay's visit, each scored with
// NEWS2, and when the next set is due; the fluids in and out, totalled by chart day and ward
// shift; and the nurses' notes. Vitals are recorded by the clinical service on the stay's visit
// and only read here, with the sets taken just before the admission.
//
// Nothing is edited or deleted: a wrong fluid entry is struck through with a reason and stays
// listed, a wrong note is corrected by a later note pointing at it. Once the stay is over the
// chart takes nothing new, except a strike-through. No state is kept between calls; each write
// is one statement (the strike only while the entry stands, so two strikes strike it once), or
// one transaction for the vitals frequency with its stay event. Events go out after the commit.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "modules/documents/branding.hpp"
#include "modules/wards/inpatient.hpp"

namespace sv {
struct Staff;
namespace realtime {
class Hub;
}
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrIOKind{
    "say what went in or came out: IV, oral, tube or blood in; urine, drain, vomit, stool or aspirate out"};
inline const ErrorKind ErrIOAmount{"an amount is in ml, from 1 to 10,000"};
inline const ErrorKind ErrIOTime{"the time is during the stay, and not later than now"};
inline const ErrorKind ErrIOStruck{"that entry is already struck through"};
inline const ErrorKind ErrIOWhy{"say why it is struck through"};
inline const ErrorKind ErrNoteText{"write the note"};
inline const ErrorKind ErrVitalsEvery{"vitals are due every 1 to 24 hours, or as the score says"};

extern const std::string_view intakeRoutes[5];
extern const std::string_view outputRoutes[6];

// One vitals set as charted; each value is left out when it was not recorded.
struct ChartVitals {
  std::string at;  // RFC 3339, local; empty when the stored time does not read
  Optional<std::int64_t> bpSystolic;
  Optional<std::int64_t> bpDiastolic;
  Optional<std::int64_t> pulse;
  Optional<double> tempF;
  Optional<std::int64_t> spo2;
  Optional<std::int64_t> respRate;
  Omit<std::string> avpu;
  Optional<bool> onOxygen;
  Optional<std::int64_t> pain;
  std::string by;
  News2 news2;
  Omit<std::string> where;  // the visit's kind when it is not the stay's own ("op", "casualty")
};
BOOST_DESCRIBE_STRUCT(ChartVitals, (),
                      (at, bpSystolic, bpDiastolic, pulse, tempF, spo2, respRate, avpu, onOxygen, pain, by, news2,
                       where))

struct IOShift {
  std::string shift;
  std::map<std::string, std::int64_t> in;  // route → ml
  std::map<std::string, std::int64_t> out;
  std::int64_t inMl = 0;
  std::int64_t outMl = 0;
};
BOOST_DESCRIBE_STRUCT(IOShift, (), (shift, in, out, inMl, outMl))

struct IOEntry {
  std::int64_t id = 0;
  std::string at;
  std::string shift;
  std::string direction;
  std::string route;
  std::int64_t ml = 0;
  Omit<std::string> note;
  std::string by;
  Omit<std::string> struckWhy;
  Omit<std::string> struckBy;
};
BOOST_DESCRIBE_STRUCT(IOEntry, (), (id, at, shift, direction, route, ml, note, by, struckWhy, struckBy))

// The fluids of one chart day; struck entries are listed and counted nowhere.
struct IODay {
  std::string day;
  std::vector<IOShift> shifts;  // morning, evening, night
  std::int64_t inMl = 0;
  std::int64_t outMl = 0;
  std::int64_t balance = 0;  // in less out
  std::vector<IOEntry> entries;
};
BOOST_DESCRIBE_STRUCT(IODay, (), (day, shifts, inMl, outMl, balance, entries))

struct NursingNote {
  std::int64_t id = 0;
  std::string at;
  std::string day;  // its chart day
  std::string shift;
  std::string text;
  std::string by;
  Optional<std::int64_t> corrects;
};
BOOST_DESCRIBE_STRUCT(NursingNote, (), (id, at, day, shift, text, by, corrects))

struct Chart {
  std::vector<ChartVitals> vitals;  // oldest first
  std::vector<ChartVitals> before;  // taken before the admission
  std::string admittedAt;
  std::int64_t everyHours = 0;  // ordered; 0 when none is
  double dueEveryHours = 0;     // the interval in force
  Omit<std::string> nextDue;
  bool overdue = false;
  IODay io;
  std::vector<std::string> ioDays;  // newest first
  std::vector<NursingNote> notes;   // newest first
  bool open = false;
};
BOOST_DESCRIBE_STRUCT(Chart, (),
                      (vitals, before, admittedAt, everyHours, dueEveryHours, nextDue, overdue, io, ioDays, notes,
                       open))

// The printable vitals chart, the stay heading at its top level; fluids and notes stay off it.
struct ChartDoc {
  Letterhead letterhead;
  std::string creditLine;
  std::string number;
  std::string patientName;
  std::string patientCode;
  std::string ageSex;
  std::string bed;
  std::string consultant;
  std::string admittedAt;
  std::string fromKind;
  std::vector<ChartVitals> vitals;
  std::vector<ChartVitals> before;
  bool open = false;
  Omit<std::string> dischargedAt;
  std::string printedBy;
  std::string printedAt;
};
BOOST_DESCRIBE_STRUCT(ChartDoc, (),
                      (letterhead, creditLine, number, patientName, patientCode, ageSex, bed, consultant, admittedAt,
                       fromKind, vitals, before, open, dischargedAt, printedBy, printedAt))

struct NewIO {
  std::string direction;
  std::string route;
  std::int64_t ml = 0;
  std::string at;  // local "YYYY-MM-DD HH:MM" (or a T for the blank); blank is now
  std::string note;
};
BOOST_DESCRIBE_STRUCT(NewIO, (), (direction, route, ml, at, note))

class Charts {
 public:
  // Nothing is published without a hub.
  Charts(store::DB& db, realtime::Hub* hub, Logger log, const Clock& clock = systemClock);

  // The fluids are of the chart day beginning on `day` ("YYYY-MM-DD") at the morning shift's
  // start; of the chart day that holds now for any other text.
  Chart Get(const Ctx& ctx, std::int64_t stayId, std::string_view day) const;
  ChartDoc Doc(const Ctx& ctx, std::int64_t stayId, std::int64_t letterheadId, const Staff& by) const;
  void AddIO(const Ctx& ctx, std::int64_t stayId, const NewIO& in, const Staff& by) const;
  // Accepted on an ended stay too.
  void StrikeIO(const Ctx& ctx, std::int64_t stayId, std::int64_t entryId, std::string_view why,
                const Staff& by) const;
  // `corrects` 0 is a new note; otherwise a note of the same stay.
  void AddNote(const Ctx& ctx, std::int64_t stayId, std::string_view text, std::int64_t corrects,
               const Staff& by) const;
  // 0 is as the score says.
  void SetVitalsEvery(const Ctx& ctx, std::int64_t stayId, std::int64_t hours, const Staff& by) const;

 private:
  struct StayState;
  StayState stay(const Ctx& ctx, std::int64_t stayId) const;
  void publish(const Ctx& ctx, std::int64_t stayId) const;

  store::DB* db_;
  realtime::Hub* hub_;
  Logger log_;
  const Clock* clock_;
};

// The NEWS2 of the newest vitals set of every open stay that has one, by stay.
std::map<std::int64_t, News2> LatestScores(const Ctx& ctx, store::DB& db);

}  // namespace sv::service
