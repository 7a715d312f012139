#pragma once
// Reading a multipart/form-data body (a file sent from the browser). The parts are views into the
// request's body, which the server has already bounded by the route's limit.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace sv::http {

struct FormPart {
  std::string name;      // the field's name
  std::string filename;  // as the browser sent it; empty for a plain field
  std::string_view body;
};

// The parts of the request's form; nothing when the body is not a multipart form that reads
// to its closing boundary.
std::optional<std::vector<FormPart>> readForm(const Request& req);

}  // namespace sv::http
