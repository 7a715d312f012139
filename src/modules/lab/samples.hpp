#pragma once
// Samples: the lab's sample bench and the desk's home collections. A visit's paid lab tests are
// drawn by tube kind: each tube is one sample with its own number ("S-YYMMDD-0001", counted per
// local day) and carries every test of the visit that needs that kind. A counter draw is received
// at once; a tube drawn at the patient's home is only collected, and is received at the lab once
// its tests are paid. A rejected or lost tube lets go of its tests, which come back to be drawn
// again (and are not billed again). The lab queue takes a drawn test only once its tube is
// received.
//
// A home collection opens a visit of its own and raises its bill at once; while it is booked its
// tests stay off the bench. Nothing is kept between calls; "samples_changed" is published after
// each change is stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "domain/records.hpp"
#include "pdf/sheet.hpp"
#include "store/value.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}  // namespace store
namespace realtime {
class Hub;
}
}  // namespace sv

namespace sv::service {

class Billing;
struct HomeCollectionRow;
struct SampleRow;

inline const ErrorKind ErrNothingToDraw{"there is nothing left to draw for this patient"};
inline const ErrorKind ErrNoSampleNumber{"could not number the sample"};
inline const ErrorKind ErrSampleMoved{"that sample has moved on — refresh the list"};
inline const ErrorKind ErrSampleUnpaid{"this sample cannot be received until its bill is settled"};
inline const ErrorKind ErrRejectReason{"say why the sample is rejected — haemolysed, clotted, too little"};
inline const ErrorKind ErrHomeBooking{
    "a home collection needs a day from today, a time, the address and at least one test"};
inline const ErrorKind ErrHomePaid{"this collection is paid for — refund the bill first"};

// One test in a tube: the order and its description.
struct SampleTest {
  std::int64_t orderId = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(SampleTest, (), (orderId, name))

// One tube as the lists show it. Times are local "14 Dec, 9:05 PM"; empty when unreadable.
struct Sample {
  std::int64_t id = 0;
  std::string number;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string ageSex;
  std::string tube;
  std::string tubeLabel;
  std::string status;  // "collected", "received", "rejected" or "missing"
  bool home = false;   // drawn at a home visit
  bool paid = false;   // no test in it is still waiting for payment
  std::string collectedAt;
  std::string collectedBy;
  Omit<std::string> receivedAt;
  Omit<std::string> rejectReason;
  std::vector<SampleTest> tests;
  std::int64_t done = 0;  // how many of the tests are completed
};
BOOST_DESCRIBE_STRUCT(Sample, (),
                      (id, number, visitId, patientId, patientName, patientCode, ageSex, tube, tubeLabel, status, home,
                       paid, collectedAt, collectedBy, receivedAt, rejectReason, tests, done))

// The tests of one visit that go into one kind of tube, and why they are back when they are.
struct TubeGroup {
  std::string tube;
  std::string label;
  std::vector<SampleTest> tests;
  Omit<std::string> again;
};
BOOST_DESCRIBE_STRUCT(TubeGroup, (), (tube, label, tests, again))

// A visit waiting at the bench. `paidAt` is "9:05 AM", when its first test was released.
struct CollectVisit {
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string ageSex;
  std::string token;
  std::string paidAt;
  std::vector<TubeGroup> tubes;
};
BOOST_DESCRIBE_STRUCT(CollectVisit, (),
                      (visitId, patientId, patientName, patientCode, ageSex, token, paidAt, tubes))

// The bench: who waits to be drawn and the tubes the lab has to deal with.
struct Bench {
  std::vector<CollectVisit> toCollect;
  std::vector<Sample> inLab;
};
BOOST_DESCRIBE_STRUCT(Bench, (), (toCollect, inLab))

// What the person drawing reports: the tube kinds that could not be drawn now, and who drew at a
// home visit (a counter draw is always the signed-in member's).
struct Draw {
  std::vector<std::string> notDrawn;
  std::int64_t collectorId = 0;
};
BOOST_DESCRIBE_STRUCT(Draw, (), (notDrawn, collectorId))

// The desk's booking of a home collection.
struct BookHomeRequest {
  std::int64_t patientId = 0;
  std::string day;   // YYYY-MM-DD, today or later
  std::string slot;  // HH:MM on the 24-hour clock
  std::string address;
  std::int64_t collectorId = 0;  // 0: nobody named yet
  std::string note;
  std::vector<std::int64_t> tests;  // rate-card items of the lab
};
BOOST_DESCRIBE_STRUCT(BookHomeRequest, (), (patientId, day, slot, address, collectorId, note, tests))

// One tube of a booking: a drawn sample, or a kind still "to_draw".
struct HomeTube {
  std::string tube;
  std::string label;
  Omit<std::string> number;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(HomeTube, (), (tube, label, number, status))

// A booking as the lists show it.
struct HomeCollection {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string ageSex;
  std::string phone;
  std::string day;
  std::string slot;
  std::string address;
  std::int64_t collectorId = 0;
  std::string collector;
  std::string note;
  std::string status;  // "booked", "collected" or "cancelled"
  std::int64_t invoiceId = 0;
  bool paid = false;
  Omit<std::string> paidMode;  // the mode of the bill's first payment
  Paise duePaise;              // the bill's total while it is not paid
  std::string tests;           // the visit's lab tests that are not cancelled, joined by ", "
  std::vector<HomeTube> tubes;
};
BOOST_DESCRIBE_STRUCT(HomeCollection, (),
                      (id, patientId, patientName, ageSex, phone, day, slot, address, collectorId, collector, note,
                       status, invoiceId, paid, paidMode, duePaise, tests, tubes))

// The bookings of one day, with the day they are for.
struct HomeDayList {
  std::string day;
  std::vector<HomeCollection> collections;
};
BOOST_DESCRIBE_STRUCT(HomeDayList, (), (day, collections))

// The label staff see for a tube kind; a kind the table does not know is shown as itself.
std::string tubeLabel(std::string_view kind);

class Samples {
 public:
  Samples(store::DB& db, realtime::Hub& hub, const Billing& billing);
  Samples(store::DB& db, realtime::Hub& hub, const Billing& billing, const Clock& clock);

