#pragma once
// The analyser models clinics commonly have, so that set-up fills in the protocol, link, baud rate,
// work-list ability and where the host setting sits on the machine; and what each analyser code
// usually stands for (analyte, unit, and the words a rate-card test's name carries), so that the
// codes a machine sends can be matched to the clinic's tests. Fixed tables: nothing is stored.

#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"

namespace sv::analyser {

// One catalogue row as the set-up page gets it.
struct Model {
  std::string key;  // stored with an analyser made from it
  std::string brand;
  std::string name;
  std::string discipline;
  std::string protocol;  // "astm", "hl7", or empty for a model that sends nothing
  bool network = false;
  bool serial = false;
  Optional<bool> waitsToBeCalled;  // true or left out
  Optional<int> baud;              // left out when it has none
  Omit<std::string> worklist;      // "astm" or "mindray"; empty when it cannot ask
  Omit<std::string> menu;          // where the host (LIS) setting is in the machine's menus
  Optional<bool> tested;           // true or left out
  Omit<std::string> note;
  Omit<std::vector<std::string>> codes;  // its discipline's usual codes; only with a protocol
};
BOOST_DESCRIBE_STRUCT(Model, (),
                      (key, brand, name, discipline, protocol, network, serial, waitsToBeCalled, baud, worklist, menu,
                       tested, note, codes))

// The catalogue sorted stably by discipline (byte order), each discipline's rows in their built-in
// order; a fresh copy on every call.
std::vector<Model> Catalogue();

// What an analyser code suggests.
struct CodeHint {
  std::string_view analyte;
  std::string_view unit;
  std::vector<std::string_view> words;  // lower-case pieces of rate-card names of its test
};

// The hint of a code: trimmed and upper-cased, looked up directly, then as an alias, then by the
// part before its first "-" or "_" (directly only); null when none fits.
const CodeHint* Hint(std::string_view code);

}  // namespace sv::analyser
