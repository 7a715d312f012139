// Clocking in and out, the attendance points and staff phones, and the clock-in photos.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <iterator>

#include "auth/auth.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/handlers.hpp"

namespace sv::http {

namespace {

// Bytes sent as standard base64; anything else is a body that cannot be read.
struct PhotoBytes {
  std::string bytes;
};
// Decodes while the body is being read, so a handler sees raw image bytes and not base64 text. A
// value that is not a string and a string that does not decode end in the same type error.
void readJson(const boost::json::value& j, PhotoBytes& v) {
  if (!j.is_string()) json::detail::typeError("a photo in base64");
  auto raw = decodeBase64(std::string_view(j.get_string()));
  if (!raw) json::detail::typeError("a photo in base64");
  v.bytes = std::move(*raw);
}
// The overload for request bodies adds no rule of its own; both forms share one decoder.
void readJson(const boost::json::value& j, PhotoBytes& v, json::FromRequest) { readJson(j, v); }

struct ClockBody {
  std::int64_t staffId = 0;
  std::string pin;
  PhotoBytes photo;
};
BOOST_DESCRIBE_STRUCT(ClockBody, (), (staffId, pin, photo))

struct DeviceBody {
  std::string device;
};
BOOST_DESCRIBE_STRUCT(DeviceBody, (), (device))

struct StatusBody {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(StatusBody, (), (status))

struct WhereBody {
  bool photo = false;
  bool phonesAllowed = false;
};
BOOST_DESCRIBE_STRUCT(WhereBody, (), (photo, phonesAllowed))

struct PointBody {
  std::string name;
  bool hasCamera = false;
};
BOOST_DESCRIBE_STRUCT(PointBody, (), (name, hasCamera))

struct keyAnswer {
  std::string key;
};
BOOST_DESCRIBE_STRUCT(keyAnswer, (), (key))

// Private, loopback or link-local unicast, for IPv4, IPv6 and IPv4 mapped into IPv6.
bool onClinicNetwork(std::string_view ip) {
  // inet_pton needs text that ends in a null byte, which a string_view does not promise.
  const std::string text(ip);
  std::array<unsigned char, 16> a{};
  // IPv4 is tried first and fills only a[0] to a[3]; IPv6 fills all 16 bytes. Text that is neither
  // form, an empty one included, counts as off the network.
  if (inet_pton(AF_INET, text.c_str(), a.data()) != 1) {
    if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return false;
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) &&
                        a[10] == 0xFF && a[11] == 0xFF;
    if (!mapped) {
      const bool loopback = std::all_of(a.begin(), a.begin() + 15, [](unsigned char c) { return c == 0; }) &&
                            a[15] == 1;
      // The masks test prefixes. fc00::/7 takes first bytes FC and FD, as FD & FE is FC; fe80::/10
      // takes FE followed by 80 to BF.
      return loopback || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
    }
    // Moves the embedded IPv4 bytes to the front, so that the test below serves both plain and
    // mapped addresses.
    std::copy(a.begin() + 12, a.end(), a.begin());
  }
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

// The place a request clocks from. Its own address counts as the clinic's network only on the
// clinic edition and only when no proxy says it forwarded the request for someone else.
service::ClockPlace clockPlace(const Deps& deps, const Request& req) {
  // A missing key header becomes an empty key, so the place is always filled in. The photo is left
  // out here; the clocking handler adds it later.
  service::ClockPlace p{.PointKey = std::string(req.headers.get("X-Attendance-Point").value_or("")),
                        .PhoneKey = std::string(req.headers.get("X-Attendance-Phone").value_or("")),
                        .IP = clientIP(deps, req)};
  bool proxied = false;
  // The mere presence of one of these headers counts, whatever its value. Behind a proxy on the
  // same network the peer address could be the proxy's own private one, which says nothing about
  // where the person is.
  for (const char* h : {"X-Forwarded-For", "Forwarded", "X-Real-Ip", "Cf-Connecting-Ip"})
    proxied = proxied || req.headers.get(h).has_value();
  p.OnNetwork = !hosted(deps) && !proxied && onClinicNetwork(p.IP);
  return p;
}

}  // namespace

bool fromClinicNetwork(const Deps& deps, const Request& req) { return clockPlace(deps, req).OnNetwork; }

// Looks the error up among the attendance kinds and sends its own text with the paired status. A
// kind missing from the table falls through to the general `respond`, so a new refusal that needs
// a particular status has to be added here.
void respondAttendance(Response& res, const std::exception& e, const Logger& log) {
  static const std::pair<const ErrorKind*, int> own[] = {
      {&service::ErrNotAtPoint, 403}, {&service::ErrPhoneOwner, 403}, {&service::ErrOwnPhone, 403},
      {&service::ErrHavePhone, 409},  {&service::ErrPhonesOff, 409},  {&service::ErrPointName, 400},
      {&service::ErrPhoto, 400},      {&service::ErrDecided, 409},
      {&service::ErrFixOwn, 409},     {&service::ErrFixNoOpen, 409},  {&service::ErrFixKind, 400},
      {&service::ErrFixTimes, 400},   {&service::ErrFixWhy, 400},     {&service::ErrDateForm, 400}};
  for (const auto& [kind, status] : own)
    if (is(e, *kind)) return writeError(res, status, e.what());
  respond(res, e, log);
}

namespace {

// The services are checked once, when the route is built. Each request then goes through a fixed
// order: body, place, PIN, photo, clocking. A failure at one step answers at once and the later
// steps do not run.
Handler clockHandler(const Deps& deps) {
  if (!deps.Attendance || !deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    ClockBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    auto place = clockPlace(deps, req);
    // The place is checked before the PIN, so a refused device records no PIN attempt.
    try {
      deps.Attendance->CheckPlace(req.ctx, body.staffId, place);
    } catch (const std::exception& e) {
      return respondAttendance(res, e, deps.Logger);
    }
    Staff who;
    try {
      who = deps.Auth->Approve(req.ctx, body.staffId, body.pin, req.headers.get("User-Agent").value_or(""), place.IP);
    } catch (const Error& e) {
      // The lock-out is tested ahead of the general refusal, so that it keeps its 429 and its own
      // text. Other refusals share one 403 sentence, which does not tell a wrong PIN from another
      // cause.
      if (is(e, auth::ErrLockedOut)) return writeError(res, 429, e.what());
      if (isRefusal(e)) return writeError(res, 403, "That PIN is not right.");
      return respond(res, e, deps.Logger);
    }
    // The photo joins the place only after the PIN is approved; `CheckPlace` above ran without it.
    place.Photo = std::move(body.photo.bytes);
    // Clocks the person `Approve` returned, not the bare staffId from the body.
    answer(res, deps.Logger, [&] { return deps.Attendance->Clock(req.ctx, who, place); }, respondAttendance);
  };
}

Handler hereHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto place = clockPlace(deps, req);
    // Passes on both keys and the address, but not the OnNetwork result worked out with them.
    answer(res, deps.Logger, [&] { return deps.Attendance->Here(req.ctx, place.PointKey, place.PhoneKey, place.IP); },
           respondAttendance);
  };
}

Handler askPhoneHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    DeviceBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    // The phone is asked for in the name of the session's staff member; the body supplies only the
    // device text. The resulting key goes back as a one-field object.
    answer(res, deps.Logger,
           [&] { return keyAnswer{deps.Attendance->AskPhone(req.ctx, body.device, mustSession(req)->staff)}; },
           respondAttendance);
  };
}

