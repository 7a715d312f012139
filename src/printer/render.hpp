#pragma once
// A screen of the web client made into a PDF by a headless Edge or Chromium: the browser is started
// with a profile folder of its own, driven over its DevTools protocol on loopback to load the page
// (signed in by a cookie), waits until the page has drawn, and prints it to PDF. Everything a render
// takes (the folder, the browser, the connection) is given up when it ends, in the reverse order.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "printer/devtools.hpp"

namespace sv::printer {

inline const ErrorKind ErrNoBrowser{"no Edge or Chromium on this computer to make the PDF with"};
inline const ErrorKind ErrTooOld{"too old to make the page"};

// The oldest version whose printing the pages are laid out for.
inline constexpr int OldestBrowser = 111;
inline constexpr auto RenderLimit = std::chrono::seconds(30);

struct Page {
  std::string URL;          // the screen's full address
  std::string Cookie;       // the name of a cookie to set first; empty for none
  std::string CookieValue;
};

// The browser's program path; throws ErrNoBrowser.
std::string Browser();

// The PDF of the page, or the render's failure. Bounded by RenderLimit from its start.
std::string Render(const Ctx& ctx, const std::string& browser, const Page& page, const Dialer& dialer);

// The folder under which the profile of a browser running as the server's own account is made:
// a snap's browser reads only its own common folder (made 0700 under the home folder); empty for
// the system's temporary folder.
std::string profileRoot(const std::string& browser);

// The last 2048 bytes written to it; the browser's two output streams write from two threads.
class TailBuffer {
 public:
  static constexpr std::size_t Keep = 2048;
  void write(std::string_view bytes);
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// The browser's end, handed over once by the task that waits for it.
class Exit {
 public:
  void end(std::optional<Error> error);
  // Waits at most `d` for the end: true when the browser has ended, its error in `error`.
  bool waitFor(std::chrono::milliseconds d, std::optional<Error>& error);
  bool seen() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool seen_ = false;
  std::optional<Error> error_;
};

// The DevTools address the browser writes into DevToolsActivePort in its profile folder, looked
// for every 50 ms until the browser ends ("the browser left as it started (...)") or the context
// does ("the browser did not start").
std::string devtools(const Ctx& ctx, const std::string& profile, Exit& exit);

// Refuses a browser older than OldestBrowser (ErrTooOld); an unreadable version passes.
void modern(const Ctx& ctx, Conn& conn);

// Waits until the page has drawn: two ready answers in a row, asked every 250 ms.
void waitReady(const Ctx& ctx, Conn& conn, std::string_view session);

}  // namespace sv::printer
