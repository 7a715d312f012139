#pragma once
// Whom the browser runs as. The Windows service runs as LocalSystem, and a browser started as
// LocalSystem would hold every right on the computer while it loads pages: there it is started as
// Local Service instead, its profile in that account's temporary folder. A console run, and every
// other system, starts it as the server's own account.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sv::printer {

struct Account {
  std::string root;              // where the profile folder is made; empty for the system's temporary folder
  std::uintptr_t token = 0;      // the logon token to start the browser with; 0 for the server's own account
  std::function<void()> release;  // closes the token
};

// What browserAccount asks of Windows: windowsLogon() in the program, a fake in tests.
class Logon {
 public:
  virtual ~Logon() = default;
  // Whether the server runs as LocalSystem ("S-1-5-18"); false when the account cannot be read.
  virtual bool localSystem() = 0;
  // A logon token of Local Service; throws the logon's error.
  virtual std::uintptr_t localService() = 0;
  virtual void closeToken(std::uintptr_t token) = 0;
  virtual std::string env(std::string_view name) = 0;  // empty when unset
};

// Throws "signing on as Local Service to make the page: <cause>", or the failure to make the
// Local Service temporary folder (the token closed first).
Account browserAccount(const std::string& browser, Logon& os);

#ifdef _WIN32
Logon& windowsLogon();
#endif

}  // namespace sv::printer
