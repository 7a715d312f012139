#include "printer/printers.hpp"

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "domain/pages.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::printer {

namespace {
constexpr std::string_view Prefix = "printer.";
}

PrinterChoices Printers::Choices(const Ctx& ctx) const {
  PrinterChoices choices;
  for (const auto& k : pageKinds()) choices[std::string(k.key)] = "";
  std::vector<store::Setting> rows;
  try {
    rows = store::settingsWithPrefix(ctx, db_, Prefix);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the printers chosen");
  }
  for (const auto& [key, value] : rows) {
    auto kind = key.substr(Prefix.size());
    auto it = choices.find(kind);
    if (it == choices.end() || !it->second.empty()) continue;  // not a page kind, or already chosen
    it->second = value;
  }
  return choices;
}

void Printers::Save(const Ctx& ctx, const PrinterChoices& choices) const {
  // Every kind is checked before anything is stored, so a refused save changes nothing.
  for (const auto& [kind, name] : choices)
    if (!findPageKind(kind)) throw refuse("no such kind of page: " + quote(kind));
  db_.InTx(ctx, [&](store::Tx& tx) {
    for (const auto& [kind, name] : choices) {
      try {
        store::putSetting(ctx, store::On(db_, tx), std::string(Prefix) + kind, trimSpace(name));
      } catch (const std::exception& e) {
        throw wrapf(e, "saving the printer for {}", kind);
      }
    }
  });
}

}  // namespace sv::printer
