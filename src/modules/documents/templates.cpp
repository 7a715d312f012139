/*
 * Keeps prescription templates in the database, with the drug, order and advised lists held as
 * JSON text that Save encodes and List decodes. Saving over, deleting and starring a template
 * first go through mine, which tells a missing template from another owner's; their statements are
 * then given the caller's id as well. Copy is built from List and Save, so it reaches just what
 * the caller can see and obeys the same rules as a template typed by hand.
 */
#include "modules/documents/templates.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "modules/documents/document_rows.hpp"
#include "modules/documents/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// A stored list column; the server wrote it, so a text that does not read is a fault.
template <typename T>
std::vector<T> listOf(const std::string& text) {
  std::vector<T> out;
  json::decode(text, out);
  return out;
}

// A unique-key failure of a save is the owner's name used twice.
template <typename F>
auto named(F&& write) {
  // Gives back whatever the write gives, an id or a row count; failures other than the unique key
  // pass through unchanged.
  try {
    return write();
  } catch (const Error& e) {
    if (store::IsUniqueViolation(e)) throw refuse(ErrTemplateNameTaken, 409);
    throw;
  }
}

}  // namespace

Templates::Templates(store::DB& db) : db_(&db) {}

std::vector<RxTemplate> Templates::List(const Ctx& ctx, std::int64_t staffId) const {
  std::vector<RxTemplate> out;
  for (auto& t : db_->All(ctx, q::document_templates_seen, staffId, staffId, staffId))
    out.push_back({.id = t.id,
                   .name = std::move(t.name),
                   .diagnosis = std::move(t.diagnosis),
                   .advice = std::move(t.advice),
                   .prescription = listOf<PrescriptionLine>(t.prescription),
                   .orders = listOf<TemplateOrder>(t.orders),
                   .advised = listOf<AdvisedLine>(t.advised),
                   .starred = t.starred,
                   .shared = t.shared,
                   .used = t.used,
                   .mine = t.mine,
                   .owner = std::move(t.owner)});
  return out;
}

std::int64_t Templates::Save(const Ctx& ctx, std::int64_t staffId, const RxTemplate& in) const {
  const std::string name(trimSpace(in.name));
  if (name.empty()) throw refuse(ErrTemplateName, 400);
  // Rows with a blank drug are dropped before the emptiness test below, so a form holding nothing
  // but blank rows counts as empty.
  std::vector<PrescriptionLine> drugs;
  std::copy_if(in.prescription.begin(), in.prescription.end(), std::back_inserter(drugs),
               [](const PrescriptionLine& l) { return !trimSpace(l.drug).empty(); });
  const std::string diagnosis(trimSpace(in.diagnosis)), advice(trimSpace(in.advice));
  // A diagnosis alone is not enough to make a template.
  if (drugs.empty() && in.orders.empty() && in.advised.empty() && advice.empty()) throw refuse(ErrTemplateEmpty, 400);
  // Runs for changes as well as new templates: one retired test refuses the whole save before
  // anything is written.
  for (const auto& o : in.orders) {
    if (db_->Value<std::int64_t>(ctx, q::document_rate_item_active, o.rateItemId) == 0)
      throw refuse(ErrTemplateRetiredTest, 400);
  }
  const auto prescription = json::encode(drugs), orders = json::encode(in.orders), advised = json::encode(in.advised);

  if (in.id == 0)
    return named([&] {
      return db_->InsertID(ctx, q::document_template_insert, staffId, name, diagnosis, advice, prescription, orders,
                           advised, in.starred, in.shared);
    });
  // Gives the precise refusal first; the update by itself could only report that no row matched.
  mine(ctx, staffId, in.id);
  auto changed = named([&] {
    return db_->Exec(ctx, q::document_template_update, name, diagnosis, advice, prescription, orders, advised,
                     in.starred, in.shared, in.id, staffId);
  });
  if (changed.rowsAffected == 0) throw Error(ErrNotFound);  // deleted since it was checked
  return in.id;
}

void Templates::mine(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const {
  const auto owner = db_->Maybe<std::int64_t>(ctx, q::document_template_owner, id);
  if (!owner) throw Error(ErrNotFound);
  if (*owner != staffId) throw refuse(ErrTemplateNotMine, 409);
}

void Templates::Delete(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const {
  mine(ctx, staffId, id);
  db_->Exec(ctx, q::document_template_delete, id, staffId);
}

void Templates::Star(const Ctx& ctx, std::int64_t staffId, std::int64_t id, bool on) const {
  mine(ctx, staffId, id);
  db_->Exec(ctx, q::document_template_star, on, id, staffId);
}

// Searching the caller's own list makes a template they cannot see look the same as one that does
// not exist.
std::int64_t Templates::Copy(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const {
  const auto seen = List(ctx, staffId);
  auto it = std::find_if(seen.begin(), seen.end(), [&](const RxTemplate& t) { return t.id == id; });
  if (it == seen.end()) throw Error(ErrNotFound);
  RxTemplate copy = *it;
  // Id 0 sends Save down its insert path.
  copy.id = 0;
  copy.starred = copy.shared = false;
  std::set<std::string, std::less<>> taken;
  for (const auto& t : seen)
    if (t.mine) taken.insert(t.name);
  // The number is put after the source's name each time, not after the last try: with "Fever" and
  // "Fever (2)" taken, the copy becomes "Fever (3)". Only the caller's own names count, so a
  // shared template may keep its name.
  for (int n = 2; taken.contains(copy.name); ++n) copy.name = fmt::format("{} ({})", it->name, n);
  return Save(ctx, staffId, copy);
}

// Skips mine because a shared template may be used by others; the row count alone decides whether
// it was found.
void Templates::Used(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const {
  if (db_->Exec(ctx, q::document_template_used, id, staffId).rowsAffected == 0) throw Error(ErrNotFound);
}

}  // namespace sv::service
