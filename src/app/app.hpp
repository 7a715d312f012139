#pragma once
// The running server: New builds it once per start (storage, the web client, the first owner,
// the frame's objects, then every module in the module list's order, the router over them), Serve
// runs it until the run context ends, and the background loops keep the clinic's housekeeping
// going meanwhile.
//
// Services of subsystems that are not built yet are absent from the handlers' record (their
// routes answer that they are not built yet) and, where serving or a loop calls into them, are
// the stand-in of assembly/ports.hpp. Nothing here is created lazily: what New returns lives until
// the process stops.

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/loops.hpp"
#include "assembly/ports.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/version.hpp"
#include "http/message.hpp"
#include "modules/setup/verifier.hpp"

namespace sv {
class Ctx;
namespace auth {
class Access;
}
namespace store {
class DB;
namespace postgres {
class Turns;
}
}  // namespace store
namespace realtime {
class Hub;
}
namespace mail {
class Sender;
}
namespace printer {
class Printers;
struct Print;
}  // namespace printer
}  // namespace sv

namespace sv::app {

class EventRelay;

// The session service's closing rule: no closing time while the clinic has an open ward (or when
// that cannot be told), else the clinic's closing time on the moment's day when it can be read.
auth::ClosingFunc closingTime(WardRooms& wards, AppointmentDays& appointments);

// Start-up choices that tests replace; the defaults are the program's own.
struct Options {
  const LoopClock* clock = nullptr;  // the system's clock
  std::string_view updateKey = service::UpdateSigningKey;  // the maker's, checked by the set-up module
};

// The per-clinic pieces of background work. In the hosted edition each is a turn of its own per
// clinic among the servers of one database (`Turns`), so that one server does it at a time.
enum class Work : std::int32_t { Messages = 1, AppointmentDays, Roles, Ward, Alerts, ABDM };

// The ports (Setup, Printing, Appointments, ...) are what serving and the loops call of the
// modules; the stand-in where a module has not taken one over.
class App : public Ports {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  config::Config Config;
  std::unique_ptr<store::DB> DB;
  std::unique_ptr<auth::Service> Auth;
  std::unique_ptr<realtime::Hub> Hub;
  http::Handler Handler;
  http::BodyLimits BodyLimits;  // each route's, for the server to read bodies against
  http::Handler HeaderChecks;   // what the routes check before a body is read
  // The routes answered on the I/O threads; none on the hosted edition.
  std::function<bool(std::string_view, std::string_view)> AtOnce;
  sv::Logger Logger;
  const LoopClock* Clock = &systemLoopClock();
  // The hosted edition's turns at per-clinic work; without them every clinic's work is done here.
  std::unique_ptr<store::postgres::Turns> Turns;


  // Runs the server until the run context ends, then stops it: the listeners shut down within
  // the configured limit, the analyser and DICOM listeners close. Throws "listening on %s: %w"
  // when the plain address cannot be bound, and "shutting down: %w" when requests outlive the
  // limit.
  void Serve(const Ctx& ctx);
  // Closes the database handle.
  void Close();

  // The background loops; each returns when the run context ends.
  void runHousekeeping(const Ctx& ctx);
  void runMessages(const Ctx& ctx);
  void runCheckins(const Ctx& ctx);
  void runABDM(const Ctx& ctx);
  void runAlerts(const Ctx& ctx);

  // One housekeeping pass and its pieces.
  void housekeep(const Ctx& ctx);
  // The work once on the context in the clinic edition; in the hosted edition once per clinic in
  // ascending id, each bound to its clinic, skipping the clinics whose turn at `kind` another
  // server has.
  void forEachClinic(const Ctx& ctx, Work kind, const std::function<void(const Ctx&)>& work);
  void passMessages(const Ctx& ctx);
  void closeAppointmentDays(const Ctx& ctx);
  void keepRoles(const Ctx& ctx);
  void keepWard(const Ctx& ctx);
  void autoBackup(const Ctx& ctx);
  void writeRegisters(const Ctx& ctx);
  bool wardsExist(const Ctx& ctx);

 private:
  friend std::unique_ptr<App> New(const Ctx&, const sv::Logger&, const config::Config&, const Options&);
  // Runs one step, logging its failure at Warn under `failure` (silent for work not built yet).
  void step(std::string_view failure, const std::function<void()>& fn);
  // Runs a fixed-period loop: a pass at once, then one per tick.
  void every(const Ctx& ctx, std::chrono::nanoseconds period, const std::function<void()>& pass);

  // What the application owns besides the fields above: the stand-in, the frame's objects, and
  // what the modules made, released newest first.
  std::unique_ptr<NotBuilt> notBuilt_;
  std::unique_ptr<auth::Access> access_;  // the record-access log every module writes through
  std::unique_ptr<printer::Printers> printers_;
  std::unique_ptr<printer::Print> print_;
  std::shared_ptr<std::atomic<int>> boundPort_ = std::make_shared<std::atomic<int>>(0);  // Deps::BoundPort
  std::shared_ptr<mail::Sender> mail_;
  std::shared_ptr<EventRelay> relay_;  // the hosted edition's live events to and from the other servers
  std::vector<std::shared_ptr<void>> modules_;
  // The background loops' tasks, joined by Close.
  std::vector<std::thread> tasks_;
};

// Builds the application: storage opened and migrated, the web client's files, the first owner
// (clinic edition), every service, the handlers' record and the router. Throws the first error;
// the database handle is closed on every failure after it was opened.
std::unique_ptr<App> New(const Ctx& ctx, const Logger& log, const config::Config& cfg, const Options& options = {});

// The addresses at which a listener bound to `address` ("ip:port") can be reached: for the
// unspecified address "http://localhost:<port>" and then one per private IPv4 address of the
// machine, else that one address (an IPv6 one in brackets). Empty when `address` is no address.
std::vector<std::string> LANAddresses(std::string_view address);
std::vector<std::string> LANAddresses(std::string_view address, const std::vector<std::string>& privateIPv4s);
// The port of "host:port"; 0 when the text does not split into host and port.
int portOf(std::string_view address);

// Serving from the configuration: reads it, applies a staged update or restore, builds the
// application and runs it until the context ends; the application is closed on the way out.
// Throws the first error of configuration, assembly or serving.
void serve(const Ctx& ctx, const Logger& log);
void serve(const Ctx& ctx, const Logger& log, StartSteps& steps);

}  // namespace sv::app
