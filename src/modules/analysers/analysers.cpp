/*
 * Reads the analyser register and joins it with the live state of the links. List takes the stored
 * analysers from rows, adds each one's codes, then lays over them what listeners_ reports. Where
 * there are no listeners the link members keep their defaults, so the same records serve both
 * editions.
 */
#include "modules/analysers/analysers.hpp"

#include <cmath>
#include <utility>

#include "analyser/links.hpp"
#include "analyser/serial.hpp"
#include "core/error.hpp"
#include "modules/analysers/analyser_rows.hpp"
#include "modules/analysers/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

std::optional<double> limit(std::optional<double> v) {
  // Infinities are dropped along with NaN. Every ordered comparison with NaN is false, so such a
  // limit could never mark a value as low or high.
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

namespace {

Analyser analyserOf(AnalyserRow r) {
  // The codes and the link's state are not in the row and keep their defaults until List fills
  // them. Designated initialisers must follow the order in which Analyser declares its members.
  Analyser a{.id = r.id,
                  .name = std::move(r.name),
                  .discipline = std::move(r.discipline),
                  .protocol = std::move(r.protocol),
                  .port = r.port,
                  .serialPort = std::move(r.serialPort),
                  .baud = r.baud,
                  .dataBits = r.dataBits,
                  .parity = std::move(r.parity),
                  .stopBits = r.stopBits,
                  .active = r.active,
                  .model = std::move(r.model),
                  .callAddress = std::move(r.callAddress),
                  .worklist = r.worklist,
                  .mock = r.mock,
                  .histogramsOff = r.histogramsOff,
                  .histogramFolder = std::move(r.histogramFolder)};
  // 0 in the row means no device agent, and the member then stays unset.
  if (r.agentId != 0) a.agentId = r.agentId;
  return a;
}

}  // namespace

// When remote is true any listeners passed in are ignored, so later code need only test the
// pointer.
Analysers::Analysers(store::DB& db, realtime::Hub& hub, const Clinical& clinical, const LabQC& qc, const Clock& clock,
                     bool remote, analyser::Listeners* listeners)
    : db_(&db),
      hub_(&hub),
      clinical_(&clinical),
      qc_(&qc),
      clock_(&clock),
      remote_(remote),
      listeners_(remote ? nullptr : listeners) {}

Analysers::~Analysers() { Close(); }

std::vector<Analyser> Analysers::rows(const Ctx& ctx) const {
  std::vector<Analyser> out;
  for (auto& r : db_->All(ctx, q::analysers_list)) out.push_back(analyserOf(std::move(r)));
  return out;
}

std::vector<Analyser> Analysers::List(const Ctx& ctx) const {
  try {
    auto out = rows(ctx);
    for (auto& a : out) {
      a.codes = codes(ctx, *db_, a.id);
      if (!listeners_) continue;
      auto st = listeners_->status(a.id);
      // No status for this analyser: its stored settings and codes are still listed.
      if (!st) continue;
      a.listening = st->listening;
      a.address = std::move(st->address);
      a.peer = std::move(st->peer);
      a.error = std::move(st->error);
      // A default Time means no time was recorded; formatting it would show a made-up hour.
      if (st->lastAt != Time{}) a.lastAt = clock12(st->lastAt);
    }
    return out;
  } catch (const std::exception& e) {
    throw wrap(e, "reading the analysers");
  }
}

// The caller chooses what to read through: List passes the database itself.
std::vector<AnalyserCode> Analysers::codes(const Ctx& ctx, store::On on, std::int64_t analyserId) const {
  std::vector<AnalyserCode> out;
  for (auto& r : on.All(ctx, q::analyser_codes_of, analyserId))
    out.push_back(AnalyserCode{.code = std::move(r.code),
                               .rateItemId = r.rateItemId,
                               .item = std::move(r.item),
                               .analyte = std::move(r.analyte),
                               .unit = std::move(r.unit),
                               .refLow = limit(r.refLow),
                               .refHigh = limit(r.refHigh),
                               .panicLow = limit(r.panicLow),
                               .panicHigh = limit(r.panicHigh)});
  return out;
}

std::vector<std::string> Analysers::SerialPorts() const {
  // In the hosted edition the ports found would be the server's own, not those of a computer at
  // the clinic.
  if (remote_) return {};
  return analyser::Ports();
}

}  // namespace sv::service
