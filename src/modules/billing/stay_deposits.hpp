#pragma once
// The stay money desk's deposits as the printing of their receipts needs them: one row read with
// its patient, stay and bed, and those of a period for the bill register. Stay billing keeps the
// deposits and puts its own reader in place; the stand-in finds none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "domain/money.hpp"
#include "domain/period.hpp"

namespace sv {
class Ctx;
}

namespace sv::service {

// One deposit taken, or given back ("refund"), with the names it prints under.
struct DepositRow {
  std::string number;
  std::string kind;  // "deposit" or "refund"
  std::string mode;  // "cash", "upi" or "card"
  std::string reference;
  std::string receivedFrom;
  Paise amount;
  std::string createdAt;  // stored UTC text
  std::string takenBy;    // the staff member's name; empty when missing
  std::int64_t patientId = 0;
  std::string patientName, patientCode, patientSex, patientPhone;
  std::optional<std::int64_t> patientAge;
  std::int64_t admissionId = 0;  // 0 for a deposit against a held bed
  std::string admissionNumber;  // empty for a deposit against a held bed
  std::string bedWard;          // "<bed>, <ward>"; empty when any part is missing
  std::string refundOf;         // a give-back: the number of the deposit it returns
  Paise taxable;
  Paise gst;
};
BOOST_DESCRIBE_STRUCT(DepositRow, (),
                      (number, kind, mode, reference, receivedFrom, amount, createdAt, takenBy, patientId, patientName,
                       patientCode, patientSex, patientPhone, patientAge, admissionId, admissionNumber, bedWard,
                       refundOf, taxable, gst))

class StayDeposits {
 public:
  virtual ~StayDeposits() = default;
  // The row, or nothing when there is none; a failed read throws.
  virtual std::optional<DepositRow> deposit(const Ctx& ctx, std::int64_t id) const = 0;
  // The deposits taken and given back from the period's start up to its end, oldest first
  // (by time, then id); a failed read throws.
  virtual std::vector<DepositRow> periodDeposits(const Ctx& ctx, const Period& period) const = 0;
};

// No stay billing yet: no deposit exists.
class NoStayDeposits final : public StayDeposits {
 public:
  std::optional<DepositRow> deposit(const Ctx&, std::int64_t) const override { return std::nullopt; }
  std::vector<DepositRow> periodDeposits(const Ctx&, const Period&) const override { return {}; }
};

}  // namespace sv::service
