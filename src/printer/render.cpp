/*
 * Renders a page to PDF text by driving a headless browser that is started for that one render and
 * ended with it. Render makes a fresh profile folder, starts the browser on it, reads the DevTools
 * address the browser leaves there, and then sends its commands over that connection in a fixed
 * order: version check, tab, cookie, navigation, readiness, print. A waiter thread reports the
 * process's end through Exit, while the browser's output gathers in a TailBuffer for error
 * messages. Each resource registers its clean-up with Undo once it exists, so a failure at any
 * step unwinds just what was made.
 */
#include "printer/render.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/ctx.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/wait.hpp"
#include "platform/browser.hpp"
#include "platform/files.hpp"
#include "platform/run.hpp"
#include "printer/account.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace sv::printer {

namespace {

// The first element a printable screen draws its page in.
constexpr std::string_view Sheet = "document.querySelector('.print-root, .sheet')";

// True once the page has its text, its fonts and its images, and shows no "Loading…".
const std::string ReadyTest = fmt::format(
    "(() => {{ const el = {}; if (!el || !el.textContent.trim()) return false; "
    "if (document.fonts && document.fonts.status !== 'loaded') return false; "
    "for (const img of document.images) if (!img.complete) return false; "
    "return !document.body.innerText.includes('Loading\\u2026'); }})()",
    Sheet);

// The sheet alone on the page, edge to edge: the page's own style sheet sets its margins.
const std::string SheetAlone = fmt::format(
    "(() => {{ const el = {}; if (el) document.body.replaceChildren(el); document.body.style.margin = '0'; }})()", Sheet);

// Clean-ups, run in the reverse order of their registration whatever ends the render. None throws.
class Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  // Later steps lean on earlier ones, so the newest runs first. A step that threw here would end
  // the program, since a destructor may not let an exception out.
  ~Undo() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// A reply's result as JSON; null when it does not read as JSON.
json::value resultOf(const std::string& raw) {
  boost::system::error_code ec;
  auto v = json::parse(raw, ec);
  return ec ? json::value() : v;
}

const json::value* member(const json::value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}

// A text member of a reply's result; empty when it is missing or not a text.
std::string memberText(const std::string& raw, std::string_view name) {
  // The parsed value has to stay in a local: the member found below points into it.
  auto v = resultOf(raw);
  auto* m = member(v, name);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// A new folder under the root, readable by the server's account only: it holds the DevTools port
// and the print pass's cookie.
fs::path newProfile(const std::string& root) {
  std::error_code ec;
  fs::path base = root.empty() ? fs::temp_directory_path(ec) : platform::pathOf(root);
  if (ec) throw errorf("finding the temporary folder: {}", ec.message());
  // Twelve random bytes keep the names of concurrent renders apart; a name already taken is
  // refused below rather than shared.
  auto dir = base / ("sorvantile-print-" + hex(randomBytes(12)));
  if (!fs::create_directory(dir, ec) || ec) throw errorf("making the browser's profile folder: {}", ec ? ec.message() : "it exists");
  fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) {
    // The message is copied first because remove_all reuses ec and would overwrite the cause.
    auto why = ec.message();
    fs::remove_all(dir, ec);
    throw errorf("making the browser's profile folder: {}", why);
  }
  return dir;
}

// A text as a JSON string.
std::string jsonText(std::string_view s) { return json::serialize(json::value(s)); }

}  // namespace

void TailBuffer::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // A piece at least as long as Keep pushes out everything held, so only its own end is stored.
  if (bytes.size() >= Keep) {
    buf_.assign(bytes.substr(bytes.size() - Keep));
    return;
  }
  buf_.append(bytes);
  // Drops the oldest bytes beyond the limit. If Keep were 10, with 8 bytes held and 5 added, the
  // first 3 of the 13 would go.
  if (buf_.size() > Keep) buf_.erase(0, buf_.size() - Keep);
}

std::string TailBuffer::text() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void Exit::end(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  ended_ = true;
  error_ = std::move(error);
  cv_.notify_all();
}

