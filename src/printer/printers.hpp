#pragma once
// The printer the clinic chose for each kind of page, kept in the settings under "printer."
// followed by the kind.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace boost::json {
class value;
}
namespace sv {
class Ctx;
namespace json {
class Writer;
}
namespace store {
class DB;
}
}  // namespace sv

namespace sv::printer {

// Page kind to printer name, in order: as read back every page kind in the order of pageKinds
// (slip, a4, a5, label), an unset kind holding the empty text; as sent to be saved, the kinds
// the request names. One JSON object in that order.
struct PrinterChoices {
  std::vector<std::pair<std::string, std::string>> kinds;

  PrinterChoices() = default;
  PrinterChoices(std::initializer_list<std::pair<std::string, std::string>> k) : kinds(k) {}
  bool operator==(const PrinterChoices&) const = default;
};
void writeJson(json::Writer& w, const PrinterChoices& c);
void readJson(const boost::json::value& j, PrinterChoices& c);

class Printers {
 public:
  explicit Printers(store::DB& db) : db_(db) {}

  // Every page kind, each with its printer or the empty text.
  PrinterChoices Choices(const Ctx& ctx) const;
  // Stores the kinds given, each name trimmed (the empty text clears a choice). A kind that is
  // not a page kind refuses the whole save with "no such kind of page: "legal"".
  void Save(const Ctx& ctx, const PrinterChoices& choices) const;

 private:
  store::DB& db_;
};

}  // namespace sv::printer
