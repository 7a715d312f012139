#pragma once
// Company accounts: the factories and schools that pay for their people. Each company says what it
// pays for and how much credit it gives a month; a bill goes on its account inside the payment at
// the desk (`settleOnAccount`), and each month's statement lists those bills with the money the
// company sent for them (less tax deducted at source) until the month is settled. Statements are
// JSON on the clinic's letterhead; the web client lays them out and prints them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "modules/documents/branding.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}  // namespace store
}  // namespace sv

namespace sv::service {

struct PaymentRequest;

inline const ErrorKind ErrPayerShape{"a company account needs a name and at least one thing it pays for"};
inline const ErrorKind ErrAccountTill{"only reception settles a bill on account"};
inline const ErrorKind ErrAccountCover{
    "only what the company agreed to pay for goes on its account — bill the rest separately"};
inline const ErrorKind ErrAccountCredit{
    "this would take the company past its credit for the month — the patient pays at the desk"};
inline const ErrorKind ErrReceiptShape{"a payment needs an amount, how it came and the date it arrived"};

// What a company may pay for, in the order screens list them.
inline constexpr std::string_view coverKinds[] = {"consultation", "lab", "procedure", "package", "stay"};
// The cover a bill line of this category falls under; empty for what no company pays for
// (medicines, consumables, outside advice).
std::string_view coverOf(std::string_view category);
// The pieces of a comma list that are covers, trimmed, in the given order (repeats kept).
std::vector<std::string> splitCovers(std::string_view text);
// Whether a company with these covers pays for a line of the category.
bool covered(const std::vector<std::string>& covers, std::string_view category);
// The local month of the clock's now as "YYYY-MM".
std::string thisMonth(const Clock& clock);
// The parts with `by` between them.
std::string joined(const std::vector<std::string>& parts, std::string_view by);

struct Payer {
  std::int64_t id = 0;
  std::string name;
  std::string place;
  std::string gstin;
  std::string address;
  std::string email;
  std::string phone;
  Paise creditLimitPaise;  // a calendar month's; 0 is no limit
  std::vector<std::string> covers;
  bool active = false;
  Paise usedThisMonthPaise;  // read only
  Paise outstandingPaise;    // read only
};
BOOST_DESCRIBE_STRUCT(Payer, (),
                      (id, name, place, gstin, address, email, phone, creditLimitPaise, covers, active,
                       usedThisMonthPaise, outstandingPaise))

struct StatementBill {
  std::int64_t invoiceId = 0;
  std::string number;
  std::string date;  // "5 Mar"
  std::string patient;
  std::string employeeId;
  std::string slip;
  std::string services;  // "Consultation · Lab tests"
  Paise amountPaise;
};
BOOST_DESCRIBE_STRUCT(StatementBill, (), (invoiceId, number, date, patient, employeeId, slip, services, amountPaise))

struct AccountReceipt {
  Paise amountPaise;
  Paise tdsPaise;
  std::string mode;
  std::string reference;
  std::string receivedOn;  // "YYYY-MM-DD"
  Omit<std::string> by;    // the recorder's name; ignored when sent
};
BOOST_DESCRIBE_STRUCT(AccountReceipt, (), (amountPaise, tdsPaise, mode, reference, receivedOn, by))

struct AccountStatement {
  Payer payer;
  std::string month;  // "YYYY-MM"
  std::string label;  // "January 2026"
  std::optional<std::vector<StatementBill>> bills;  // null in the list of a company's months
  std::int64_t count = 0;
  Paise totalPaise;
  Paise receivedPaise;
  Paise tdsPaise;
  Paise balancePaise;
  std::vector<AccountReceipt> receipts;
  std::string status;  // "open", "due" or "paid"
  Omit<std::string> sentAt;
  std::string dueBy;
  Omit<std::string> settledAt;
};
BOOST_DESCRIBE_STRUCT(AccountStatement, (),
                      (payer, month, label, bills, count, totalPaise, receivedPaise, tdsPaise, balancePaise, receipts,
                       status, sentAt, dueBy, settledAt))

struct StatementDoc {
  AccountStatement statement;
  Letterhead letterhead;
  std::string creditLine;
};
BOOST_DESCRIBE_STRUCT(StatementDoc, (), (statement, letterhead, creditLine))

// Puts `due` of the bill on the company's account named in the payment, inside the payment's
// transaction: the bill must be the reception's, the company active, every line covered, and the
// month's credit not passed. The company's row is locked first, so payments at once are counted
// one after the other.
void settleOnAccount(const Ctx& ctx, store::On tx, const Clock& clock, std::int64_t invoiceId, Paise due,
                     const PaymentRequest& in);

class Accounts {
 public:
  Accounts(store::DB& db, const Branding& branding, const Clock& clock = systemClock);

  // Active companies first, then by name; with `activeOnly` the active ones alone.
  std::vector<service::Payer> Payers(const Ctx& ctx, bool activeOnly) const;
  // Also an inactive one; ErrNotFound for an unknown id.
  service::Payer Payer(const Ctx& ctx, std::int64_t id) const;
  // Adds (id 0) or changes the company; the company as stored.
  service::Payer SavePayer(const Ctx& ctx, service::Payer in) const;
  // Every month with a bill on the account or a receipt, newest first, without their bills.
  std::vector<AccountStatement> Statements(const Ctx& ctx, std::int64_t payerId) const;
  // ErrNotFound for a month that is not "YYYY-MM" or an unknown company.
  AccountStatement Statement(const Ctx& ctx, std::int64_t payerId, std::string_view month) const;
  void MarkSent(const Ctx& ctx, std::int64_t payerId, std::string_view month, std::int64_t staffId) const;
  // Records the company's payment against the month; the month's statement after it, settled
  // once its balance reaches nothing.
  AccountStatement RecordReceipt(const Ctx& ctx, std::int64_t payerId, std::string_view month, std::int64_t staffId,
                                 const AccountReceipt& in) const;
  // The month's statement on the letterhead for bills (or the one chosen); ErrNotFound when the
  // clinic has no letterhead.
  service::StatementDoc StatementDoc(const Ctx& ctx, std::int64_t payerId, std::string_view month,
                                     std::int64_t letterheadId) const;

  // The company's row of the month, made when it is missing.
  void month(const Ctx& ctx, std::int64_t payerId, std::string_view month) const;

 private:
  store::DB* db_;
  const Branding* branding_;
  const Clock* clock_;
};

}  // namespace sv::service
