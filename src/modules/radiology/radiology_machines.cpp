// Imaging machines: the server's AE title and port, the register of machines, and the clinic
// edition's DICOM listener, which is open only while at least one machine is registered.
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "dicomnet/server.hpp"
#include "dicomnet/tcp.hpp"
#include "domain/records.hpp"
#include "domain/tables.hpp"
#include "modules/radiology/files.hpp"
#include "modules/radiology/queries.hpp"
#include "modules/radiology/radiology.hpp"
#include "modules/radiology/rows.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// The title and port used by aeAndPort while the settings are blank, or while the stored port is
// not a usable number.
constexpr std::string_view DefaultAE = "SORVANTILE";
constexpr int DefaultPort = 11112;

// Hands back a reference into the static list rather than to the caller's text, so
// AddImagingDevice can keep it for as long as it likes. The match is exact: "Xray" or "" throws
// ErrMachineKind.
const std::string& machineKind(std::string_view kind) {
  static const std::vector<std::string> kinds = {"xray", "ultrasound", "echo", "other"};
  auto it = std::find(kinds.begin(), kinds.end(), kind);
  if (it == kinds.end()) throw Error(ErrMachineKind);
  return *it;
}

ImagingDevice deviceOf(ImagingDeviceRow r) {
  ImagingDevice d{.id = r.id, .name = std::move(r.name), .model = std::move(r.model), .kind = std::move(r.kind),
                  .aeTitle = std::move(r.aeTitle), .mock = r.mock};
  // A machine that has not called yet has no time, and lastSeen then stays empty.
  if (r.lastSeenAt) d.lastSeen = RFC3339(*r.lastSeenAt);
  d.lastPeer = std::move(r.lastPeer);
  return d;
}

// The address part of "host:port".
std::string_view peerHost(std::string_view peer) {
  auto colon = peer.rfind(':');
  return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

}  // namespace

// The listener's holder: its lock guards everything below it. The serving task is joined
// whenever the listener is closed, so no association outlives a close.
struct Radiology::PACS {
  // Set by WithListener; pacsServer copies it into the Known callback, which asks it about the
  // caller's host.
  std::function<bool(std::string_view)> admits;
  std::mutex mu;
  std::unique_ptr<dicomnet::Listener> ln;
  // The port and title the present listener was opened with. ListenPACS compares them with the
  // settings to decide whether it must be reopened.
  int port = 0;
  std::string aeTitle;
  // Why the last attempt to open failed, for the set-up page; empty when nothing went wrong.
  std::string errText;
  std::thread serving;

  // Under mu.
  void close() {
    // Makes a second close harmless.
    if (!ln) return;
    // The order matters: closing makes Serve return, the join waits for the thread that holds a
    // raw pointer to the listener, and only then may the listener be freed. The join happens with
    // mu held, so nothing run by the serving thread may take mu.
    ln->close();
    if (serving.joinable()) serving.join();
    ln.reset();
  }
  // A std::thread destroyed while still joinable ends the process, so the holder must close before
  // its members go.
  ~PACS() {
    std::lock_guard lock(mu);
    close();
  }
};

// Built once on first use. The third column takes its values from the kinds machineKind accepts;
// "other" has no model here.
const std::vector<ImagingModel>& imagingModels() {
  static const std::vector<ImagingModel> models = {
      {"fuji-fcr", "Fujifilm FCR (CR)", "xray", "Settings \u2192 Output destinations \u2192 DICOM storage"},
      {"carestream-drx", "Carestream DRX (DR)", "xray", "Configuration \u2192 Network \u2192 Storage destinations"},
      {"agfa-cr", "Agfa CR 10-X / CR 12-X", "xray", "NX \u2192 Configuration \u2192 Destinations"},
      {"philips-dd", "Philips DigitalDiagnost", "xray", "System \u2192 Network \u2192 DICOM nodes"},
      {"ge-logiq", "GE LOGIQ", "ultrasound", "Utility \u2192 Connectivity \u2192 Device"},
      {"ge-voluson", "GE Voluson", "ultrasound", "Utilities \u2192 Connectivity \u2192 DICOM"},
      {"philips-affiniti", "Philips Affiniti / ClearVue", "ultrasound", "Setups \u2192 Network \u2192 DICOM"},
      {"mindray-dc", "Mindray DC / Resona", "ultrasound", "Setup \u2192 Network \u2192 DICOM storage"},
      {"samsung-hs", "Samsung HS / HM series", "ultrasound", "Utility \u2192 Setup \u2192 DICOM"},
      {"ge-vivid", "GE Vivid", "echo", "Utility \u2192 Connectivity \u2192 Dataflow"},
      {"philips-epiq", "Philips EPIQ / Affiniti CVx", "echo", "Setups \u2192 Network \u2192 DICOM"},
  };
  return models;
}

