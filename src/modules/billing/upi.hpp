#pragma once
// UPI payments of bills and what each till prints: the clinic's UPI ID and payee name, a bill's
// payment by UPI link, and the receipt format of each till, all kept in the clinic's settings.
// The operations are Billing's.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/record.hpp"
#include "domain/money.hpp"

namespace sv::service {

inline const ErrorKind ErrNoUPIID{"the clinic has no UPI ID set — the owner adds it in Settings"};
inline const ErrorKind ErrNothingOwed{"nothing is owed on that bill"};
inline const ErrorKind ErrUPIIDForm{"a UPI ID looks like \"ashaclinic@okaxis\""};
inline const ErrorKind ErrReceiptFormat{"a counter prints the 80mm slip, the A4 bill, or asks each time"};

struct UPISettings {
  std::string id;
  std::string payee;
};
BOOST_DESCRIBE_STRUCT(UPISettings, (), (id, payee))

// What a bill still owes, as a UPI payment.
struct UPIPayment {
  std::string id;
  std::string payee;
  Paise amountPaise;
  std::string number;  // the bill's
  std::string link;
};
BOOST_DESCRIBE_STRUCT(UPIPayment, (), (id, payee, amountPaise, number, link))

// What a payment prints at each till: "slip", "a4" or "ask".
struct ReceiptFormats {
  std::string reception = "slip";
  std::string pharmacy = "slip";
};
BOOST_DESCRIBE_STRUCT(ReceiptFormats, (), (reception, pharmacy))

// The formats stored for the tills (q::bill_receipt_formats; none or empty where a till has no
// setting): a till with none keeps "slip".
ReceiptFormats receiptFormats(const std::optional<std::string>& reception, const std::optional<std::string>& pharmacy);

}  // namespace sv::service