// Returns false when the time runs out first. An end that came before the call is reported at
// once, and again on later calls. Only this method sets seen_, so seen() tells whether a caller
// has learned of the end, not whether the process has ended.
bool Exit::waitFor(std::chrono::milliseconds d, std::optional<Error>& error) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, d, [&] { return ended_; })) return false;
  seen_ = true;
  error = error_;
  return true;
}

bool Exit::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::string Browser() {
  auto found = platform::findBrowser([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  });
  if (!found) throw Error(ErrNoBrowser);
  return *found;
}

// Polls for the port file until it is complete, the browser ends or the context is done. The file
// is read before either of the others is checked, so each round gives it a chance.
std::string devtools(const Ctx& ctx, const std::string& profile, Exit& exit) {
  auto file = platform::pathOf(profile) / "DevToolsActivePort";
  while (true) {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream all;
      all << in.rdbuf();
      auto whole = std::string(trimSpace(all.str()));
      auto nl = whole.find('\n');
      if (nl != std::string::npos && whole.find('\n', nl + 1) == std::string::npos)
        return fmt::format("ws://127.0.0.1:{}{}", trimSpace(std::string_view(whole).substr(0, nl)),
                           trimSpace(std::string_view(whole).substr(nl + 1)));
    }
    std::optional<Error> ended;
    auto slice = 50ms;
    // The wait never runs past the deadline: with 20 ms left the slice is 20 ms, and with the
    // deadline gone it is 0.
    if (auto d = ctx.deadline())
      slice = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*d - Ctx::Clock::now()), 0ms, slice);
    if (exit.waitFor(slice, ended))
      throw errorf("the browser left as it started ({})", ended ? ended->message() : "it closed itself");
    if (ctx.done()) throw Error("the browser did not start");
  }
}

// Takes the major number from the product text: "Chrome/120.0.1" gives 120. A product without a
// slash, or with something other than a number after it, leaves 0 and is let through, so only a
// version known to be too old is refused.
void modern(const Ctx& ctx, Conn& conn) {
  auto product = memberText(conn.call(ctx, "", "Browser.getVersion"), "product");
  int version = 0;
  if (auto slash = product.find('/'); slash != std::string::npos) {
    auto v = std::string_view(product).substr(slash + 1);
    v = v.substr(0, v.find('.'));
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), version);
    if (ec != std::errc() || end != v.data() + v.size()) version = 0;
  }
  if (version >= 1 && version < OldestBrowser)
    throw Error(ErrTooOld, fmt::format("{}: Edge or Chrome {} on this computer — update it (Edge: menu → Help and "
                                       "feedback → About Microsoft Edge) to {} or newer",
                                       ErrTooOld.text, version, OldestBrowser));
}

void waitReady(const Ctx& ctx, Conn& conn, std::string_view session) {
  const std::string params = fmt::format(R"({{"expression":{},"returnByValue":true}})", jsonText(ReadyTest));
  bool once = false;
  while (true) {
    auto reply = resultOf(conn.call(ctx, session, "Runtime.evaluate", params));
    const json::value* value = nullptr;
    if (auto* result = member(reply, "result")) value = member(*result, "value");
    bool ready = value && value->is_bool() && value->get_bool();
    // Two ready answers in a row are needed, about 250 ms apart. A page that goes back to loading
    // in between resets the count through the assignment below.
    if (ready && once) return;
    once = ready;
    // The next question in 250 ms, unless the render's time is up first.
    if (!sleepFor(ctx, 250ms)) throw Error("the page did not finish drawing in time");
  }
}

