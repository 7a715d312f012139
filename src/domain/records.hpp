#pragma once
// The records every domain subsystem shares: a staff member, a patient, a visit, a bill and its
// lines, a rate-card item. They carry data only; the subsystem that owns a table fills them.
// Members are named as their JSON keys and listed in JSON order; `Omit` and `Optional` mark
// the members left out when empty or absent. Ids are signed 64-bit integers.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/kinds.hpp"
#include "domain/money.hpp"

namespace sv {

// A staff member as every subsystem sees them.
struct Staff {
  std::int64_t id = 0;
  std::string name;
  Role role;  // the role the staff row names
  Omit<std::string> speciality;
  Omit<std::string> qualifications;  // printed under the doctor's name
  Omit<std::string> councilRegNo;    // medical council registration number
  std::int64_t discountCapPercent = 0;  // 0 to 100: the largest discount this person may approve
  bool canApproveDiscount = false;      // others may only suggest one
  bool active = false;
  bool practises = false;  // sees patients as a doctor
  bool reportsRadiology = false;
  bool signsLabReports = false;
  // The merged permissions of the roles held: permission key to scope.
  Omit<std::map<std::string, std::string, std::less<>>> permissions;
};
BOOST_DESCRIBE_STRUCT(Staff, (),
                      (id, name, role, speciality, qualifications, councilRegNo, discountCapPercent, canApproveDiscount,
                       active, practises, reportsRadiology, signsLabReports, permissions))

struct Patient {
  std::int64_t id = 0;
  std::string code;  // the patient code shown to staff
  std::string name;
  std::string phone;
  Optional<std::int64_t> ageYears;
  Omit<std::string> dateOfBirth;  // YYYY-MM-DD
  Omit<std::string> sex;          // "", "male", "female" or "other"
  Omit<std::string> bloodGroup;
  Omit<std::string> address;
  Omit<std::string> allergies;
  Omit<std::string> conditions;
  Omit<std::string> aadhaarLast4;  // the full number is never stored
  Omit<std::string> abhaNumber;    // the 14-digit national health ID
  Omit<std::string> abhaAddress;
  Omit<std::string> abhaVerified;  // how the ABHA was proved
  std::string language;            // the language the patient reads; empty means English alone
  bool whatsappConsent = false;    // the patient agreed to be messaged
  Time createdAt{};
  std::string cameThrough;  // "", "walk_in", "doctor", "patient", "camp" or "online"
  Omit<std::string> referrer;
};
BOOST_DESCRIBE_STRUCT(Patient, (),
                      (id, code, name, phone, ageYears, dateOfBirth, sex, bloodGroup, address, allergies, conditions,
                       aadhaarLast4, abhaNumber, abhaAddress, abhaVerified, language, whatsappConsent, createdAt,
                       cameThrough, referrer))

struct Visit {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  Optional<std::string> token;  // the queue token: none until the visit is paid, none for a stay
  std::string tokenDate;        // YYYY-MM-DD, the visit's day (for a stay, the day of admission)
  VisitKind kind;
  Optional<std::int64_t> doctorId;
  Omit<std::string> reason;
  std::string status;  // "registered", "waiting", "with_doctor", "in_service", "closed" or "cancelled"
  Time arrivedAt{};
  Optional<Time> closedAt;
};
BOOST_DESCRIBE_STRUCT(Visit, (), (id, patientId, token, tokenDate, kind, doctorId, reason, status, arrivedAt, closedAt))

// A bill line.
struct InvoiceItem {
  std::int64_t id = 0;
  std::int64_t invoiceId = 0;
  Optional<std::int64_t> rateItemId;  // none for a custom charge
  std::string description;
  Category category;  // copied when the line is made; survives a rate-card edit
  std::int64_t qty = 0;
  Paise unitPricePaise;
  Paise discountPaise;
  Paise amountPaise;  // quantity times unit price less discount
  std::int64_t gstRateBp = 0;  // GST rate in basis points (1200 is 12 %)
  Paise gstPaise;              // GST contained in the amount
  bool isCustom = false;       // a typed charge outside the rate card
  Optional<std::int64_t> packageId;  // the package the line sells
  Omit<std::string> includes;        // the package's parts, as text
};
BOOST_DESCRIBE_STRUCT(InvoiceItem, (),
                      (id, invoiceId, rateItemId, description, category, qty, unitPricePaise, discountPaise, amountPaise,
                       gstRateBp, gstPaise, isCustom, packageId, includes))

// A bill.
struct Invoice {
  std::int64_t id = 0;
  std::string number;  // made with DocumentNumber: "IN" at reception, "PH" at the pharmacy
  std::int64_t patientId = 0;
  Optional<std::int64_t> visitId;
  InvoiceStatus status;
  Till till;
  Paise subtotalPaise;
  Paise discountPaise;
  Paise totalPaise;
  Paise taxPaise;  // GST contained in the total, never added on top
  Paise refundedPaise;
  Paise paidPaise;
  Omit<std::vector<InvoiceItem>> items;
  Optional<Time> paidAt;
  Time createdAt{};
};
BOOST_DESCRIBE_STRUCT(Invoice, (),
                      (id, number, patientId, visitId, status, till, subtotalPaise, discountPaise, totalPaise, taxPaise,
                       refundedPaise, paidPaise, items, paidAt, createdAt))

// A drug line of a prescription, as the consultation form and the prescription templates hold it.
struct PrescriptionLine {
  std::string drug;
  std::string dose;
  std::string frequency;
  std::int64_t days = 0;  // 0 when not given
  std::string instructions;
};
BOOST_DESCRIBE_STRUCT(PrescriptionLine, (), (drug, dose, frequency, days, instructions))

// A test advised to be done outside the clinic.
struct AdvisedLine {
  std::int64_t rateItemId = 0;  // 0 for a freely typed line
  std::string text;
};
BOOST_DESCRIBE_STRUCT(AdvisedLine, (), (rateItemId, text))

// A rate-card item.
struct RateItem {
  std::int64_t id = 0;
  std::string code;  // for example "LAB-CBC"
  std::string name;
  Category category;
  Routing routesTo;
  std::string resultType;  // "none", "number", "multi" or "pdf"
  Omit<std::string> unit;  // of a numeric result
  Optional<double> refLow;  // reference range of a numeric result
  Optional<double> refHigh;
  // A lab item's panic limits: a value past them is held back until someone is told; null for none.
  std::optional<double> panicLow;
  std::optional<double> panicHigh;
  Paise ratePaise;
  Omit<std::string> perUnitLabel;  // for example "per stitch"
  bool isOpenPrice = false;        // the price is typed at billing
  std::int64_t gstRateBp = 0;
  Omit<std::string> hsn;  // goods classification code
  bool active = false;    // retired items stay, inactive
  Omit<std::string> modality;    // "", "xray" or "usg"
  Omit<std::string> reportedBy;  // "radiologist" or "ordering"
  std::string tube;              // the sample tube kind, "" when none
  Optional<Time> retiredAt;
};
BOOST_DESCRIBE_STRUCT(RateItem, (),
                      (id, code, name, category, routesTo, resultType, unit, refLow, refHigh, panicLow, panicHigh,
                       ratePaise, perUnitLabel, isOpenPrice, gstRateBp, hsn, active, modality, reportedBy, tube,
                       retiredAt))

}  // namespace sv
