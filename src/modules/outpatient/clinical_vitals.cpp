// Vitals: the nurse's readings of a visit, the list of patients still waiting for today's set,
// and the clinic's starting figures for the form.
#include <charconv>

#include <boost/json.hpp>

#include "core/ctx.hpp"
#include "domain/decimal.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/outpatient/clinical.hpp"
#include "modules/outpatient/queries.hpp"
#include "modules/outpatient/rows.hpp"
#include "modules/desk/reception.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// A stored figure read whole, or 0 when it is not a plain number.
template <typename T>
T figure(std::string_view text) {
  // The end check refuses a number followed by anything else: "98.6" read as an integer stops at
  // the point with 98 in v, and returning 0 keeps that half-read figure out. Empty text fails in
  // from_chars and also gives 0.
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : T{};
}

}  // namespace

// The reset comes first, so a reused object can't keep an earlier letter. A value of another JSON
// type counts as not given and raises no error.
void readJson(const boost::json::value& j, Consciousness& v) {
  v.letter.reset();
  if (j.is_string()) v.letter = std::string(j.get_string());
}

// Only a JSON true or false is an answer; 1 or "true" leaves the flag unset.
void readJson(const boost::json::value& j, OxygenFlag& v) {
  v.on.reset();
  if (j.is_bool()) v.on = j.get_bool();
}

// Both checks run before the insert, so a refused entry leaves no row and sends no event.
void Clinical::RecordVitals(const Ctx& ctx, std::int64_t visitId, std::int64_t staffId, const VitalsBody& in) const {
  std::optional<std::string> avpu;
  // An empty letter is stored as not given. Anything else must be exactly one capital from the
  // list: "a" and "AC" are both refused.
  if (in.avpu.letter && !in.avpu.letter->empty()) {
    if (in.avpu.letter->size() != 1 || std::string_view("ACVPU").find((*in.avpu.letter)[0]) == std::string_view::npos)
      throw refuse(ErrConsciousness, 400);
    avpu = in.avpu.letter;
  }
  if (in.pain && (*in.pain < 0 || *in.pain > 10)) throw refuse(ErrPain, 400);
  // Three states reach the row: 1, 0 or unset, so an unanswered question is not recorded as a no.
  std::optional<std::int64_t> oxygen;
  if (in.onOxygen.on) oxygen = *in.onOxygen.on ? 1 : 0;
  db_->Exec(ctx, q::vitals_insert, visitId, in.bpSystolic, in.bpDiastolic, in.pulse, in.tempF, in.spo2, in.weightKg,
            in.heightCm, in.headCircumferenceCm, in.respRate, avpu, oxygen, in.pain, staffId, clock_->now());
  hub_->Publish(ctx, {.topic = realtime::topic::Tokens, .kind = realtime::kind::VitalsRecorded});
  hub_->Publish(ctx, {.topic = realtime::topic::Ward, .kind = realtime::kind::VitalsRecorded});
}

std::vector<QueueItem> Clinical::VitalsPending(const Ctx& ctx) const {
  // One reading of the clock serves both bounds; two readings around midnight could pair one day
  // with the next day's start.
  const Time now = clock_->now();
  std::vector<QueueItem> out;
  for (auto& r : db_->All(ctx, q::vitals_pending, localDay(now), midnight(now))) {
    // These rows carry a visit and no order, so orderId repeats the visit's id and must not be
    // used to look up an order.
    QueueItem item{.orderId = r.visitId,
                   .visitId = r.visitId,
                   .token = std::move(r.token),
                   .patientName = std::move(r.patientName),
                   .ageSex = ageSexOf(r.ageYears, r.sex),
                   .allergies = std::move(r.allergies),
                   .description = std::move(r.reason),
                   .doctor = std::move(r.doctor),
                   .status = std::move(r.status),
                   .orderedAt = RFC3339(r.arrivedAt)};
    out.push_back(std::move(item));
  }
  return out;
}

service::VitalsDefaults Clinical::VitalsDefaults(const Ctx& ctx) const {
  // Built-in figures stand for each key that is not stored. A stored key replaces its figure with
  // whatever figure() reads, including 0.
  service::VitalsDefaults out{.systolic = 120, .diastolic = 80, .pulse = 78, .tempF = 98.6, .spo2 = 98};
  std::vector<store::Setting> stored;
  try {
    stored = store::settingsWithPrefix(ctx, *db_, "vitals.default_");
  } catch (const Error& e) {
    throw wrap(e, "reading the vitals defaults");
  }
  for (const auto& [key, value] : stored) {
    if (key == "vitals.default_systolic") out.systolic = figure<std::int64_t>(value);
    if (key == "vitals.default_diastolic") out.diastolic = figure<std::int64_t>(value);
    if (key == "vitals.default_pulse") out.pulse = figure<std::int64_t>(value);
    if (key == "vitals.default_temp_f") out.tempF = figure<double>(value);
    if (key == "vitals.default_spo2") out.spo2 = figure<std::int64_t>(value);
  }
  return out;
}

void Clinical::SetVitalsDefaults(const Ctx& ctx, const service::VitalsDefaults& in) const {
  // The temperature has its own formatter because std::to_string would write 98.6 as 98.600000.
  const std::pair<std::string_view, std::string> figures[] = {
      {"vitals.default_systolic", std::to_string(in.systolic)},
      {"vitals.default_diastolic", std::to_string(in.diastolic)},
      {"vitals.default_pulse", std::to_string(in.pulse)},
      {"vitals.default_temp_f", shortestDecimal(in.tempF)},
      {"vitals.default_spo2", std::to_string(in.spo2)},
  };
  // All five or none: a form that starts from half old, half new figures misleads.
  db_->InTx(ctx, [&](store::Tx& tx) {
    for (const auto& [key, value] : figures) {
      try {
        // Writing through the open transaction ties the five together; the rethrow below adds the
        // key's name and still carries the failure out to InTx.
        store::putSetting(ctx, store::On(*db_, tx), key, value);
      } catch (const Error& e) {
        throw wrapf(e, "saving {}", key);
      }
    }
  });
}

}  // namespace sv::service