// Capitals are applied before the pattern check and before storing, and the lookups put the
// calling title in capitals too, so " room1 " is registered as "ROOM1" and a machine calling
// itself "room1" is still found.
std::string aeTitleOf(std::string_view text) {
  auto title = asciiUpper(trimSpace(text));
  if (!re2::RE2::FullMatch(title, tables().aeTitlePattern)) throw Error(ErrAETitle);
  return title;
}

// Opens nothing yet: it only creates the holder. Without it ListenPACS and ClosePACS return at
// once. Call it before ListenPACS.
Radiology& Radiology::WithListener(std::function<bool(std::string_view)> admits) {
  pacs_ = std::make_shared<PACS>();
  pacs_->admits = std::move(admits);
  return *this;
}

// A stored value of nothing but spaces counts as unset. Any other value is returned as stored,
// untrimmed.
std::string Radiology::setting(const Ctx& ctx, std::string_view key, std::string_view fallback) const {
  auto v = store::getSetting(ctx, store::On(*db_), key);
  if (!v || trimSpace(*v).empty()) return std::string(fallback);
  return std::move(*v);
}

std::pair<std::string, int> Radiology::aeAndPort(const Ctx& ctx) const {
  auto ae = setting(ctx, "dicom.ae", DefaultAE);
  auto text = setting(ctx, "dicom.port", std::to_string(DefaultPort));
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be a positive number that fits an int: "104x", " 104" and "0" all fall
  // back to 11112.
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0) port = DefaultPort;
  return {std::move(ae), port};
}

ImagingSetup Radiology::ImagingSetupFor(const Ctx& ctx, std::vector<std::string> addresses, bool hosted) const {
  ImagingSetup s;
  std::tie(s.aeTitle, s.port) = aeAndPort(ctx);
  s.addresses = std::move(addresses);
  s.hosted = hosted;
  s.models = imagingModels();
  if (pacs_) {
    // Held only for the two reads, so the queries below do not keep ListenPACS waiting.
    std::lock_guard lock(pacs_->mu);
    s.listening = pacs_->ln != nullptr;
    s.error = pacs_->errText;
  }
  for (auto& r : db_->All(ctx, q::imaging_devices_live.with(0))) s.devices.push_back(deviceOf(std::move(r)));
  s.inbox = inbox(ctx);
  return s;
}

void Radiology::SetPACS(const Ctx& ctx, std::string_view aeTitle, std::int64_t port) const {
  const auto title = aeTitleOf(aeTitle);
  // Checked as a 64-bit value, so an oversized number is refused here rather than cut down to a
  // valid-looking port.
  if (port < 104 || port > 65535) throw Error(ErrDICOMPort);
  // Both or neither: a listener must never be brought in line with half a change.
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::putSetting(ctx, store::On(*db_, tx), "dicom.ae", title);
    store::putSetting(ctx, store::On(*db_, tx), "dicom.port", std::to_string(port));
  });
  // Runs after the transaction, because ListenPACS reads the title and port back from the
  // settings.
  ListenPACS(ctx);
}

