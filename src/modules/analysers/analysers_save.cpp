// Saving an analyser and starting or stopping its link.
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "analyser/links.hpp"
#include "analyser/serial.hpp"
#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "modules/analysers/analyser_rows.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/analysers/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// host:port with a host and a port a machine can be called on.
bool callable(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto port = address.substr(colon + 1);
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return ec == std::errc() && end == port.data() + port.size() && n >= 1 && n <= 65535;
}

// A code is written as it stands into host-query answers: a delimiter or a control character in
// it would break the answer or add tests to it. `&` is data in a field there.
bool writableCode(std::string_view code) {
  for (unsigned char c : code)
    if (c == '|' || c == '^' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

}  // namespace

Analyser Analysers::Save(const Ctx& ctx, Analyser in) const {
  in.name = trimmed(in.name);
  if (in.name.empty() || (in.protocol != "astm" && in.protocol != "hl7") || in.port < 0 || in.port > 65535)
    throw refuse(ErrAnalyserForm, 400);

  analyser::Serial line{in.serialPort, in.baud, in.dataBits, in.parity, in.stopBits};
  if (!analyser::Normalise(line)) throw refuse(analyser::ErrSerialSettings, 400);
  in.serialPort = line.port, in.baud = line.baud, in.dataBits = line.dataBits, in.parity = line.parity,
  in.stopBits = line.stopBits;

  in.callAddress = trimmed(in.callAddress);
  if (in.mock) in.port = 0, in.callAddress.clear(), in.serialPort.clear();
  if (!in.callAddress.empty() && !callable(in.callAddress)) throw refuse(ErrCallAddress, 400);
  if ((!in.serialPort.empty() && in.port != 0) || (!in.callAddress.empty() && (in.port != 0 || !in.serialPort.empty())))
    throw refuse(ErrNotBoth, 400);

  std::set<std::string, std::less<>> seen;
  for (auto& c : in.codes) {
    c.code = trimmed(c.code);
    c.analyte = trimmed(c.analyte);
    c.unit = trimmed(c.unit);
    if (c.code.empty() || c.rateItemId <= 0 || !writableCode(c.code) || !seen.insert(asciiUpper(c.code)).second)
      throw refuse(ErrAnalyserForm, 400);
  }
  in.discipline = trimmed(in.discipline);
  in.histogramFolder = trimmed(in.histogramFolder);

  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    if (in.id != 0) {
      auto done = tx.Exec(ctx, q::analyser_update, in.name, in.discipline, in.protocol, in.port, in.serialPort, in.baud,
                          in.dataBits, in.parity, in.stopBits, in.active, in.model, in.callAddress, in.worklist,
                          in.mock, in.histogramsOff, in.histogramFolder, in.id);
      if (done.rowsAffected == 0) throw Error(ErrNotFound);
      tx.Exec(ctx, q::analyser_codes_delete, in.id);
    } else {
      in.id = tx.InsertID(ctx, q::analyser_insert, in.name, in.discipline, in.protocol, in.port, in.serialPort, in.baud,
                          in.dataBits, in.parity, in.stopBits, in.active, in.model, in.callAddress, in.worklist,
                          in.mock, in.histogramsOff, in.histogramFolder);
    }
    for (std::size_t i = 0; i < in.codes.size(); ++i) {
      auto& c = in.codes[i];
      auto item = tx.Maybe(ctx, q::analyser_rate_item, c.rateItemId);
      if (!item || item->routesTo != "lab") throw refuse(ErrAnalyserForm, 400);
      if (c.analyte.empty()) c.analyte = item->name;
      tx.Exec(ctx, q::analyser_code_insert, in.id, c.code, c.rateItemId, c.analyte, c.unit, c.refLow, c.refHigh,
              c.panicLow, c.panicHigh, static_cast<std::int64_t>(i));
    }
    // The link follows the stored assignment, whatever the body said of it.
    in.agentId = std::nullopt;
    if (auto agent = tx.Value<std::int64_t>(ctx, q::analyser_agent, in.id)) in.agentId = agent;
  });

  listen(ctx, in);
  for (auto& a : List(ctx))
    if (a.id == in.id) return std::move(a);
  throw Error(ErrNotFound);
}

void Analysers::Listen(const Ctx& ctx) const {
  if (!listeners_) return;
  std::vector<Analyser> all;
  try {
    all = rows(ctx);
  } catch (const std::exception& e) {  // clean-up: the server serves without links; the log says why
    if (neverNone(ctx, e)) throw;
    log_.warn("starting the analyser listeners", {{"error", e}});
    return;
  }
  for (const auto& a : all) listen(ctx, a);
}

void Analysers::listen(const Ctx& ctx, const Analyser& a) const {
  if (!listeners_) return;
  if (!a.active || remote_ || a.agentId || (a.port == 0 && a.serialPort.empty() && a.callAddress.empty())) {
    listeners_->Stop(a.id);
    return;
  }
  // The link outlives the request that started it: its messages are handled on a background
  // context of their own, bound to the clinic the start was for.
  const std::int64_t id = a.id;
  const auto clinic = ctx.clinicId();
  auto handler = [this, id, clinic](std::string_view message, std::string_view peer) -> std::vector<std::string> {
    Ctx background;
    if (!clinic) return HandleMessageWith(background, id, message, peer, {});
    std::pair<Ctx, std::function<void()>> bound;
    try {
      bound = db_->Bind(background, *clinic);
    } catch (const std::exception& e) {  // clean-up: the line goes on; this message gets no reply
      log_.warn("reaching the clinic for an analyser message", {{"analyser", id}, {"error", e}});
      return {};
    }
    struct Release {
      std::function<void()>& fn;
      ~Release() { fn(); }
    } release{bound.second};
    return HandleMessageWith(bound.first, id, message, peer, {});
  };
  try {
    if (!a.callAddress.empty()) {
      listeners_->StartCalling(id, a.callAddress, a.protocol, handler);
    } else if (!a.serialPort.empty()) {
      listeners_->StartSerial(id, {a.serialPort, a.baud, a.dataBits, a.parity, a.stopBits}, a.protocol, handler);
    } else {
      listeners_->Start(id, fmt::format(":{}", a.port), a.protocol, handler);
    }
  } catch (const std::exception& e) {  // clean-up: the analyser stays saved; its link's state shows the error
    if (neverNone(ctx, e)) throw;
    log_.warn("listening for an analyser", {{"analyser", id}, {"error", e}});
  }
}

void Analysers::Close() const {
  if (listeners_) listeners_->StopAll();
}

}  // namespace sv::service
