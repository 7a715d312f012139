#pragma once
// Clinic binding of requests. In the clinic edition there is one clinic and binding does
// nothing; the hosted edition's binding comes with its PostgreSQL storage.

#include "http/deps.hpp"
#include "http/message.hpp"

namespace sv::http {

Middleware withClinic(const Deps& deps);

}  // namespace sv::http
