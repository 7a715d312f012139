#pragma once
// Reset and invitation mails: the link and the two messages, shared by the reset endpoints and
// the staff directory (which invites the people it adds in the hosted edition).

#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "http/deps.hpp"
#include "http/message.hpp"

namespace sv::http {

// https://<public host>/reset?token=<token>
std::string resetLink(const Deps& d, std::string_view token);
// Sends the reset mail; a failure is logged with the address, never the link.
void deliverReset(const Deps& d, const Request& req, const auth::Reset& r);
// Sends the invitation mail naming the clinic; failures as for deliverReset.
void deliverInvite(const Deps& d, const Request& req, const auth::Reset& r, std::string_view clinicName);

}  // namespace sv::http
