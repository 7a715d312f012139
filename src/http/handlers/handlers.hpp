#pragma once
// The handler registry: each domain's file of handlers adds its constructors by name, and the
// route table refers to them by those names.

#include <map>
#include <string_view>

#include "http/deps.hpp"
#include "http/message.hpp"

namespace sv::http {

using HandlerFactory = Handler (*)(const Deps&);
using Registry = std::map<std::string_view, HandlerFactory, std::less<>>;

// Every built handler, by constructor name.
const Registry& handlerRegistry();

// One per domain file of handlers.
void addFrameHandlers(Registry& r);
void addFeedHandlers(Registry& r);
void addPWAHandlers(Registry& r);
void addAuthHandlers(Registry& r);

}  // namespace sv::http
