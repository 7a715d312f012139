/*
 * Matches commands sent over one websocket to the replies that come back. A call registers a
 * Waiting under a new id, sends its JSON and sleeps on cv_; the reader thread started by dial
 * decodes each message, fills the Waiting with that id and wakes the sleepers. When the socket
 * ends, the reader marks the remaining calls gone and sets ended_, which turns later calls away.
 * mu_ guards this shared state, while write_mu_ keeps sends apart so that a slow write does not
 * hold up the reader.
 */
#include "printer/devtools.hpp"

#include <boost/json.hpp>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "core/wait.hpp"

namespace sv::printer {

namespace json = boost::json;

// The one reply a call waits for; `gone` when the connection closed before it came.
struct Conn::Waiting {
  std::optional<Reply> reply;
  bool gone = false;
};

namespace {

// An incoming message as {"id", "result", "error": {"message"}}; nothing for an event (id 0 or
// none) and for what does not read as such.
std::optional<std::pair<std::int64_t, Reply>> decode(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto& o = v.get_object();
  auto* id = o.if_contains("id");
  if (!id || !id->is_int64() || id->get_int64() == 0) return std::nullopt;
  Reply r;
  if (auto* result = o.if_contains("result"); result && !result->is_null()) r.result = json::serialize(*result);
  if (auto* error = o.if_contains("error"); error && !error->is_null()) {
    if (!error->is_object()) return std::nullopt;
    auto* message = error->get_object().if_contains("message");
    // An error without a text message still counts as one: {"id":3,"error":{}} gives an empty
    // string, not nullopt, so call throws.
    r.error = message && message->is_string() ? std::string(message->get_string()) : std::string();
  }
  return std::pair{id->get_int64(), std::move(r)};
}

}  // namespace

Conn::Conn(std::unique_ptr<Socket> ws) : ws_(std::move(ws)) {}

Conn::~Conn() { close(); }

void Conn::read() {
  // Until the connection closes; every call still waiting learns it below.
  while (auto message = ws_->read()) {
    auto got = decode(*message);
    if (!got) continue;
    std::lock_guard lock(mu_);
    auto it = waiting_.find(got->first);
    if (it == waiting_.end()) continue;
    it->second->reply = std::move(got->second);
    // The waiting call shares ownership of the Waiting, so erasing the entry leaves the reply
    // readable; a second reply with this id finds nobody.
    waiting_.erase(it);
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  for (auto& [id, w] : waiting_) w->gone = true;
  waiting_.clear();
  ended_ = true;
  cv_.notify_all();
}

std::string Conn::call(const Ctx& ctx, std::string_view sessionId, std::string_view method,
                       std::string_view paramsJSON) {
  auto w = std::make_shared<Waiting>();
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_;
    // Tested under the lock that the reader's last sweep takes: a call is either registered in
    // time to be marked gone or sees ended_ here. Otherwise it could wait for a reply that cannot
    // come.
    if (ended_) throw errorf("{}: the browser went away", method);
    // Registered before the send, since the reply may arrive before write returns.
    waiting_.emplace(id, w);
  }
  // Whatever ends the call, its id is nobody's any more.
  auto forget = [&] {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
  };

  json::object msg;
  msg["id"] = id;
  msg["method"] = method;
  if (!paramsJSON.empty()) msg["params"] = json::parse(paramsJSON);
  if (!sessionId.empty()) msg["sessionId"] = sessionId;
  try {
    std::lock_guard lock(write_mu_);
    ws_->write(ctx, json::serialize(msg));
  } catch (const Error& e) {
    forget();
    throw wrap(e, method);
  }

  std::unique_lock lock(mu_);
  // Cancellation wakes the wait; a deadline bounds it.
  auto wake = ctx.onCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  auto settled = [&] { return w->reply || w->gone || ctx.done(); };
  if (auto d = ctx.deadline()) cv_.wait_until(lock, *d, settled);
  else cv_.wait(lock, settled);
  // A reply that is already here wins over a context that ended at the same moment.
  if (!w->reply && !w->gone) {
    waiting_.erase(id);
    lock.unlock();
    throw wrap(endError(ctx), method);
  }
  if (!w->reply) throw errorf("{}: the browser went away", method);
  if (w->reply->error) throw errorf("{}: {}", method, *w->reply->error);
  return std::move(w->reply->result);
}

void Conn::close() {
  if (closed_) return;
  closed_ = true;
  // Closing comes before the join because it ends the reader's pending read; the join would
  // otherwise keep waiting.
  ws_->close();
  if (reader_.joinable()) reader_.join();
}

std::unique_ptr<Conn> dial(const Ctx& ctx, std::string_view address, const Dialer& dialer) {
  if (!address.starts_with("ws://") || address.size() == 5) throw errorf("not a DevTools address: {}", quote(address));
  std::unique_ptr<Socket> ws;
  try {
    ws = dialer(ctx, address);
  } catch (const Error& e) {
    throw wrap(e, "reaching the browser");
  }
  std::unique_ptr<Conn> c(new Conn(std::move(ws)));
  // The thread holds a plain pointer, which stays valid because the destructor joins it before the
  // members go.
  c->reader_ = std::thread([conn = c.get()] { conn->read(); });
  return c;
}

}  // namespace sv::printer
