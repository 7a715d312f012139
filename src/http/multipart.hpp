#pragma once
// A multipart/form-data body held in memory (the route's limit bounds it): its fields and files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace sv::http {

struct FormPart {
  std::string name;
  std::optional<std::string> fileName;  // only a file part has one
  std::string_view body;                // inside the request's body
};

class Form;
// The request's form, or none when it is not a well-formed one.
std::optional<Form> readForm(const Request& req);

class Form {
 public:
  // Throws when the request is not a well-formed form: no multipart Content-Type or boundary, a
  // part without its header or its closing boundary, too many parts.
  explicit Form(const Request& req);
  // The first file part of that name.
  const FormPart* file(std::string_view name) const;
  // The first plain field of that name.
  std::optional<std::string> field(std::string_view name) const;

 private:
  std::vector<FormPart> parts_;
};

}  // namespace sv::http
