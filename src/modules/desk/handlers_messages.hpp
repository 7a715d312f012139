#pragma once
// How the routes that queue or open a patient message answer: what the screen should do instead
// (phone the patient; nothing to open in cloud mode) is 409 with the sentence, the rest as respond.

#include <exception>

#include "core/log.hpp"
#include "http/message.hpp"

namespace sv::http {

void respondMessage(Response& res, const std::exception& error, const Logger& log);

}  // namespace sv::http