std::string Render(const Ctx& caller, const std::string& browser, const Page& page, const Dialer& dialer) {
  // One time limit covers the whole render, from the browser's start to the printed PDF.
  Ctx ctx = caller.withTimeout(RenderLimit);
  Undo undo;

  Account account =
#ifdef _WIN32
      browserAccount(browser, windowsLogon());
#else
      Account{profileRoot(browser), 0, [] {}};
#endif
  // Registered first and so run last, after the browser has ended and its profile is gone.
  undo.add(account.release);

  auto profile = newProfile(account.root);
  undo.add([profile] {
    std::error_code ec;
    fs::remove_all(profile, ec);
  });

  // Shared with the output callback, which may still be writing while this function reads the text
  // or unwinds.
  auto tail = std::make_shared<TailBuffer>();
  std::shared_ptr<platform::Child> child;
  try {
    child = std::make_shared<platform::Child>(
        browser,
        std::vector<std::string>{"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                 "--disable-extensions", "--disable-sync", "--hide-scrollbars", "--mute-audio",
                                 "--user-data-dir=" + platform::textOf(profile), "--remote-debugging-port=0",
                                 "about:blank"},
        [tail](std::string_view bytes) { tail->write(bytes); });
  } catch (const Error& e) {
    throw wrapf(e, "starting {}", platform::textOf(platform::pathOf(browser).filename()));
  }
  auto exit = std::make_shared<Exit>();
  auto waiter = std::make_shared<std::thread>([child, exit] { exit->end(child->wait(2s)); });
  // Runs before the profile folder is removed, so the process is no longer using it. The kill is
  // skipped when devtools already saw the end; otherwise it lets the waiter's wait finish, and the
  // join with it.
  undo.add([child, exit, waiter] {
    if (!exit->seen()) child->kill();
    waiter->join();
  });

  std::string address;
  try {
    address = devtools(ctx, platform::textOf(profile), *exit);
  } catch (const Error& e) {
    auto said = std::string(trimSpace(tail->text()));
    // With no output to add, the original error goes on unchanged.
    if (said.empty()) throw;
    throw Error(fmt::format("{}: {}", e.message(), said));
  }

  std::shared_ptr<Conn> conn = dial(ctx, address, dialer);
  undo.add([conn] { conn->close(); });
  // Registered after the close of the connection, so it runs while the connection is still open.
  // The render's own context may have expired by then, hence a detached one with its own 3
  // seconds.
  undo.add([conn, ctx] {
    try {
      conn->call(ctx.detached().withTimeout(3s), "", "Browser.close");
    } catch (const Error&) {
      // The browser is killed next in any case.
    }
  });

  modern(ctx, *conn);
  auto target = memberText(conn->call(ctx, "", "Target.createTarget", R"({"url":"about:blank"})"), "targetId");
  // The session id returned here directs the later commands to the new tab instead of the browser
  // itself.
  auto session = memberText(
      conn->call(ctx, "", "Target.attachToTarget", fmt::format(R"({{"targetId":{},"flatten":true}})", jsonText(target))),
      "sessionId");
  // The cookie must be in place before the navigation, so that the first request for the page
  // already carries it.
  if (!page.Cookie.empty()) {
    conn->call(ctx, session, "Network.enable");
    conn->call(ctx, session, "Network.setCookie",
               fmt::format(R"({{"name":{},"value":{},"url":{},"httpOnly":true}})", jsonText(page.Cookie),
                           jsonText(page.CookieValue), jsonText(page.URL)));
  }
  conn->call(ctx, session, "Page.navigate", fmt::format(R"({{"url":{}}})", jsonText(page.URL)));
  waitReady(ctx, *conn, session);
  // Only once the page is ready, as this removes everything else from the body.
  conn->call(ctx, session, "Runtime.evaluate", fmt::format(R"({{"expression":{}}})", jsonText(SheetAlone)));
  // The page's own CSS size wins; the width and height, A4 in inches, apply when it sets none.
  auto data = memberText(conn->call(ctx, session, "Page.printToPDF",
                                    R"({"printBackground":true,"preferCSSPageSize":true,"displayHeaderFooter":false,)"
                                    R"("paperWidth":8.27,"paperHeight":11.69})"),
                         "data");
  auto pdf = decodeBase64(data);
  if (!pdf) throw Error("Page.printToPDF: the PDF did not come as base64 text");
  return std::move(*pdf);
}

}  // namespace sv::printer