  // Where what the service passes over is logged (else the process's default logger).
  Samples& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }

  // The visits whose released lab tests wait to be drawn, grouped by tube kind.
  std::vector<CollectVisit> ToCollect(const Ctx& ctx) const;
  // Tubes on their way from a home visit, and received tubes with tests still open.
  std::vector<Sample> InLab(const Ctx& ctx) const;
  // The sample of that number (trimmed, any case); ErrNotFound when none.
  Sample ByNumber(const Ctx& ctx, std::string_view number) const;
  // Draws the visit's released tests at the counter: every tube is received by `by` at once.
  std::vector<Sample> Collect(const Ctx& ctx, std::int64_t visitId, const Draw& draw, const Staff& by) const;
  // Receives a tube drawn at a home visit once its tests are paid.
  Sample Receive(const Ctx& ctx, std::int64_t sampleId, const Staff& by) const;
  // Rejects a tube with the reason; its tests go back to be drawn again.
  void Reject(const Ctx& ctx, std::int64_t sampleId, std::string_view reason, const Staff& by) const;
  // Records a tube from a home visit that never reached the lab; its tests go back as well.
  void Missing(const Ctx& ctx, std::int64_t sampleId, const Staff& by) const;
  // One 50 x 25 mm label per sample found among the ids, in drawing order; ErrNotFound for none.
  pdf::Doc Labels(const Ctx& ctx, const std::vector<std::int64_t>& sampleIds) const;

  // Books a home collection: a visit of its own with its bill raised at once.
  HomeCollection BookHome(const Ctx& ctx, const BookHomeRequest& in, const Staff& by) const;
  // The day's bookings that are not cancelled, by slot; an empty day is today. A text that is not
  // a day matches no booking.
  HomeDayList HomeDay(const Ctx& ctx, std::string_view day) const;
  // Records the draw at the house and closes the booking, in one transaction.
  std::vector<Sample> CollectHome(const Ctx& ctx, std::int64_t bookingId, const Draw& draw, const Staff& by) const;
  // Cancels an unpaid booking with its visit, its unpaid tests and its bill.
  void CancelHome(const Ctx& ctx, std::int64_t bookingId) const;

 private:
  // The samples of the rows read, with their tests.
  std::vector<Sample> samples(const Ctx& ctx, store::On on, std::vector<SampleRow> rows) const;
  std::vector<Sample> byIDs(const Ctx& ctx, store::On on, const std::vector<std::int64_t>& ids) const;
  std::string again(const Ctx& ctx, std::int64_t visitId, std::string_view tube) const;
  // The draw the counter and the home visit share; a home draw (homeId above 0) also closes its
  // booking in the same transaction, only while it is still booked.
  std::vector<Sample> collect(const Ctx& ctx, std::int64_t visitId, const std::vector<std::string>& notDrawn,
                              std::int64_t collectorId, std::int64_t homeId, const Staff& by) const;
  std::int64_t newSample(const Ctx& ctx, store::On tx, std::int64_t visitId, std::int64_t patientId,
                         std::string_view tube, std::int64_t homeId, std::int64_t collectorId,
                         const Staff& by) const;
  // Sets a collected tube aside, and a received one too when `received`.
  void setAside(const Ctx& ctx, std::int64_t sampleId, std::string_view status, std::string_view reason, bool received,
                const Staff& by) const;
  // The bookings of the rows read, with their tubes and tests.
  std::vector<HomeCollection> homes(const Ctx& ctx, std::vector<HomeCollectionRow> rows) const;
  HomeCollection home(const Ctx& ctx, std::int64_t bookingId) const;
  // Cancels the booking's visit, its unpaid tests and its still-unpaid bill (and the booking,
  // when there is one), all or nothing.
  void cancelVisit(const Ctx& ctx, std::int64_t visitId, std::int64_t invoiceId, std::int64_t bookingId) const;
  void changed(const Ctx& ctx) const;

  store::DB* db_;
  realtime::Hub* hub_;
  const Billing* billing_;
  const Clock* clock_;
  Logger log_;
};

}  // namespace sv::service
