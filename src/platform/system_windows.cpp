// The System of a Windows computer: the service control manager, the registry, the shell's
// "runas" verb, child processes (netsh, the browser), WinHTTP for the health check, and the
// console. Built only for Windows; the logic that calls it lives in dispatcher.cpp and
// installer.cpp.
#include "platform/system_windows.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winhttp.h>
// clang-format on

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/error.hpp"
#include "core/log.hpp"
#include "platform/browser.hpp"
#include "platform/files.hpp"
#include "platform/service.hpp"
#include "platform/sumatra.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace sv::platform {

namespace {

// The first call measures, the second converts. Both get an explicit length, so no terminator is
// counted. Empty text returns early because the Windows call treats a length of 0 as an error.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Text in the console's OEM code page (what netsh writes) as UTF-8.
std::string fromOEM(std::string_view s) {
  if (s.empty()) return {};
  // Goes through UTF-16, as Windows converts a code page only to and from wide characters.
  int n = ::MultiByteToWideChar(CP_OEMCP, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, s.data(), int(s.size()), w.data(), n);
  return narrow(w);
}

// Windows' own sentence for an error code, such as "Access is denied.".
Error winError(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER Windows stores the address of its own buffer in buf, hence the cast and
  // the LocalFree below. IGNORE_INSERTS keeps placeholders in system messages from asking for
  // arguments that are not given here.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  // A code without a system text still gives a message that carries its number.
  if (text.empty()) return errorf("Windows error {}", code);
  return Error(narrow(text));
}
// To be called straight after the failing call, since another Windows call may replace the
// thread's last error.
Error lastError() { return winError(::GetLastError()); }

using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, decltype(&::CloseServiceHandle)>;
using Handle = std::unique_ptr<void, decltype(&::CloseHandle)>;
using HInternet = std::unique_ptr<void, decltype(&::WinHttpCloseHandle)>;

// A failed call gives an empty holder, whose deleter does not run; callers test it before use.
ScHandle connect(DWORD access) { return ScHandle(::OpenSCManagerW(nullptr, nullptr, access), ::CloseServiceHandle); }
ScHandle openService(const ScHandle& scm, std::string_view name, DWORD access) {
  return ScHandle(::OpenServiceW(scm.get(), widen(name).c_str(), access), ::CloseServiceHandle);
}

// One argument as the C runtime of the started program splits its command line.
std::wstring quoteArg(const std::wstring& s) {
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!s.empty() && s.find_first_of(L" \t\n\v\"") == std::wstring::npos) return s;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : s) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote, so they are counted and written once the next
    // character is known. One backslash before a quote becomes three, two for itself and one to
    // escape the quote; before another character it stays one.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    out.push_back(c);
    slashes = 0;
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program has to be the first word: CreateProcessW is called without an application name and
  // takes it from here.
  std::wstring cmd = quoteArg(widen(program));
  for (auto& a : args) cmd += L" " + quoteArg(widen(a));
  return cmd;
}

// The service run in progress: the manager calls serviceMain and the handler with no room for
// context, so they find it here. There is one service per process.
struct ServiceProcess {
  std::wstring name;
  // Both pointers are borrowed, from runService's argument and its local logger. They stay valid
  // because the dispatcher call there blocks until the service has stopped.
  const ServeFn* serve = nullptr;
  const Logger* log = nullptr;
  std::shared_ptr<ServiceMailbox> mailbox;
  SERVICE_STATUS_HANDLE status = nullptr;
  DWORD checkpoint = 0;
} service;

void reportStatus(DWORD state, DWORD exitCode) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  // Stop and shutdown are accepted only while running, so the manager sends neither before the
  // start is reported nor again during a stop.
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = exitCode;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  // The manager looks for a growing checkpoint as a sign of progress. The counter is not reset
  // between phases: start pending reports 1 and a later stop pending 2, with 0 in the settled
  // states.
  st.dwCheckPoint = pending ? ++service.checkpoint : 0;
  st.dwWaitHint = pending ? 30000 : 0;  // the server has 25 s to stop
  ::SetServiceStatus(service.status, &st);
}

