#pragma once
// The billing desk's inpatient list: one row of money per stay (charged, paid, held on deposit,
// how much of the deposit is used, whether more is due), the stays in a bed, the ones fit to go
// and the ones that left unsettled; and the stay's running total sent to the family as a patient
// message. Nothing here writes to the database.
//
// The rows come from one statement whatever the number of stays; only a stay with a paying
// company adds the reads of that company's monthly credit.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "modules/desk/messages.hpp"
#include "modules/staybilling/stay_account.hpp"

namespace sv::service {

class Wards;
struct InpatientReadRow;

struct InpatientRow {
  std::int64_t admissionId = 0;
  std::string number;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string ageSex;
  std::string bed;
  std::string ward;
  std::int64_t day = 0;  // 0 when the admission time does not read
  bool isMlc = false;
  std::string consultant;
  Omit<std::string> fitAt;
  Omit<std::string> fitBy;
  Omit<std::string> payer;
  Paise chargedPaise;
  Paise paidPaise;  // every payment on the stay's bills, deposits set against them included
  Paise heldPaise;
  Paise askedPaise;  // 0 when a company pays
  std::int64_t usedPercent = 0;
  bool depositDue = false;
  Paise balancePaise;
  Optional<std::int64_t> openInvoiceId;
  std::string attendant;  // "Sita, wife"
  Paise estimatePaise;
  bool farOverEstimate = false;
  Omit<std::string> package;
  bool settled = false;
  Paise duesPaise;
  Optional<CompanyLimit> company;  // only when near or over its limit

  // Not sent: what the stay total and the reports read.
  std::string attendantName;
  std::string attendantPhone;
  std::int64_t payerId = 0;
  std::string admittedAt;    // as stored
  std::string dischargedAt;  // as stored; empty while in a bed
};
BOOST_DESCRIBE_STRUCT(InpatientRow, (),
                      (admissionId, number, patientId, patientName, ageSex, bed, ward, day, isMlc, consultant, fitAt,
                       fitBy, payer, chargedPaise, paidPaise, heldPaise, askedPaise, usedPercent, depositDue,
                       balancePaise, openInvoiceId, attendant, estimatePaise, farOverEstimate, package, settled,
                       duesPaise, company))

struct Inpatients {
  std::vector<InpatientRow> going;      // in a bed and fit to go, earliest first
  std::vector<InpatientRow> unsettled;  // left unsettled with money owed or held, by stay id
  std::vector<InpatientRow> inBeds;     // in a bed, not yet fit to go
  std::int64_t beds = 0;
  Paise heldPaise;     // over the stays in a bed
  Paise chargedPaise;  // over the stays in a bed
  std::int64_t depositDue = 0;
  std::int64_t sharePercent = 0;
};
BOOST_DESCRIBE_STRUCT(Inpatients, (),
                      (going, unsettled, inBeds, beds, heldPaise, chargedPaise, depositDue, sharePercent))

// Which stays the rows are read for: one of a fixed set of conditions, each made of fixed pieces
// of the one statement with its arguments bound, so that no caller's text reaches the SQL. A
// subsystem that needs another set of stays adds its condition here.
class StayCondition {
 public:
  // In a bed: neither discharged nor cancelled.
  static StayCondition InBed() { return StayCondition(Form::InBed); }
  // Left (not cancelled) and not settled, or settled with a bill waiting again.
  static StayCondition Left() { return StayCondition(Form::Left); }
  // The one stay, while it is in a bed.
  static StayCondition InBedStay(std::int64_t stayId) { return StayCondition(Form::InBedStay, stayId); }
  // In a bed at some time of the period: not cancelled, admitted before `to` and not discharged
  // before `from` (stored times, as `Args` of the period gives them).
  static StayCondition InPeriod(std::string from, std::string to) {
    StayCondition c(Form::InPeriod);
    c.from_ = std::move(from);
    c.to_ = std::move(to);
    return c;
  }

 private:
  friend class InpatientDesk;
  enum class Form { InBed, Left, InBedStay, InPeriod };
  explicit StayCondition(Form form, std::int64_t stayId = 0) : form_(form), stayId_(stayId) {}
  Form form_;
  std::int64_t stayId_;
  std::string from_;
  std::string to_;
};

// The rules of one row, on whole paise, from what was read: `percent` is the deposit-due share.
void inpatientMoney(InpatientRow& row, std::int64_t percent);
// The list from the rows in a bed and those that left (either in any order), sorted as the desk
// reads it; `percent` is also the list's share.
struct Inpatients inpatientList(std::vector<InpatientRow> inBed, std::vector<InpatientRow> left,
                                std::int64_t percent);

class InpatientDesk {
 public:
  InpatientDesk(store::DB& db, const Wards& wards, const StayAccounts& accounts, const Clock& clock = systemClock)
      : db_(&db), wards_(&wards), accounts_(&accounts), clock_(&clock) {}

  // Every stay in a bed and every stay that left unsettled with money owed or held.
  struct Inpatients Inpatients(const Ctx& ctx) const;
  // The rows of the stays that meet the condition, in no order; `percent` is the deposit-due
  // share. A failed read of a company's credit fails them all.
  std::vector<InpatientRow> inpatientRows(const Ctx& ctx, std::int64_t percent, const StayCondition& where) const;
  // The stay's running total queued to its attendant's phone through `messages`; ErrStayEnded
  // when the stay is not in a bed (or not there), and the refusals of the message as they are.
  ReportSent SendStayTotal(const Ctx& ctx, std::int64_t stayId, const Messages& messages) const;

 private:
  InpatientRow row(InpatientReadRow&& r, std::int64_t percent, Time now) const;

  store::DB* db_;
  const Wards* wards_;
  const StayAccounts* accounts_;
  const Clock* clock_;
};

}  // namespace sv::service
