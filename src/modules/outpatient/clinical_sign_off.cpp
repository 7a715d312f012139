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
#include "modules/outpatient/queries.hpp"
#include "modules/outpatient/rows.hpp"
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
  for (auto& row : db_->All(ctx, q::signoff_to_sign)) {
    if (out.empty() || out.back().resultId != row.resultId) {
      service::ToSign t{.resultId = row.resultId,
                        .orderId = row.orderId,
                        .number = std::move(row.number),
                        .patient = std::move(row.patient),
                        .ageSex = ageSex(row.ageYears, row.sex),
                        .test = std::move(row.test),
                        .critical = row.critical,
                        .enteredBy = std::move(row.enteredBy)};
      if (auto when = ParseSQLTime(row.verifiedAt)) t.verifiedAt = clock12(*when);
      out.push_back(std::move(t));
    }
    auto& report = out.back();
    if (!row.analyte) continue;
    const std::string f = row.flag.value_or("normal");
    if (!report.summary.empty()) report.summary += " · ";
    report.summary += valueLine(*row.analyte, row.valueNum, row.valueText.value_or(""), row.unit.value_or(""), f);
    if (f != "normal") report.flagged = true;
  }
  return out;
}

std::int64_t Clinical::Sign(const Ctx& ctx, const std::vector<std::int64_t>& resultIds, const Staff& signer) const {
  bool pathologist = false;  // a mark that cannot be read is no mark
  orNone(ctx, log_, "reading whether the signer signs lab reports", {AnyFault}, [&] {
    pathologist = db_->Maybe<bool>(ctx, q::signoff_signs_lab_reports, signer.id).value_or(false);
  });
  if (!pathologist) throw refuse(ErrNotPathologist, 400);

  std::int64_t signedCount = 0;
  for (auto id : resultIds) {
    SignOffOrder o;
    bool signedNow = false;
    // The report is read locked, so of two signers at once the second finds it signed; the
    // signature and the order's completion stand or fall together.
    db_->InTx(ctx, [&](store::Tx& tx) {
      auto report = tx.Maybe(ctx, q::signoff_lock_report, id);
      if (!report) return;
      o = std::move(*report);
      const Time now = clock_->now();
      if (tx.Exec(ctx, q::signoff_sign_report, signer.id, now, id).rowsAffected == 0) return;
      tx.Exec(ctx, q::signoff_complete_order, now, o.orderId);
      signedNow = true;
    });
    if (!signedNow) continue;
    ++signedCount;
    resultReady(ctx, o.orderId, o.visitId, o.orderedBy, "lab", o.description);
  }
  return signedCount;
}

}  // namespace sv::service
