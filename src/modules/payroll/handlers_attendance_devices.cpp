// The owner's screen of attendance devices, and the devices' own push protocol under /iclock: no
// session and no time-out; every request names its device by the query key "SN".
#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"
#include "http/auth.hpp"
#include "http/clinic.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/handlers.hpp"
#include "platform/net.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"

namespace sv::http {

namespace {

struct deviceScreen {
  std::vector<service::AttendanceDevice> devices;
  std::vector<service::DeviceMatch> matched;
  std::vector<service::UnmatchedUser> unmatched;
  std::string port;
  bool hosted = false;
  std::vector<std::string> addresses;
};
BOOST_DESCRIBE_STRUCT(deviceScreen, (), (devices, matched, unmatched, port, hosted, addresses))

struct addDeviceBody {
  std::string serial;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(addDeviceBody, (), (serial, name))

struct matchDeviceBody {
  std::string userNo;
  std::int64_t staffId = 0;
};
BOOST_DESCRIBE_STRUCT(matchDeviceBody, (), (userNo, staffId))

// The port a device is set to push to: the plain listener's ("host:port", "[v6]:port" or ":port"),
// "80" when the address names none, and always "80" hosted, behind the provider's front.
std::string devicePort(const Deps& deps) {
  if (hosted(deps)) return "80";
  std::string_view addr = deps.Config.Addr;
  std::string_view port;
  if (addr.starts_with('[')) {
    if (const auto close = addr.find("]:"); close != std::string_view::npos) port = addr.substr(close + 2);
  } else if (std::count(addr.begin(), addr.end(), ':') == 1) {
    port = addr.substr(addr.find(':') + 1);
  }
  return port.empty() ? "80" : std::string(port);
}

deviceScreen screenOf(const Deps& deps, const Request& req) {
  auto d = deps.Attendance->Devices(req.ctx);
  deviceScreen out{.devices = std::move(d.devices),
                   .matched = std::move(d.matched),
                   .unmatched = std::move(d.unmatched),
                   .port = devicePort(deps),
                   .hosted = hosted(deps)};
  if (!out.hosted)
    for (const auto& ip : platform::PrivateIPv4s()) out.addresses.push_back(platform::ipText(ip));
  return out;
}

// Runs the change, then answers with the screen afresh.
template <typename F>
void changeThenScreen(const Deps& deps, Request& req, Response& res, F&& change) {
  answer(
      res, deps.Logger,
      [&] {
        change();
        return screenOf(deps, req);
      },
      respondDevice);
}

Handler attendanceDevicesHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return screenOf(deps, req); }, respondDevice);
  };
}

Handler addDeviceHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    addDeviceBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    changeThenScreen(deps, req, res,
                     [&] { deps.Attendance->AddDevice(req.ctx, body.serial, body.name, mustSession(req)->staff); });
  };
}

Handler matchDeviceUserHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    matchDeviceBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    changeThenScreen(deps, req, res, [&] { deps.Attendance->MatchDeviceUser(req.ctx, body.userNo, body.staffId); });
  };
}

Handler removeDeviceHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That device could not be identified.");
    changeThenScreen(deps, req, res, [&] { deps.Attendance->RemoveDevice(req.ctx, *id); });
  };
}

// ---- the device protocol ----

constexpr std::string_view DeviceOptions =
    "ATTLOGStamp=None\nOPERLOGStamp=9999\nATTPHOTOStamp=None\nErrorDelay=30\nDelay=10\nTransTimes=00:00;14:05\n"
    "TransInterval=1\nTransFlag=TransData AttLog\nRealtime=1\nEncrypt=None\nServerVer=2.4.1\n";

void plain(Response& res, std::string text) {
  res.headers.set("Content-Type", "text/plain");
  res.writeHeader(200);
  res.setBody(std::move(text));
}

void deviceRefusal(Response& res, int status, std::string_view text) {
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.writeHeader(status);
  res.setBody(std::string(text) + "\n");
}

constexpr std::string_view UnknownDevice = "unknown device";
constexpr std::string_view TryAgain = "try again";

