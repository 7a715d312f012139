#pragma once
// The printer the clinic chose for each kind of page, kept in the settings under "printer."
// followed by the kind.

#include <map>
#include <string>

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::printer {

// Page kind to printer name; an unset kind holds the empty text.
using PrinterChoices = std::map<std::string, std::string>;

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
