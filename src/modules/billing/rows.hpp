#pragma once
// The rows billing's named statements read (queries.sql), where no record of the service has
// exactly their columns. Each member is bound to the column of its name.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/kinds.hpp"
#include "domain/money.hpp"

namespace sv::service {

// ---- Bills and their lines ----

struct RateItemLine {
  std::string name;
  Category category;
  Routing routesTo;
  Paise ratePaise;
  std::int64_t gstRateBp = 0;
  bool isOpenPrice = false;
  std::string modality;
};
BOOST_DESCRIBE_STRUCT(RateItemLine, (), (name, category, routesTo, ratePaise, gstRateBp, isOpenPrice, modality))

// How many more of a rate-card item a stay package still covers.
struct PackageAllowance {
  std::int64_t rateItemId = 0;
  std::int64_t allowance = 0;
};
BOOST_DESCRIBE_STRUCT(PackageAllowance, (), (rateItemId, allowance))

struct BillHead {
  std::string status;
  std::optional<std::int64_t> visitId;
  std::int64_t patientId = 0;
};
BOOST_DESCRIBE_STRUCT(BillHead, (), (status, visitId, patientId))

// A line as a change of its quantity or price needs it.
struct LineForChange {
  std::string status;  // the bill's
  Paise unitPricePaise;
  Paise discountPaise;
  std::int64_t gstRateBp = 0;
  std::optional<std::int64_t> medicineId;
  std::optional<std::int64_t> packageId;
  std::optional<std::int64_t> inPackageId;
  bool isCustom = false;
};
BOOST_DESCRIBE_STRUCT(LineForChange, (),
                      (status, unitPricePaise, discountPaise, gstRateBp, medicineId, packageId, inPackageId, isCustom))

// A line as a ward return takes units off it.
struct LineForReturn {
  std::string status;  // the bill's
  std::int64_t invoiceId = 0;
  std::int64_t qty = 0;
  Paise unitPricePaise;
  Paise discountPaise;
  Paise gstPaise;
  std::int64_t gstRateBp = 0;
};
BOOST_DESCRIBE_STRUCT(LineForReturn, (), (status, invoiceId, qty, unitPricePaise, discountPaise, gstPaise, gstRateBp))

struct InvoiceHead {
  std::int64_t id = 0;
  std::string number;
  std::int64_t patientId = 0;
  std::optional<std::int64_t> visitId;
  InvoiceStatus status;
  Till till;
  Paise subtotalPaise;
  Paise discountPaise;
  Paise totalPaise;
  Paise taxPaise;
  std::optional<Time> paidAt;
  Time createdAt{};
  Paise paidPaise;
};
BOOST_DESCRIBE_STRUCT(InvoiceHead, (),
                      (id, number, patientId, visitId, status, till, subtotalPaise, discountPaise, totalPaise, taxPaise,
                       paidAt, createdAt, paidPaise))

struct InvoiceLine {
  std::int64_t id = 0;
  std::int64_t invoiceId = 0;
  std::optional<std::int64_t> rateItemId;
  std::string description;
  Category category;
  std::int64_t qty = 0;
  Paise unitPricePaise;
  Paise discountPaise;
  Paise amountPaise;
  std::int64_t gstRateBp = 0;
  Paise gstPaise;
  bool isCustom = false;
  std::optional<std::int64_t> packageId;
};
BOOST_DESCRIBE_STRUCT(InvoiceLine, (),
                      (id, invoiceId, rateItemId, description, category, qty, unitPricePaise, discountPaise,
                       amountPaise, gstRateBp, gstPaise, isCustom, packageId))

// What a line charges before its discount, for a discount on it.
struct LineCharge {
  std::int64_t id = 0;
  Paise grossPaise;
  Paise discountPaise;
  std::int64_t gstRateBp = 0;
};
BOOST_DESCRIBE_STRUCT(LineCharge, (), (id, grossPaise, discountPaise, gstRateBp))

struct BillForPayment {
  std::string status;
  Paise subtotalPaise;
  Paise discountPaise;
};
BOOST_DESCRIBE_STRUCT(BillForPayment, (), (status, subtotalPaise, discountPaise))

// An order of a bill held until it is paid.
struct HeldOrder {
  std::int64_t id = 0;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(HeldOrder, (), (id, kind))

// ---- Packages ----

struct PackageHead {
  std::string name;
  std::string kind;
  Paise pricePaise;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(PackageHead, (), (name, kind, pricePaise, active))

// A rate-card item as the rules of a package's pieces look at it.
struct PackageItemCheck {
  bool active = false;
  bool isOpenPrice = false;
  std::string routesTo;
  std::string category;
};
BOOST_DESCRIBE_STRUCT(PackageItemCheck, (), (active, isOpenPrice, routesTo, category))

struct PackageRow {
  std::int64_t id = 0;
  std::string kind;
  std::int64_t includedDays = 0;
  std::string code;
  std::string name;
  Paise pricePaise;
  std::string instructions;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(PackageRow, (), (id, kind, includedDays, code, name, pricePaise, instructions, active))

// ---- Printed documents ----

struct ClinicBlock {
  std::string name;
  std::optional<std::string> address;
  std::optional<std::string> phone;
  bool gstRegistered = false;
  std::optional<std::string> gstin;
};
BOOST_DESCRIBE_STRUCT(ClinicBlock, (), (name, address, phone, gstRegistered, gstin))

// A bill with its patient and the visit's doctor.
struct ReceiptHead {
  std::string number;
  std::string status;
  std::string till;
  Paise subtotalPaise;
  Paise discountPaise;
  Paise totalPaise;
  std::optional<std::string> paidAt;  // stored UTC text
  std::optional<std::int64_t> visitId;
  std::string name, code;
  std::optional<std::int64_t> age;
  std::string sex, address, phone, token, doctor, quals, regNo;
};
BOOST_DESCRIBE_STRUCT(ReceiptHead, (),
                      (number, status, till, subtotalPaise, discountPaise, totalPaise, paidAt, visitId, name, code, age,
                       sex, address, phone, token, doctor, quals, regNo))

struct ReceiptLine {
  std::int64_t id = 0;
  std::string description;
  std::string category;
  std::int64_t qty = 0;
  Paise unitPricePaise;
  Paise discountPaise;
  Paise amountPaise;
  std::int64_t gstRateBp = 0;
  Paise gstPaise;
  std::string hsn, batch, expiry, instructions;
};
BOOST_DESCRIBE_STRUCT(ReceiptLine, (),
                      (id, description, category, qty, unitPricePaise, discountPaise, amountPaise, gstRateBp, gstPaise,
                       hsn, batch, expiry, instructions))

// A visit with its patient and doctor, for a token slip.
struct TokenVisit {
  std::string name, code;
  std::optional<std::int64_t> age;
  std::string sex, address, phone, token, doctor, quals, regNo, room;
};
BOOST_DESCRIBE_STRUCT(TokenVisit, (), (name, code, age, sex, address, phone, token, doctor, quals, regNo, room))

struct CreditNoteHead {
  std::int64_t invoiceId = 0;
  std::string number, mode, reference, reason, note;
  Paise amountPaise;
  std::string givenBy, approvedBy;
  std::string createdAt;  // stored UTC text
  std::string billNumber;
};
BOOST_DESCRIBE_STRUCT(CreditNoteHead, (),
                      (invoiceId, number, mode, reference, reason, note, amountPaise, givenBy, approvedBy, createdAt,
                       billNumber))

struct CreditNoteLine {
  std::string description;
  std::int64_t qty = 0;
  Paise unitPricePaise;
  Paise amountPaise;
  std::int64_t gstRateBp = 0;
  Paise gstPaise;
};
BOOST_DESCRIBE_STRUCT(CreditNoteLine, (), (description, qty, unitPricePaise, amountPaise, gstRateBp, gstPaise))

// ---- Refunds ----

struct RefundHead {
  std::int64_t id = 0;
  std::string number;
  std::int64_t invoiceId = 0;
  Till till;
  std::string mode, reference;
  Paise amountPaise;
  Paise gstPaise;
  std::string reason, note, givenBy, approvedBy;
  std::string createdAt;  // stored UTC text
};
BOOST_DESCRIBE_STRUCT(RefundHead, (),
                      (id, number, invoiceId, till, mode, reference, amountPaise, gstPaise, reason, note, givenBy,
                       approvedBy, createdAt))

// A paid bill with its patient and visit, for its refund plan.
struct PlanHead {
  std::int64_t invoiceId = 0;
  std::int64_t patientId = 0;
  std::string number;
  Till till;
  InvoiceStatus status;
  Paise totalPaise;
  std::optional<std::int64_t> visitId;
  std::optional<std::string> visitStatus;
  std::optional<std::string> token;
  std::optional<std::string> paidAt;  // stored UTC text
  std::string patientName;
};
BOOST_DESCRIBE_STRUCT(PlanHead, (),
                      (invoiceId, patientId, number, till, status, totalPaise, visitId, visitStatus, token, paidAt,
                       patientName))

// A bill line with what was given back on it and its first order.
struct PlanLine {
  std::int64_t itemId = 0;
  std::string description;
  Category category;
  std::int64_t qty = 0;
  Paise paidPaise;
  Paise gstPaise;
  bool medicine = false;
  Paise refundedPaise;
  std::int64_t returned = 0;
  std::string orderKind;
  std::string orderStatus;
};
BOOST_DESCRIBE_STRUCT(PlanLine, (),
                      (itemId, description, category, qty, paidPaise, gstPaise, medicine, refundedPaise, returned,
                       orderKind, orderStatus))

// ---- The rate card, UPI and the tills ----

struct RateCardRow {
  std::int64_t id = 0;
  std::string code, name;
  Category category;
  Routing routesTo;
  std::string resultType, unit;
  std::optional<double> refLow, refHigh, panicLow, panicHigh;
  Paise ratePaise;
  std::string perUnitLabel;
  bool isOpenPrice = false;
  std::int64_t gstRateBp = 0;
  std::string hsn;
  bool active = false;
  std::string modality, reportedBy, tube;
  std::optional<Time> retiredAt;  // of a retired item only
};
BOOST_DESCRIBE_STRUCT(RateCardRow, (),
                      (id, code, name, category, routesTo, resultType, unit, refLow, refHigh, panicLow, panicHigh,
                       ratePaise, perUnitLabel, isOpenPrice, gstRateBp, hsn, active, modality, reportedBy, tube,
                       retiredAt))

struct RateItemPrice {
  std::string name;
  Paise currentPaise;
};
BOOST_DESCRIBE_STRUCT(RateItemPrice, (), (name, currentPaise))

struct BillOwed {
  std::string number;
  std::string status;
  Paise owedPaise;
};
BOOST_DESCRIBE_STRUCT(BillOwed, (), (number, status, owedPaise))

// The sums over a bill's lines that its totals are.
struct BillLineSums {
  std::int64_t subtotalPaise = 0;
  std::int64_t discountPaise = 0;
  std::int64_t taxPaise = 0;
};
BOOST_DESCRIBE_STRUCT(BillLineSums, (), (subtotalPaise, discountPaise, taxPaise))

}  // namespace sv::service
