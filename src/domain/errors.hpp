#pragma once
// The domain services' refusals that the HTTP responder knows by identity. Each is owned by the
// service that returns it; they are gathered here because the responder maps them to statuses.

#include "core/error.hpp"

namespace sv::domain {

// Conflicts with what someone else just did (409).
// An order is started or finished only by someone holding its kind's permission (403).
inline const ErrorKind ErrNotYourWork{"that work is another bench's"};
inline const ErrorKind ErrBillSettled{"that bill has already been settled"};
inline const ErrorKind ErrTimeBooked{"that time has just been booked — pick another"};
inline const ErrorKind ErrSessionFull{"that session is full — another session, or another doctor"};
inline const ErrorKind ErrPatientNotWaiting{"that patient is no longer waiting — they may already be with the doctor"};
inline const ErrorKind ErrRefundUnpaid{"only a paid bill can be refunded"};
inline const ErrorKind ErrAppointmentNotWaiting{"that appointment is no longer waiting for the patient"};
inline const ErrorKind ErrRunMovedOn{"that run has moved on — refresh the list"};

// Refusals of the input (400).
inline const ErrorKind ErrDiscountOverLimit{"that discount is above your limit"};
inline const ErrorKind ErrDiscountReason{"a discount needs a reason"};
inline const ErrorKind ErrCustomCharge{"a custom charge needs a description and a price"};
inline const ErrorKind ErrRateCardKeeper{
    "only someone who keeps the rate card may change a price it sets — a lower price for this patient is a discount at "
    "the desk"};
inline const ErrorKind ErrRateChangeReason{"changing a rate card price on a bill needs a reason"};
inline const ErrorKind ErrPriceNotRateCard{
    "that line's price is not the rate card's to change: a medicine sells at its MRP, a package at its own price"};
inline const ErrorKind ErrNothingToPay{"there is nothing to pay on this bill"};
inline const ErrorKind ErrStaySettings{
    "more deposit is asked between 50% and 100% of it; casualty is carried or settled first; the visit and day-care "
    "charges are rate card items"};

}  // namespace sv::domain