// Called on the dispatcher's thread, so it only queues the request and returns at once; Execute
// takes it from the mailbox and does the reporting on the service's own thread.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: service.mailbox->post(ServiceControl::Interrogate); break;
    case SERVICE_CONTROL_STOP: service.mailbox->post(ServiceControl::Stop); break;
    case SERVICE_CONTROL_SHUTDOWN: service.mailbox->post(ServiceControl::Shutdown); break;
    default: service.mailbox->post(ServiceControl::Other); break;
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  // Comes before Execute because each status report needs this handle. Without it nothing can be
  // reported to the manager, and the log is the only place left for the failure.
  service.status = ::RegisterServiceCtrlHandlerExW(service.name.c_str(), controlHandler, nullptr);
  if (!service.status) {
    service.log->error("could not run as a service", {{"service", narrow(service.name)}, {"error", lastError()}});
    return;
  }
  // Blocks for the whole life of the service. Execute reports the start, running and stop pending
  // states through the lambda but not the stopped one, which follows below with the exit code.
  int code = Execute(*service.serve, *service.log, service.mailbox, [](ServiceState s) {
    switch (s) {
      case ServiceState::StartPending: reportStatus(SERVICE_START_PENDING, NO_ERROR); break;
      case ServiceState::Running: reportStatus(SERVICE_RUNNING, NO_ERROR); break;
      case ServiceState::StopPending: reportStatus(SERVICE_STOP_PENDING, NO_ERROR); break;
      case ServiceState::Stopped: reportStatus(SERVICE_STOPPED, NO_ERROR); break;
    }
  });
  // Has to be the last step: once the service counts as stopped, the dispatcher call in runService
  // can return and the process may end.
  reportStatus(SERVICE_STOPPED, DWORD(code));
}

class WindowsSystem final : public System {
 public:
  std::string env(std::string_view name) const override {
    auto w = widen(name);
    // The size asked for here includes the terminator, while the second call returns the length
    // without it, hence the resize: for the value "abc" that is 4 and then 3.
    DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring buf(n, L'\0');
    n = ::GetEnvironmentVariableW(w.c_str(), buf.data(), n);
    buf.resize(n);
    return narrow(buf);
  }