Handler decidePhoneHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    // The id in the path is checked before the body is read, so a bad path is answered first.
    if (!id) return writeError(res, 400, "That phone could not be identified.");
    StatusBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(res, deps.Logger,
           [&] { deps.Attendance->DecidePhone(req.ctx, *id, body.status, mustSession(req)->staff); },
           respondAttendance);
  };
}

Handler attendanceWhereHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Attendance->Where(req.ctx); }, respondAttendance);
  };
}

Handler setAttendanceWhereHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    WhereBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(
        res, deps.Logger,
        [&] {
          // Saves and then reads the settings back, so the answer shows what is now held and not
          // an echo of the request.
          deps.Attendance->SetWhere(req.ctx, body.photo, body.phonesAllowed);
          return deps.Attendance->Where(req.ctx);
        },
        respondAttendance);
  };
}

Handler makePointHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    PointBody body;
    if (!readBody(req, res, body, Unreadable)) return;
    answer(
        res, deps.Logger,
        [&] {
          // Answers with the key `MakePoint` returns. A point's later requests carry their key in
          // the X-Attendance-Point header, where `clockPlace` picks it up.
          return keyAnswer{deps.Attendance->MakePoint(req.ctx, body.name, body.hasCamera, clientIP(deps, req),
                                                      mustSession(req)->staff)};
        },
        respondAttendance);
  };
}

Handler removePointHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That device could not be identified.");
    answer(res, deps.Logger, [&] { deps.Attendance->RemovePoint(req.ctx, *id, mustSession(req)->staff); },
           respondAttendance);
  };
}

Handler attendancePhotoHandler(const Deps& deps) {
  if (!deps.Attendance) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That punch could not be identified.");
    std::string bytes, mime;
    try {
      // The whole file is read into memory before any header is set, so a failure part way can
      // still be answered as an error.
      auto opened = deps.Attendance->AttendancePhoto(req.ctx, *id);
      mime = opened.mime;
      bytes.assign(std::istreambuf_iterator<char>(opened.file), std::istreambuf_iterator<char>());
      // A read fault, or a length other than the recorded size, is answered as not found, so a
      // truncated picture is not sent.
      if (opened.file.bad() || bytes.size() != opened.size) throw Error(ErrNotFound);
    } catch (const std::exception& e) {
      return respondAttendance(res, e, deps.Logger);
    }
    res.headers.set("Content-Type", mime);
    // Keeps staff photos out of shared caches and tells the browser not to store them either.
    res.headers.set("Cache-Control", "private, no-store");
    res.writeHeader(200);
    res.setBody(std::move(bytes));
  };
}

}  // namespace

// Each name is tied to a constructor and not to a finished handler; the constructor makes its
// choice between `notBuilt` and the real handler when it is called with the dependencies.
void addAttendanceHandlers(Registry& r) {
  r.emplace("clockHandler", clockHandler);
  r.emplace("hereHandler", hereHandler);
  r.emplace("askPhoneHandler", askPhoneHandler);
  r.emplace("decidePhoneHandler", decidePhoneHandler);
  r.emplace("attendanceWhereHandler", attendanceWhereHandler);
  r.emplace("setAttendanceWhereHandler", setAttendanceWhereHandler);
  r.emplace("makePointHandler", makePointHandler);
  r.emplace("removePointHandler", removePointHandler);
  r.emplace("attendancePhotoHandler", attendancePhotoHandler);
}

}  // namespace sv::http
