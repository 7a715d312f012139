#pragma once
// Document numbers and local time stamps.

#include <string>
#include <string_view>

#include "core/time.hpp"

namespace sv {

// The prefixes of document numbers in use.
inline constexpr std::string_view ReceptionBillPrefix = "IN";
inline constexpr std::string_view PharmacyBillPrefix = "PH";
inline constexpr std::string_view CreditNotePrefix = "CN";
inline constexpr std::string_view LabResultPrefix = "LB";
inline constexpr std::string_view RadiologyReportPrefix = "RD";

// The prefix, "-", the local date and time of `t` as YYYYMMDDhhmmss (24-hour clock) and its
// milliseconds as three digits: "IN-20261012153045123". Callers pass the present time.
//
// The number is unique only to the millisecond, so callers that store it make it unique
// themselves: a bill, credit-note or lab-result number is drawn while its counter is held, looked
// up in its own table and, when taken, made again one millisecond later, at most 5 times, before
// the caller gives up.
std::string DocumentNumber(std::string_view prefix, Time t);

// A stored time text as local RFC 3339 without fraction ("2026-10-12T15:30:45+05:30"); a text
// that ParseSQLTime does not read comes back unchanged.
std::string localStamp(std::string_view text);

}  // namespace sv