void Radiology::AddImagingDevice(const Ctx& ctx, const ImagingDevice& d, const Staff& by) const {
  const auto name = trimSpace(d.name);
  if (name.empty()) throw Error(ErrMachineName);
  const auto title = aeTitleOf(d.aeTitle);
  const auto& kind = machineKind(d.kind);
  try {
    db_->InTx(ctx, [&](store::Tx& tx) {
      // A new machine has no id yet, so 0 stands where MakeImagingReal passes the id of the
      // machine being changed.
      if (tx.Value<std::int64_t>(ctx, q::imaging_device_title_taken, title, std::int64_t{0}) > 0)
        throw Error(ErrAETitleTaken);
      tx.Exec(ctx, q::imaging_device_insert, name, d.model, kind, title, static_cast<std::int64_t>(d.mock),
              by.id ? std::optional(by.id) : std::nullopt, clock_->now());
    });
  } catch (const std::exception& e) {
    // Two owners adding one title at once: the unique index tells the later one.
    if (store::IsUniqueViolation(e)) throw Error(ErrAETitleTaken);
    throw;
  }
  // The first machine registered is what opens the listener; for later ones an unchanged listener
  // is left running.
  ListenPACS(ctx);
}

void Radiology::RemoveImagingDevice(const Ctx& ctx, std::int64_t id) const {
  // No row changed means there was no such machine to remove.
  if (db_->Exec(ctx, q::imaging_device_remove, clock_->now(), id).rowsAffected == 0) throw Error(ErrNotFound);
}

void Radiology::MakeImagingReal(const Ctx& ctx, std::int64_t id, std::string_view aeTitle) const {
  const auto title = aeTitleOf(aeTitle);
  try {
    db_->InTx(ctx, [&](store::Tx& tx) {
      if (tx.Value<std::int64_t>(ctx, q::imaging_device_title_taken, title, id) > 0) throw Error(ErrAETitleTaken);
      if (tx.Exec(ctx, q::imaging_device_make_real, title, id).rowsAffected == 0) throw Error(ErrNotFound);
    });
  } catch (const std::exception& e) {
    // The check above can pass in two transactions at once, so the index's refusal is turned into
    // the same error.
    if (store::IsUniqueViolation(e)) throw Error(ErrAETitleTaken);
    throw;
  }
}

// A hard link cannot cross file systems, and Receive links the temporary file into the inbox, so
// this folder must stay on the same file system as inboxDir.
std::filesystem::path Radiology::receivingDir() const {
  // Beside the inbox, so that an object arriving there is linked into it, not copied.
  auto dir = std::filesystem::path(dir_) / "dicom" / "receiving";
  makeFolder(dir);
  return dir;
}

// Brings the listener in line with the register and the settings, and may be called at any time:
// if nothing changed, it keeps the open one. A move from port 11112 to 104 closes the old
// listener, waits for its thread and opens a new one.
void Radiology::ListenPACS(const Ctx& ctx) const {
  if (!pacs_) return;
  const auto machines = db_->Value<std::int64_t>(ctx, q::imaging_devices_live_count);
  const auto [title, port] = aeAndPort(ctx);
  // Taken after the queries, so they do not run under the lock. From here on, two calls at once
  // cannot both open a listener.
  std::lock_guard lock(pacs_->mu);
  auto& p = *pacs_;
  if (p.ln && (machines == 0 || p.port != port || p.aeTitle != title)) p.close();
  p.errText.clear();
  if (machines == 0 || p.ln) return;
  // Built before the port is opened, so if the receiving folder cannot be made, the error leaves
  // no listener behind.
  auto server = pacsServer(ctx, title);
  try {
    p.ln = std::make_unique<dicomnet::Listener>("0.0.0.0", port);
  } catch (const std::exception& e) {  // clean-up: the set-up page shows why nothing listens
    // Not thrown on: the setting or machine already saved by the caller stays saved. The listener
    // pointer is still null, so the next call tries again.
    p.errText = fmt::format("{} ({})", PortInUse, e.what());
    log_.warn("listening for imaging machines", {{"port", port}, {"error", e}});
    return;
  }
  p.port = port;
  p.aeTitle = title;
  // The thread owns the server but only borrows the listener and this Radiology, so both must stay
  // in place until close has joined it.
  p.serving = std::thread([this, server = std::move(server), ln = p.ln.get()] {
    auto ended = server.Serve(*ln);
    // Closing the listener is how it is stopped; anything else is worth a line.
    if (!is(ended, dicomnet::ErrListenerClosed)) log_.warn("the imaging machines' listener stopped", {{"error", ended}});
  });
}

