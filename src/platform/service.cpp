/*
 * Runs a server on a detached thread while the calling thread answers control requests in the
 * order they were posted. Requests and the server's end travel through one queue in a mailbox
 * under a single mutex, so the loop has just one place to block. Both threads hold the mailbox by
 * shared pointer, which lets a server that outlasts the stop wait still deliver its end after the
 * loop has returned.
 */
#include "platform/service.hpp"

#include <thread>

#include "core/ctx.hpp"
#include "core/error.hpp"

namespace sv::platform {

void ServiceMailbox::post(ServiceControl c) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({false, c, nullptr});
  }
  cv_.notify_all();
}

void ServiceMailbox::served(std::exception_ptr error) {
  {
    std::lock_guard lock(mu_);
    // Kept apart from the queue, so that waitServed can see the end without taking events out.
    served_ = true;
    events_.push_back({true, ServiceControl::Other, std::move(error)});
  }
  cv_.notify_all();
}

ServiceMailbox::Event ServiceMailbox::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !events_.empty(); });
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool ServiceMailbox::waitServed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return served_; });
}

int Execute(const ServeFn& serve, const Logger& log, const std::shared_ptr<ServiceMailbox>& mailbox,
            const std::function<void(ServiceState)>& report, std::chrono::milliseconds stopWait) {
  report(ServiceState::StartPending);
  auto [ctx, cancel] = Ctx().withCancel();
  struct CancelOnReturn {
    std::function<void()>& fn;
    ~CancelOnReturn() { fn(); }
  } cancelOnReturn{cancel};

  // Detached: a server that does not honour the stop within the wait must not hold the service.
  std::thread([mailbox, serve, ctx = ctx, log] {
    try {
      serve(ctx, log);
      mailbox->served(nullptr);
    } catch (...) {
      mailbox->served(std::current_exception());
    }
  }).detach();

  report(ServiceState::Running);
  for (;;) {
    auto e = mailbox->next();
    if (e.served) {
      if (!e.error) return 0;
      try {
        std::rethrow_exception(e.error);
      } catch (const std::exception& err) {
        log.error("stopped", {{"error", err}});
      } catch (...) {
        log.error("stopped", {{"error", "the server ended with an unknown failure"}});
      }
      return 1;
    }
    switch (e.control) {
      case ServiceControl::Interrogate: report(ServiceState::Running); break;
      case ServiceControl::Stop:
      case ServiceControl::Shutdown:
        report(ServiceState::StopPending);
        // Needed although the guard cancels too: the guard runs only after the wait below.
        cancel();
        // The result is dropped, so a stop answers 0 even when the server overran or failed
        // meanwhile.
        mailbox->waitServed(stopWait);
        return 0;
      case ServiceControl::Other: break;
    }
  }
}

}  // namespace sv::platform
