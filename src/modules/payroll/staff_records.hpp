#pragma once
// What HR keeps about a person apart from what the ward sees: the employment record (code, kind
// of employment, department, whom they report to, shift and weekly off, number on the attendance
// devices, dates, bank and tax details, the last working day and why), and the credentials that
// must not lapse and the documents, each with an optional page in the uploads folder.
// Credentials are never deleted: one that is replaced is put aside with the reason.
//
// A record saved with a last working day in the past ends the person's sign-in at once; the
// housekeeping pass applies the same rule, so a last day entered in advance takes effect on the
// day after it.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "modules/documents/uploads.hpp"

namespace sv {
class Ctx;
struct Staff;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrEmployeeCode{"another person has that employee code"};
inline const ErrorKind ErrPutAside{"that is already put aside"};
inline const ErrorKind ErrEmploymentKind{
    "employment is permanent, contract, trainee, fixed-term or a consultant on retainer"};
inline const ErrorKind ErrRecordDate{"a date is like 2026-10-12"};
inline const ErrorKind ErrIFSC{"an IFSC is 11 characters, like IOBA0001234"};
inline const ErrorKind ErrPAN{"a PAN is 10 characters, like ABCDE1234F"};
inline const ErrorKind ErrReportsToSelf{"a person does not report to themselves"};
inline const ErrorKind ErrCredentialName{"say what it is — the council registration, BLS, an ID proof"};
inline const ErrorKind ErrSayWhy{"say why"};
inline const ErrorKind ErrRecordShift{"choose one of the clinic's shifts, or rotating"};
inline const ErrorKind ErrWeeklyOff{"a weekly off is a day from Sunday to Saturday, or none"};

struct Employment {
  std::int64_t staffId = 0;
  std::string name;  // read only
  std::string employeeCode;
  std::string kind;  // "permanent", "contract", "trainee", "fixed_term" or "consultant"
  std::string department;
  std::string designation;
  Optional<std::int64_t> reportsTo;  // none or 0: nobody
  Omit<std::string> reportsToName;   // read only
  Optional<std::int64_t> shiftId;    // none or 0: the person rotates
  Omit<std::string> shiftName;       // read only
  std::int64_t weeklyOff = 0;        // 0 Sunday to 6 Saturday; -1 none fixed
  std::string deviceUser;
  std::string joinedOn;
  std::string dateOfBirth;
  std::string address;
  std::string bloodGroup;
  std::string emergencyName;
  std::string emergencyRelation;
  std::string emergencyPhone;
  std::string bankAccount;
  std::string bankIfsc;
  std::string pan;
  std::string leftOn;  // the last working day; sign-in stops after it
  std::string leavingReason;
  Omit<std::string> updatedBy;  // read only: who saved last
  Omit<std::string> updatedAt;  // read only, RFC 3339
};
BOOST_DESCRIBE_STRUCT(Employment, (),
                      (staffId, name, employeeCode, kind, department, designation, reportsTo, reportsToName, shiftId,
                       shiftName, weeklyOff, deviceUser, joinedOn, dateOfBirth, address, bloodGroup, emergencyName,
                       emergencyRelation, emergencyPhone, bankAccount, bankIfsc, pan, leftOn, leavingReason,
                       updatedBy, updatedAt))

struct Credential {
  std::int64_t id = 0;
  bool isDocument = false;  // a document never lapses
  std::string name;
  Omit<std::string> number;
  Omit<std::string> validUntil;
  Optional<std::int64_t> daysLeft;  // none once put aside or without a date that reads
  Omit<std::string> note;
  Omit<std::string> pageName;
  std::string addedBy;
  std::string addedAt;  // RFC 3339
  Omit<std::string> retiredWhy;
};
BOOST_DESCRIBE_STRUCT(Credential, (),
                      (id, isDocument, name, number, validUntil, daysLeft, note, pageName, addedBy, addedAt,
                       retiredWhy))

// A credential's row as stored, without the page's place.
struct CredentialRow {
  std::int64_t id = 0;
  bool isDocument = false;
  std::string name, number, validUntil, note, pageName, addedBy, addedAt, retiredWhy;
};
BOOST_DESCRIBE_STRUCT(CredentialRow, (),
                      (id, isDocument, name, number, validUntil, note, pageName, addedBy, addedAt, retiredWhy))

struct StaffRecord {
  Employment employment;
  std::vector<Credential> credentials;
};
BOOST_DESCRIBE_STRUCT(StaffRecord, (), (employment, credentials))

// What the credential form gives.
struct CredentialInput {
  bool isDocument = false;
  std::string name, number, validUntil, note;
};

struct LapsingRow {
  std::int64_t staffId = 0;
  std::string staff;  // the person's name
  std::string name;   // the credential's
  std::string validUntil;
};
BOOST_DESCRIBE_STRUCT(LapsingRow, (), (staffId, staff, name, validUntil))

struct Lapsing {
  std::int64_t staffId = 0;
  std::string staff;
  std::string name;
  std::string validUntil;
  std::int64_t daysLeft = 0;  // negative once lapsed
};
BOOST_DESCRIBE_STRUCT(Lapsing, (), (staffId, staff, name, validUntil, daysLeft))

// A number on the attendance devices in the one form the devices hold: trimmed of blanks and,
// when it is all digits, without leading zeros ("007" is "7"); anything else as trimmed.
std::string normalUserNo(std::string_view text);

// Whole days from the local day of `now` to the day "YYYY-MM-DD" (negative once it has passed,
// 0 on the day); nothing when the date does not read.
std::optional<std::int64_t> daysLeft(std::string_view day, Time now);

class StaffRecords {
 public:
  // `folder` is the uploads folder the pages are kept in.
  StaffRecords(store::DB& db, std::string folder, const Clock& clock = systemClock)
      : db_(&db), dir_(std::move(folder)), clock_(&clock) {}

  // The record of one person; ErrNotFound when there is no such person.
  StaffRecord Get(const Ctx& ctx, std::int64_t staffId) const;
  // Checks and stores the employment record of `in.staffId` (nothing is written when a check
  // fails), ends the sign-in of leavers, and gives the record as read back.
  StaffRecord Save(const Ctx& ctx, Employment in, const Staff& saver) const;
  // Ends the sign-in of every active person whose last working day is before today.
  void CloseLeavers(const Ctx& ctx) const;
  // Adds a credential or document; its page is kept when `content` comes with a file name.
  Credential AddCredential(const Ctx& ctx, std::int64_t staffId, std::string_view fileName, std::istream* content,
                           CredentialInput in, const Staff& adder) const;
  // Puts a credential aside for good.
  void RetireCredential(const Ctx& ctx, std::int64_t staffId, std::int64_t credentialId, std::string_view why) const;
  // The page of a credential of that person; ErrNotFound when there is none or it cannot be opened.
  Opened CredentialPage(const Ctx& ctx, std::int64_t staffId, std::int64_t credentialId) const;
  // The current credentials (not documents) of active people that lapse within 30 days, lapsed
  // ones included, by date.
  std::vector<Lapsing> LapsingSoon(const Ctx& ctx) const;

 private:
  // The person's name; ErrNotFound when there is no such person.
  std::string name(const Ctx& ctx, std::int64_t staffId) const;
  // The person's credentials, or the one of that id.
  std::vector<Credential> credentials(const Ctx& ctx, std::optional<std::int64_t> staffId,
                                      std::optional<std::int64_t> id) const;

  store::DB* db_;
  std::string dir_;
  const Clock* clock_;
};

}  // namespace sv::service
