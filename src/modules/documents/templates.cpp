#include "modules/documents/templates.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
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
  try {
    auto rows = db_->Query(ctx,
                           "SELECT t.id, t.name, t.diagnosis, t.advice, t.prescription, t.orders, t.advised, t.starred, "
                           "t.shared, t.used, t.staff_id = ?, COALESCE(s.name, '') FROM rx_templates t "
                           "LEFT JOIN staff s ON s.id = t.staff_id WHERE t.staff_id = ? OR t.shared = 1 "
                           "ORDER BY CASE WHEN t.staff_id = ? THEN 0 ELSE 1 END, t.starred DESC, t.used DESC, t.name",
                           staffId, staffId, staffId);
    while (rows.next()) {
      RxTemplate t;
      std::string prescription, orders, advised;
      rows.scan(t.id, t.name, t.diagnosis, t.advice, prescription, orders, advised, t.starred, t.shared, t.used, t.mine,
                t.owner);
      t.prescription = listOf<PrescriptionLine>(prescription);
      t.orders = listOf<TemplateOrder>(orders);
      t.advised = listOf<AdvisedLine>(advised);
      out.push_back(std::move(t));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading templates");
  }
  return out;
}

std::int64_t Templates::Save(const Ctx& ctx, std::int64_t staffId, const RxTemplate& in) const {
  const std::string name(trimSpace(in.name));
  if (name.empty()) throw refuse(ErrTemplateName, 400);
  std::vector<PrescriptionLine> drugs;
  std::copy_if(in.prescription.begin(), in.prescription.end(), std::back_inserter(drugs),
               [](const PrescriptionLine& l) { return !trimSpace(l.drug).empty(); });
  const std::string diagnosis(trimSpace(in.diagnosis)), advice(trimSpace(in.advice));
  if (drugs.empty() && in.orders.empty() && in.advised.empty() && advice.empty()) throw refuse(ErrTemplateEmpty, 400);
  for (const auto& o : in.orders) {
    std::int64_t n = 0;
    db_->QueryRow(ctx, "SELECT COUNT(*) FROM rate_items WHERE id = ? AND active = 1", o.rateItemId).scan(n);
    if (n == 0) throw refuse(ErrTemplateRetiredTest, 400);
  }
  const auto prescription = json::encode(drugs), orders = json::encode(in.orders), advised = json::encode(in.advised);

  if (in.id == 0)
    return named([&] {
      return db_->InsertID(ctx, nullptr,
                           "INSERT INTO rx_templates (staff_id, name, diagnosis, advice, prescription, orders, advised, "
                           "starred, shared) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           staffId, name, diagnosis, advice, prescription, orders, advised, in.starred, in.shared);
    });
  mine(ctx, staffId, in.id);
  auto changed = named([&] {
    return db_->Exec(ctx,
                     "UPDATE rx_templates SET name = ?, diagnosis = ?, advice = ?, prescription = ?, orders = ?, "
                     "advised = ?, starred = ?, shared = ?, updated_at = CURRENT_TIMESTAMP "
                     "WHERE id = ? AND staff_id = ?",
                     name, diagnosis, advice, prescription, orders, advised, in.starred, in.shared, in.id, staffId);
  });
  if (changed.rowsAffected == 0) throw Error(ErrNotFound);  // deleted since it was checked
  return in.id;
}

void Templates::mine(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const {
  std::int64_t owner = 0;
  if (!db_->QueryRow(ctx, "SELECT staff_id FROM rx_templates WHERE id = ?", id).found(owner)) throw Error(ErrNotFound);
  if (owner != staffId) throw refuse(ErrTemplateNotMine, 409);
}

void Templates::Delete(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const {
  mine(ctx, staffId, id);
  db_->Exec(ctx, "DELETE FROM rx_templates WHERE id = ? AND staff_id = ?", id, staffId);
}

void Templates::Star(const Ctx& ctx, std::int64_t staffId, std::int64_t id, bool on) const {
  mine(ctx, staffId, id);
  db_->Exec(ctx, "UPDATE rx_templates SET starred = ? WHERE id = ? AND staff_id = ?", on, id, staffId);
}

std::int64_t Templates::Copy(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const {
  const auto seen = List(ctx, staffId);
  auto it = std::find_if(seen.begin(), seen.end(), [&](const RxTemplate& t) { return t.id == id; });
  if (it == seen.end()) throw Error(ErrNotFound);
  RxTemplate copy = *it;
  copy.id = 0;
  copy.starred = copy.shared = false;
  std::set<std::string, std::less<>> taken;
  for (const auto& t : seen)
    if (t.mine) taken.insert(t.name);
  for (int n = 2; taken.contains(copy.name); ++n) copy.name = fmt::format("{} ({})", it->name, n);
  return Save(ctx, staffId, copy);
}

void Templates::Used(const Ctx& ctx, std::int64_t staffId, std::int64_t id) const {
  if (db_->Exec(ctx, "UPDATE rx_templates SET used = used + 1 WHERE id = ? AND (staff_id = ? OR shared = 1)", id,
                staffId)
          .rowsAffected == 0)
    throw Error(ErrNotFound);
}

}  // namespace sv::service