  std::string executable() const override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
      if (n == 0) throw wrap(lastError(), "finding the program's path");
      // A path that does not fit fills the buffer and returns its full size, so only a smaller
      // result is complete. The buffer starts at 260 characters and doubles to 520, 1040 and so
      // on.
      if (n < buf.size()) {
        buf.resize(n);
        return narrow(buf);
      }
      buf.resize(buf.size() * 2);  // the path was cut off
    }
  }

  std::string workingDir() const override {
    std::error_code ec;
    auto p = fs::current_path(ec);
    return ec ? std::string() : textOf(p);
  }

  std::optional<std::string> userConfigDir() const override {
    auto appData = env("AppData");
    if (appData.empty()) return std::nullopt;
    return appData;
  }

  void print(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void waitForEnter() override {
    char buf[256];
    // A line longer than the buffer arrives in pieces, so reading goes on to its newline;
    // otherwise the rest would answer the next pause. The end of the input ends the wait as well.
    while (std::fgets(buf, sizeof buf, stdin)) {
      if (std::string_view(buf).find('\n') != std::string_view::npos) break;
    }
  }

  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

  [[noreturn]] void exit(int status) override {
    std::fflush(stdout);
    std::exit(status);
  }

  // The service control manager starts its services from services.exe in session 0.
  bool startedAsService() override {
    DWORD session = 0;
    // The session is tested first, which spares programs in a user's session the process snapshot.
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session) || session != 0) return false;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    Handle guard(snap, ::CloseHandle);
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    DWORD self = ::GetCurrentProcessId(), parent = 0;
    // This pass only learns the parent's number from the entry of this process.
    for (BOOL ok = ::Process32FirstW(snap, &pe); ok; ok = ::Process32NextW(snap, &pe))
      if (pe.th32ProcessID == self) {
        parent = pe.th32ParentProcessID;
        break;
      }
    if (!parent) return false;
    // A second pass from the start is needed, since the parent may be listed before this process.
    // A parent that has already ended is not found, and the answer is false.
    pe.dwSize = sizeof pe;
    for (BOOL ok = ::Process32FirstW(snap, &pe); ok; ok = ::Process32NextW(snap, &pe))
      if (pe.th32ProcessID == parent) return ::_wcsicmp(pe.szExeFile, L"services.exe") == 0;
    return false;
  }

  void runService(const ServiceRun& run) override {
    auto logPath = pathOf(run.logFile);
    std::error_code ec;
    // An error is not looked at here: the open below then gives no file, and the service runs
    // without a log.
    fs::create_directories(logPath.parent_path(), ec);
    // Shared with the logger's copies: a server task that overruns the stop still logs safely.
    std::shared_ptr<std::FILE> file(::_wfopen(logPath.c_str(), L"ab"), [](std::FILE* f) {
      if (f) std::fclose(f);
    });
    Logger log([file](std::string_view line) {
      if (!file) return;  // without a log file the lines are thrown away
      std::fwrite(line.data(), 1, line.size(), file.get());
      std::fflush(file.get());
    });
    // Runs before the dispatcher is connected, for which the manager allows a started process only
    // limited time, so the hook has to be quick.
    if (run.onStart) run.onStart(log);

    // The fields read by serviceMain and the handler must be set before the dispatcher starts,
    // because both may run as soon as it does.
    service.name = widen(run.name);
    service.serve = &run.serve;
    service.log = &log;
    service.mailbox = std::make_shared<ServiceMailbox>();
    // The table wants a writable name, hence data(), and the pair of nulls marks its end.
    SERVICE_TABLE_ENTRYW table[] = {{service.name.data(), serviceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table))
      log.error("could not run as a service", {{"service", run.name}, {"error", lastError()}});
  }

  bool installed(std::string_view name) override {
    auto scm = connect(SC_MANAGER_CONNECT);
    if (!scm) return false;
    // Also false when the service exists but may not be opened for a status query.
    return bool(openService(scm, name, SERVICE_QUERY_STATUS));
  }

  void registerService(const ServiceRegistration& reg) override {
    auto scm = connect(SC_MANAGER_ALL_ACCESS);
    if (!scm) throw wrap(lastError(), "reaching Windows' services");
    auto svc = openService(scm, reg.name, SERVICE_ALL_ACCESS);
    // A service that exists already keeps its program path, names and start type; only the
    // recovery actions and the environment are set again below.
    if (!svc) {
      // Quoted, so that the space in "Program Files" cannot make Windows run another program.
      auto program = L"\"" + widen(reg.program) + L"\"";
      svc = ScHandle(::CreateServiceW(scm.get(), widen(reg.name).c_str(), widen(reg.displayName).c_str(),
                                      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                      SERVICE_ERROR_IGNORE, program.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
                     ::CloseServiceHandle);
      if (!svc) throw wrap(lastError(), "registering the service");
      auto description = widen(reg.description);
      SERVICE_DESCRIPTIONW d{description.data()};
      ::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &d);
    }
    // The delays are in milliseconds: 5 s before the first and second restart, 10 s before the
    // third and later ones. The failure count starts again after 86400 s, one day, without a
    // failure.
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}};
    SERVICE_FAILURE_ACTIONSW recovery{};
    recovery.dwResetPeriod = 86400;
    recovery.cActions = 3;
    recovery.lpsaActions = actions;
    ::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &recovery);  // a failure here is ignored

    // An empty list leaves an Environment value from an earlier registration as it is.
    if (reg.environment.empty()) return;
    HKEY key = nullptr;
    auto path = L"SYSTEM\\CurrentControlSet\\Services\\" + widen(reg.name);
    // Registry calls return their error code instead of setting the last error, so it is passed to
    // winError directly.
    if (LSTATUS s = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key); s != ERROR_SUCCESS)
      throw wrap(winError(DWORD(s)), "setting the service's folder");
    std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&::RegCloseKey)> keyGuard(key, ::RegCloseKey);
    // A multi-string value ends each string with a zero and the list with one more. A=1 and B=2
    // take 4 + 4 + 1 = 9 characters, stored as 18 bytes.
    std::wstring multi;
    for (auto& v : reg.environment) {
      multi += widen(v);
      multi.push_back(L'\0');
    }
    multi.push_back(L'\0');
    if (LSTATUS s = ::RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                                     DWORD(multi.size() * sizeof(wchar_t)));
        s != ERROR_SUCCESS)
      throw wrap(winError(DWORD(s)), "setting the service's folder");
  }

  void startService(std::string_view name) override {
    auto scm = connect(SC_MANAGER_CONNECT);
    if (!scm) throw lastError();
    auto svc = openService(scm, name, SERVICE_START);
    if (!svc) throw lastError();
    if (!::StartServiceW(svc.get(), 0, nullptr)) {
      DWORD e = ::GetLastError();
      // A service that runs already is what the caller asked for, so this counts as success.
      if (e == ERROR_SERVICE_ALREADY_RUNNING) return;
      throw wrap(winError(e), "starting the service");
    }
  }

  void stopService(std::string_view name) override {
    auto scm = connect(SC_MANAGER_CONNECT);
    if (!scm) return;
    auto svc = openService(scm, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!svc) return;
    SERVICE_STATUS st{};
    bool ok = ::ControlService(svc.get(), SERVICE_CONTROL_STOP, &st);
    // A refused stop request, as for a service that is not running, skips the wait. Otherwise the
    // state is polled at most 40 times, 500 ms apart, which makes the 20 s; a failed query ends it
    // early.
    for (int i = 0; ok && st.dwCurrentState != SERVICE_STOPPED && i < 40; ++i) {
      ::Sleep(500);
      ok = ::QueryServiceStatus(svc.get(), &st);
    }
  }

  void removeService(std::string_view name) override {
    // Stopped first because deletion only marks the service: Windows removes it once it has
    // stopped and the last handle to it is closed.
    stopService(name);
    auto scm = connect(SC_MANAGER_CONNECT);
    if (!scm) throw lastError();
    auto svc = openService(scm, name, DELETE);
    if (!svc) {
      DWORD e = ::GetLastError();
      if (e == ERROR_SERVICE_DOES_NOT_EXIST) throw errorf("{} is not installed as a service", name);
      throw winError(e);
    }
    if (!::DeleteService(svc.get())) throw lastError();
  }

  bool elevated() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    Handle guard(token, ::CloseHandle);
    TOKEN_ELEVATION e{};
    DWORD size = 0;
    // A failed query counts as not elevated, like a token that cannot be opened.
    return ::GetTokenInformation(token, TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated;
  }

  void relaunchElevated(std::string_view arguments) override {
    auto self = widen(executable());
    auto dir = pathOf(narrow(self)).parent_path().wstring();
    auto args = widen(arguments);
    // The structure holds only pointers, so self, args and dir must stay alive until the call
    // returns.
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.lpVerb = L"runas";
    sei.lpFile = self.c_str();
    sei.lpParameters = args.c_str();
    sei.lpDirectory = dir.c_str();
    sei.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&sei)) throw lastError();
  }

  CommandResult runCommand(const std::string& program, const std::vector<std::string>& args) override {
    // TRUE makes both pipe ends inheritable, as the child needs for the write end. The read end
    // loses that again below, so that the child does not get it too.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!::CreatePipe(&rd, &wr, &sa, 0)) return {false, "", fmt::format("running {}: {}", program, lastError().what())};
    Handle readEnd(rd, ::CloseHandle);
    ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    PROCESS_INFORMATION pi{};
    // Kept in a variable because CreateProcessW may write into the command line it is given.
    auto cmd = commandLine(program, args);
    BOOL started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    // Saved at once, since closing the write end below may replace the last error.
    DWORD startError = ::GetLastError();
    ::CloseHandle(wr);  // the child holds the only write end now: reading ends when it does
    if (!started) return {false, "", fmt::format("running {}: {}", program, winError(startError).what())};
    Handle process(pi.hProcess, ::CloseHandle), thread(pi.hThread, ::CloseHandle);
    // Output is drained before the wait: a child with more to say than the pipe holds would block
    // on writing and never end. Reading also lasts as long as another process that inherited the
    // write end keeps it open.
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    // Starts as 1, so that an exit code that cannot be read counts as a failure.
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    return {code == 0, fromOEM(out), code == 0 ? std::string() : fmt::format("exit status {}", code)};
  }

  bool startProgram(const std::string& program, const std::vector<std::string>& args) override {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    auto cmd = commandLine(program, args);
    // Nothing is inherited, and closing the two handles afterwards only gives up this process's
    // hold on the program, which runs on.
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
  }

  std::optional<std::string> browser() override {
    return findBrowser([this](std::string_view name) { return env(name); });
  }

  int httpStatus(const std::string& url, std::chrono::milliseconds timeout) override {
    auto wurl = widen(url);
    // WinHttpCrackUrl copies the host and path into these buffers with a terminator, as the calls
    // below need them. A part that does not fit makes it fail, which gives 0.
    wchar_t host[256], path[2048];
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = host;
    uc.dwHostNameLength = DWORD(std::size(host));
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = DWORD(std::size(path));
    if (!::WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc)) return 0;
    HInternet session(::WinHttpOpen(L"Sorvantile", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0),
                      ::WinHttpCloseHandle);
    if (!session) return 0;
    // The same limit applies to name resolution, connecting, sending and receiving, each on its
    // own.
    int t = int(timeout.count());
    ::WinHttpSetTimeouts(session.get(), t, t, t, t);
    HInternet conn(::WinHttpConnect(session.get(), host, uc.nPort, 0), ::WinHttpCloseHandle);
    if (!conn) return 0;
    // Declared after the session and the connection, so that it is closed before them.
    HInternet req(::WinHttpOpenRequest(conn.get(), L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0),
                  ::WinHttpCloseHandle);
    if (!req) return 0;
    if (!::WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(req.get(), nullptr))
      return 0;
    // The number flag makes WinHTTP store the status as a DWORD instead of text. An error status
    // such as 404 is returned like any other, as the server did answer.
    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return 0;
    return int(status);
  }

  std::span<const unsigned char> carriedSumatra() override {
    auto a = builtInSumatraArchive();
    // Turns the empty span into an error, which ensureSumatra passes on with its own prefix.
    if (a.empty()) throw Error("this build of Sorvantile carries no SumatraPDF");
    return a;
  }
};

}  // namespace

System& windowsSystem() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers; they get a
  // reference and do not own it.
  static WindowsSystem sys;
  return sys;
}

}  // namespace sv::platform
