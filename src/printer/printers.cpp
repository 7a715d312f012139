/*
 * Carries the chosen printers between JSON, PrinterChoices and the settings rows. Choices lists
 * every page kind with an empty name, then fills in names from the stored rows; Save writes rows
 * under the same prefixed keys. Save touches only the kinds it is given, so a partial request
 * leaves the other choices as they were.
 */
#include "printer/printers.hpp"

#include <algorithm>

#include <boost/json/value.hpp>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "domain/pages.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::printer {

namespace {
constexpr std::string_view Prefix = "printer.";
}

void writeJson(json::Writer& w, const PrinterChoices& c) {
  w.beginObject();
  for (const auto& [kind, name] : c.kinds) {
    w.key(kind);
    w.string(name);
  }
  w.endObject();
}

void readJson(const boost::json::value& j, PrinterChoices& c) {
  if (!j.is_object()) json::detail::typeError("an object");
  c.kinds.clear();
  for (const auto& kv : j.get_object()) {
    std::string name;
    try {
      json::read(kv.value(), name);
    } catch (const json::TypeError& e) {
      // Adds the key to the error, so that it tells which kind had the wrong type.
      throw e.within(kv.key());
    }
    c.kinds.emplace_back(std::string(kv.key()), std::move(name));
  }
}

PrinterChoices Printers::Choices(const Ctx& ctx) const {
  PrinterChoices choices;
  // This list fixes both the order of the answer and the kinds a stored row may fill.
  for (const auto& k : pageKinds()) choices.kinds.emplace_back(std::string(k.key), "");
  std::vector<store::Setting> rows;
  try {
    rows = store::settingsWithPrefix(ctx, db_, Prefix);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the printers chosen");
  }
  for (const auto& [key, value] : rows) {
    // The key "printer.a4" leaves "a4", which is looked up among the kinds listed above.
    auto kind = key.substr(Prefix.size());
    auto it = std::ranges::find(choices.kinds, kind, &std::pair<std::string, std::string>::first);
    // An empty stored name does not count as chosen, so a later row for the same kind could still
    // fill it.
    if (it == choices.kinds.end() || !it->second.empty()) continue;  // not a page kind, or already chosen
    it->second = value;
  }
  return choices;
}

void Printers::Save(const Ctx& ctx, const PrinterChoices& choices) const {
  // Every kind is checked before anything is stored, so a refused save changes nothing.
  for (const auto& [kind, name] : choices.kinds)
    if (!findPageKind(kind)) throw refuse("no such kind of page: " + quote(kind));
  db_.InTx(ctx, [&](store::Tx& tx) {
    for (const auto& [kind, name] : choices.kinds) {
      try {
        store::putSetting(ctx, store::On(db_, tx), std::string(Prefix) + kind, trimSpace(name));
      } catch (const std::exception& e) {
        throw wrapf(e, "saving the printer for {}", kind);
      }
    }
  });
}

}  // namespace sv::printer
