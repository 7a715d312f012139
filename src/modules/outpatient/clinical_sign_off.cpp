// The pathologist's signature. While the clinic wants it, a released lab result waits on the
// pathologist's list with its order in progress; signing completes the order and tells the
// ordering doctor, as completion without sign-off would have.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/decimal.hpp"
#include "modules/billing/printing.hpp"
#include "modules/outpatient/clinical.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

constexpr std::string_view kSignOffKey = "lab.pathologist_signoff";

// One value as the pathologist reads it: "Glucose 62 mg/dL (low)".
std::string valueLine(std::string_view analyte, const std::optional<double>& num, std::string_view text,
                      std::string_view unit, std::string_view flag) {
  std::string line;
  line.append(analyte).append(" ").append(num ? plainDecimal(*num) : std::string(text)).append(" ").append(unit);
  line = std::string(trimSpace(line));
  if (flag != "normal") line.append(" (").append(flag).append(")");
  return line;
}

}  // namespace

bool PathologistSignOff(const Ctx& ctx, store::On on) { return store::getSetting(ctx, on, kSignOffKey) == "1"; }

void Clinical::SetPathologistSignOff(const Ctx& ctx, bool on) const {
  store::putSetting(ctx, *db_, kSignOffKey, on ? "1" : "0");
}

std::vector<service::ToSign> Clinical::ToSign(const Ctx& ctx) const {
  std::vector<service::ToSign> out;
  try {
    auto rows = db_->Query(
        ctx,
        "SELECT r.id, r.order_id, r.number, p.name, p.age_years, p.sex, o.description, COALESCE(s.name, ''), "
        "CAST(r.verified_at AS TEXT), "
        "CASE WHEN EXISTS (SELECT 1 FROM critical_calls c WHERE c.order_id = o.id) THEN 1 ELSE 0 END, "
        "x.analyte, x.value_num, x.value_text, x.unit, x.flag "
        "FROM lab_results r JOIN orders o ON o.id = r.order_id JOIN visits v ON v.id = o.visit_id "
        "JOIN patients p ON p.id = v.patient_id LEFT JOIN staff s ON s.id = r.entered_by "
        "LEFT JOIN lab_result_values x ON x.lab_result_id = r.id "
        "WHERE r.verified_at IS NOT NULL AND r.signed_at IS NULL AND o.status = 'in_progress' "
        "ORDER BY r.verified_at, r.id, x.sort_order, x.id");
    while (rows.next()) {
      service::ToSign t;
      std::optional<std::int64_t> age;
      std::string sex, verifiedAt;
      std::optional<std::string> analyte, text, unit, flag;
      std::optional<double> num;
      rows.scan(t.resultId, t.orderId, t.number, t.patient, age, sex, t.test, t.enteredBy, verifiedAt, t.critical,
                analyte, num, text, unit, flag);
      if (out.empty() || out.back().resultId != t.resultId) {
        t.ageSex = ageSex(age, sex);
        if (auto when = ParseSQLTime(verifiedAt)) t.verifiedAt = clock12(*when);
        out.push_back(std::move(t));
      }
      auto& report = out.back();
      if (!analyte) continue;
      const std::string f = flag.value_or("normal");
      if (!report.summary.empty()) report.summary += " · ";
      report.summary += valueLine(*analyte, num, text.value_or(""), unit.value_or(""), f);
      if (f != "normal") report.flagged = true;
    }
  } catch (const Error& e) {
    throw wrap(e, "reading the reports to sign");
  }
  return out;
}

std::int64_t Clinical::Sign(const Ctx& ctx, const std::vector<std::int64_t>& resultIds, const Staff& signer) const {
  bool pathologist = false;  // a mark that cannot be read is no mark
  orNone(ctx, log_, "reading whether the signer signs lab reports", {AnyFault},
         [&] { db_->QueryRow(ctx, "SELECT signs_lab_reports FROM staff WHERE id = ?", signer.id).found(pathologist); });
  if (!pathologist) throw refuse(ErrNotPathologist, 400);

  std::int64_t signedCount = 0;
  for (auto id : resultIds) {
    struct {
      std::int64_t orderId = 0, visitId = 0, orderedBy = 0;
      std::string description;
    } o;
    bool signedNow = false;
    // The report is read locked, so of two signers at once the second finds it signed; the
    // signature and the order's completion stand or fall together.
    db_->InTx(ctx, [&](store::Tx& tx) {
      if (!tx.QueryRow(ctx,
                       "SELECT o.id, o.visit_id, COALESCE(o.ordered_by, 0), o.description "
                       "FROM lab_results r JOIN orders o ON o.id = r.order_id "
                       "WHERE r.id = ? AND r.verified_at IS NOT NULL AND r.signed_at IS NULL "
                       "AND o.status = 'in_progress' FOR UPDATE",
                       id)
               .found(o.orderId, o.visitId, o.orderedBy, o.description))
        return;
      const Time now = clock_->now();
      if (tx.Exec(ctx, "UPDATE lab_results SET signed_by = ?, signed_at = ? WHERE id = ? AND signed_at IS NULL",
                  signer.id, now, id)
              .rowsAffected == 0)
        return;
      tx.Exec(ctx, "UPDATE orders SET status = 'completed', completed_at = ? WHERE id = ? AND status = 'in_progress'",
              now, o.orderId);
      signedNow = true;
    });
    if (!signedNow) continue;
    ++signedCount;
    resultReady(ctx, o.orderId, o.visitId, o.orderedBy, "lab", o.description);
  }
  return signedCount;
}

}  // namespace sv::service
