#pragma once
// A multipart/form-data body: its fields and files. A body held in memory (the route's limit
// bounds it) is read in place; a spooled body (a route of Route::spooled) is read from its file,
// its file parts left there as ranges and opened as streams, so that no part of it is held in
// memory whatever its size, and nothing of it outlives the request.

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace sv::http {

struct FormPart {
  std::string name;
  std::optional<std::string> fileName;  // only a file part has one
  std::string_view body;                // a part of a body in memory, or a plain field of a spooled one
  // A file part of a spooled body: its bytes in the request's body file.
  std::shared_ptr<const BodyFile> file;
  std::uint64_t offset = 0, size = 0;

  // The part's bytes as a stream, wherever they are.
  std::unique_ptr<std::istream> open() const;
};

class Form;
// The request's form, or none when it is not a well-formed one.
std::optional<Form> readForm(const Request& req);

class Form {
 public:
  // Throws when the request is not a well-formed form: no multipart Content-Type or boundary, a
  // part without its header or its closing boundary, too many parts, a plain field of a spooled
  // body over 64 KiB.
  explicit Form(const Request& req);
  // The first file part of that name.
  const FormPart* file(std::string_view name) const;
  // Every file part of that name, in the body's order.
  std::vector<const FormPart*> files(std::string_view name) const;
  // The first plain field of that name.
  std::optional<std::string> field(std::string_view name) const;

 private:
  void readSpooled(const BodyFile& file, std::shared_ptr<const BodyFile> holder, const std::string& boundary);
  std::vector<FormPart> parts_;
  std::vector<std::unique_ptr<std::string>> fields_;  // the plain fields read out of a spooled body
};

// A plain field of the form (empty when absent), bounded as the same member of a JSON body is;
// throws that refusal, naming the field.
std::string boundedField(const Form& form, std::string_view name);

}  // namespace sv::http
