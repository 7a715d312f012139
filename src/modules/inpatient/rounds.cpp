/*
 * Reads a stay's rounds back and writes a new one in two passes. The first pass only reads and
 * refuses; the second carries the orders out through the medicine chart, the admissions and the
 * observation chart, collecting a line of text for each. The round's own row is written last, from
 * those lines, so it names only orders that went through.
 */
#include "modules/inpatient/rounds.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "domain/records.hpp"
#include "modules/inpatient/chart.hpp"
#include "modules/inpatient/queries.hpp"
#include "modules/inpatient/rows.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/wards.hpp"
#include "store/db.hpp"

namespace sv::service {

std::vector<Round> Rounds::List(const Ctx& ctx, std::int64_t stayId) const {
  std::vector<RoundRow> rows;
  try {
    rows = db_->All(ctx, q::round_list, stayId);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the rounds");
  }
  std::vector<Round> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    Round round{.id = r.id,
                .kind = std::move(r.kind),
                .findings = std::move(r.findings),
                .plan = std::move(r.plan),
                .doctor = std::move(r.doctor)};
    // Save joins the order lines with line breaks and the same character parts them here: "Stopped
    // A\nVisit charged" reads as two orders.
    for (const auto line : splitOn(r.ordersText, '\n')) round.orders.emplace_back(line);
    if (const auto at = ParseSQLTime(r.writtenAt)) round.at = RFC3339(*at);
    out.push_back(std::move(round));
  }
  return out;
}

// Works on its own copy of the round, so trimming and filling in the kind do not reach the caller.
Round Rounds::Save(const Ctx& ctx, std::int64_t stayId, NewRound in, const Staff& by) const {
  in.findings = std::string(trimSpace(in.findings));
  in.plan = std::string(trimSpace(in.plan));
  if (in.kind.empty()) in.kind = "round";
  if (in.kind != "round" && in.kind != "opinion") throw refuse(ErrRoundKind, 400);
  // Tested after the trim, so blanks count as empty. Orders alone do not make a round.
  if (in.findings.empty() && in.plan.empty()) throw refuse(ErrRoundEmpty, 400);
  if (!medCharts_->stayOpen(ctx, stayId).open) throw refuse(ErrChartClosed, 409);
  // Kept whole from the check, because the line written after the stop needs the drug, dose and
  // route.
  std::vector<MedOrder> stopping;
  for (const auto id : in.stop) {
    auto one = medCharts_->orders(ctx, stayId, id);
    if (one.empty()) throw Error(ErrNotFound);
    if (one.front().stop) throw refuse(ErrMedStopped, 409);
    stopping.push_back(std::move(one.front()));
  }
  // Called for its refusals only: the result is dropped, and Order gets the same request below.
  for (const auto& o : in.start) medCharts_->prepare(ctx, stayId, o);
  std::vector<std::string> tests;
  for (const auto id : in.tests) {
    auto name = db_->Maybe<std::string>(ctx, q::round_test_name, id);
    if (!name) throw refuse(ErrRoundTest, 400);
    tests.push_back(std::move(*name));
  }
  if (in.vitalsEvery && (*in.vitalsEvery < 0 || *in.vitalsEvery > 24)) throw refuse(ErrVitalsEvery, 400);
  if (in.chargeVisit) {
    if (admissions_->neighbours().wards->StaySettings(ctx).visitItemId == 0) throw refuse(ErrNoVisitItem, 400);
    // The visit is charged to the writer: one who does not see patients is refused now, before the
    // round's other orders are made, and not by the charge after them.
    admissions_->clinician(ctx, *db_, by.id);
  }

  std::vector<std::string> lines;
  for (const auto& o : stopping) {
    medCharts_->Stop(ctx, stayId, o.id, "on the round", by);
    lines.push_back("Stopped " + medLine(o.drug, o.dose, o.route));
  }
  for (const auto& o : in.start) {
    medCharts_->Order(ctx, stayId, o, by);
    lines.push_back("Started " + medLine(trimSpace(o.drug), trimSpace(o.dose), o.route));
  }
  // The tests go to the bill in one call, and a round without tests makes none.
  if (!in.tests.empty()) {
    std::vector<LineRequest> charges;
    for (const auto id : in.tests) charges.push_back({.rateItemId = id});
    admissions_->AddCharges(ctx, stayId, std::move(charges), by);
    for (const auto& name : tests) lines.push_back("Ordered " + name);
  }
  // 0 gives "Vitals as the score says", 1 "Vitals every 1 hour", 4 "Vitals every 4 hours".
  if (in.vitalsEvery) {
    const auto hours = *in.vitalsEvery;
    charts_->SetVitalsEvery(ctx, stayId, hours, by);
    lines.push_back(hours == 0 ? std::string("Vitals as the score says")
                               : fmt::format("Vitals every {} {}", hours, hours == 1 ? "hour" : "hours"));
  }
  if (in.chargeVisit) {
    admissions_->AddVisit(ctx, stayId, by.id, by);
    lines.push_back("Visit charged");
  }
  const auto id = db_->InsertID(ctx, q::round_insert, stayId, in.kind, in.findings, in.plan,
                                fmt::format("{}", fmt::join(lines, "\n")), by.id, clock_->now());
  // Published after the insert, so a screen that reads again on it finds the round.
  medCharts_->publish(ctx, stayId);
  for (auto& r : List(ctx, stayId))
    if (r.id == id) return std::move(r);
  throw Error(ErrNotFound);
}

}  // namespace sv::service