// Returns once the serving thread has ended. The holder remains, so ListenPACS can open a listener
// again.
void Radiology::ClosePACS() const {
  if (!pacs_) return;
  std::lock_guard lock(pacs_->mu);
  pacs_->close();
}

dicomnet::Server Radiology::pacsServer(const Ctx& ctx, const std::string& aeTitle) const {
  // The listener outlives the request that opened it: each callback works on a background
  // context of its own, bound to the clinic the listener was opened for.
  const auto clinic = ctx.clinicId();
  // Runs the work on a fresh context, bound to the clinic when there is one. The callbacks hold
  // copies of this helper, as they are called after pacsServer has returned.
  auto within = [this, clinic](std::string_view what, auto&& work) {
    Ctx background;
    if (!clinic) return work(background);
    std::pair<Ctx, std::function<void()>> bound;
    try {
      bound = db_->Bind(background, *clinic);
    } catch (const std::exception& e) {
      log_.warn("reaching the clinic for an imaging machine", {{"work", what}, {"error", e}});
      throw Error(ErrClinicUnreachable);
    }
    // Gives the binding back however the work ends, by return or by exception.
    struct Release {
      std::function<void()>& fn;
      ~Release() { fn(); }
    } release{bound.second};
    return work(bound.first);
  };
  const auto admits = pacs_->admits;
  dicomnet::Server s;
  s.AETitle = aeTitle;
  s.TempDir = receivingDir();
  // Two tests, the network first, so a caller from outside it costs no query. Only then is the
  // title looked up among the live machines.
  s.Known = [this, within, admits](const std::string& callingAE, const std::string& peer) {
    // The set-up page shows the title to anyone who looks, so a title alone admits no stranger.
    if (!admits(peerHost(peer))) {
      log_.warn("refused an imaging machine outside the clinic network",
                {{"peer", peer}, {"aeTitle", callingAE}, {"setting", "SORVANTILE_DEVICE_NETWORKS"}});
      return false;
    }
    try {
      return within("known", [&](const Ctx& c) {
        return db_->Maybe(c, q::imaging_devices_live.with(q::imaging_devices_live_when::ae), asciiUpper(callingAE))
            .has_value();
      });
    } catch (const std::exception& e) {  // clean-up: an unreachable register admits no machine
      log_.warn("checking an imaging machine's title", {{"aeTitle", callingAE}, {"error", e}});
      return false;
    }
  };
  s.Heard = [this, within](const std::string& callingAE, const std::string& peer) {
    alsoTry(log_, "noting an imaging machine's call", [&] {
      within("heard", [&](const Ctx& c) {
        db_->Exec(c, q::imaging_device_heard, clock_->now(), peer, asciiUpper(callingAE));
        return 0;
      });
    });
  };
  // Catches nothing: an unknown title or an unreachable clinic reaches the server as an exception,
  // not as an empty worklist.
  s.Worklist = [this, within](const std::string& callingAE, std::string_view identifier,
                              const std::string& syntax) {
    return within("worklist", [&](const Ctx& c) { return worklistFor(c, callingAE, identifier, syntax); });
  };
  // An object kept in the inbox counts as stored, since Receive returns normally for it. A failure
  // is logged and thrown on, so that the server does not take the object as stored.
  s.Store = [this, within](dicomnet::Received& in) -> std::optional<Error> {
    try {
      within("store", [&](const Ctx& c) {
        Receive(c, in);
        return 0;
      });
    } catch (const std::exception& e) {
      log_.warn("storing an object from an imaging machine",
                {{"aeTitle", in.CallingAE}, {"sop", in.SOPInstance}, {"error", e}});
      throw;
    }
    return std::nullopt;
  };
  return s;
}

}  // namespace sv::service
