#pragma once
// The service handler's loop, apart from the service control manager that drives it: the server
// runs on a task of its own, and the loop answers the manager's control requests until the
// service is to stop. system_windows.cpp connects it to the manager's dispatcher.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch.hpp"

namespace sv::platform {

enum class ServiceState { StartPending, Running, StopPending, Stopped };
enum class ServiceControl { Interrogate, Stop, Shutdown, Other };

// Control requests on their way from the manager's handler (its own thread) to `Execute`, and
// the end of the serve task. Shared, because a serve task that overruns the stop wait outlives
// `Execute`.
class ServiceMailbox {
 public:
  void post(ServiceControl c);
  void served(std::exception_ptr error);

  struct Event {
    bool served = false;
    ServiceControl control = ServiceControl::Other;
    std::exception_ptr error;
  };
  Event next();
  // Waits for the serve task's end up to `limit`; true when it ended.
  bool waitServed(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool served_ = false;
};

// Runs `serve` on its own task and answers control requests: an interrogation reports the
// current state again; a stop or shutdown reports stop pending, cancels the serve context and
// waits for the server up to `stopWait` before answering 0; a server that ends by itself answers
// 1 when it failed (logged at Error "stopped"), else 0. The context is cancelled on every return.
int Execute(const ServeFn& serve, const Logger& log, const std::shared_ptr<ServiceMailbox>& mailbox,
            const std::function<void(ServiceState)>& report,
            std::chrono::milliseconds stopWait = std::chrono::seconds(25));

}  // namespace sv::platform