// Before every answer to a device: the request is from where a device may push from, names a
// serial, is bound to that serial's clinic (hosted; released with `bound`) and is from a live
// device, which is stamped as heard. Its id, or 0 with the refusal written.
std::int64_t deviceRequest(const Deps& deps, Request& req, Response& res, Released& bound) {
  // The serial is printed on the device: on the clinic edition only the clinic's own network may
  // push punches that feed pay.
  if (!hosted(deps) && !fromClinicNetwork(deps, req)) return deviceRefusal(res, 404, UnknownDevice), 0;
  const auto serial = req.query("SN").value_or("");
  if (serial.empty()) return deviceRefusal(res, 400, "no serial number"), 0;
  if (hosted(deps)) {
    std::int64_t clinic = 0;
    try {
      clinic = store::ClinicForDevice(req.ctx, *deps.DB, serial);
    } catch (const std::exception& e) {
      // A failed look-up finds no clinic: the device tries again at its next push.
      if (!is(e, store::ErrNoRows)) deps.Logger.warn("finding a device's clinic", {{"error", e}});
      return deviceRefusal(res, 404, UnknownDevice), 0;
    }
    try {
      bound.fn = bindTo(deps, req, clinic);
    } catch (const std::exception& e) {
      deps.Logger.warn("could not bind a device's request to its clinic", {{"error", e}});
      return deviceRefusal(res, 503, TryAgain), 0;
    }
  }
  std::int64_t id = 0;
  try {
    id = deps.Attendance->DeviceHeard(req.ctx, serial, clientIP(deps, req));
  } catch (const std::exception& e) {
    deps.Logger.warn("hearing a device", {{"error", e}});
    return deviceRefusal(res, 503, TryAgain), 0;
  }
  if (id == 0) deviceRefusal(res, 404, UnknownDevice);
  return id;
}

Handler iclockHandler(const Deps& deps) {
  if (!deps.Attendance || !deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    Released bound;
    const auto device = deviceRequest(deps, req, res, bound);
    if (device == 0) return;
    if (req.method == "GET") return plain(res, "GET OPTION FROM: " + *req.query("SN") + "\n" + std::string(DeviceOptions));
    // Another table's records are read and dropped: only punches are kept.
    if (asciiUpper(req.query("table").value_or("")) != "ATTLOG") return plain(res, "OK");
    // The route holds only the first 2 MiB of a push; the lines past them come again.
    std::int64_t taken = 0;
    try {
      taken = deps.Attendance->TakePunches(req.ctx, device, req.body);
    } catch (const std::exception& e) {
      deps.Logger.warn("filing a device's punches", {{"error", e}});
      return deviceRefusal(res, 503, TryAgain);
    }
    plain(res, "OK: " + std::to_string(taken));
  };
}

Handler iclockCommandHandler(const Deps& deps) {
  if (!deps.Attendance || !deps.DB) return notBuilt;
  return [deps](Request& req, Response& res) {
    Released bound;
    if (deviceRequest(deps, req, res, bound) == 0) return;
    plain(res, "OK");  // no command waits for a device
  };
}

}  // namespace

void respondDevice(Response& res, const std::exception& e, const Logger& log) {
  static const std::pair<const ErrorKind*, int> own[] = {{&service::ErrDeviceAdded, 409},
                                                         {&service::ErrDeviceNumber, 409},
                                                         {&service::ErrDeviceSerial, 400},
                                                         {&service::ErrDeviceName, 400}};
  for (const auto& [kind, status] : own)
    if (is(e, *kind)) return writeError(res, status, kind->text);
  respond(res, e, log);
}

void addAttendanceDeviceHandlers(Registry& r) {
  r.emplace("attendanceDevicesHandler", attendanceDevicesHandler);
  r.emplace("addDeviceHandler", addDeviceHandler);
  r.emplace("matchDeviceUserHandler", matchDeviceUserHandler);
  r.emplace("removeDeviceHandler", removeDeviceHandler);
  r.emplace("iclockHandler", iclockHandler);
  r.emplace("iclockCommandHandler", iclockCommandHandler);
}

}  // namespace sv::http
