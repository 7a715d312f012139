// The Windows side of browserAccount: the account this process runs as, and the Local Service
// logon. Built only for Windows.
#ifdef _WIN32
#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "core/error.hpp"
#include "platform/files.hpp"
#include "printer/account.hpp"

namespace sv::printer {

namespace {

using LogonUserWFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, DWORD, PHANDLE);

Error winError(DWORD code) { return Error(std::system_category().message(int(code))); }

// advapi32 is looked up in the system folder only, so that no DLL planted beside the program is
// loaded in its place; the function is bound on first use.
LogonUserWFn logonUser() {
  static const LogonUserWFn fn = [] {
    HMODULE lib = ::LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return lib ? reinterpret_cast<LogonUserWFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "LogonUserW")))
               : nullptr;
  }();
  return fn;
}

class WindowsLogon final : public Logon {
 public:
  bool localSystem() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    std::unique_ptr<void, decltype(&::CloseHandle)> owned(token, ::CloseHandle);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    auto buf = std::make_unique<unsigned char[]>(size);
    if (!::GetTokenInformation(token, TokenUser, buf.get(), size, &size)) return false;
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &sid)) return false;
    bool system = std::wstring_view(sid) == L"S-1-5-18";
    ::LocalFree(sid);
    return system;
  }

  std::uintptr_t localService() override {
    auto fn = logonUser();
    if (!fn) throw winError(::GetLastError());
    HANDLE token = nullptr;
    // A service logon (5) with the default provider (0); Local Service has no password.
    if (!fn(L"LOCAL SERVICE", L"NT AUTHORITY", nullptr, 5, 0, &token)) throw winError(::GetLastError());
    return reinterpret_cast<std::uintptr_t>(token);
  }

  void closeToken(std::uintptr_t token) override { ::CloseHandle(reinterpret_cast<HANDLE>(token)); }

  std::string env(std::string_view name) override {
    auto wname = platform::pathOf(name).wstring();
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return platform::textOf(std::filesystem::path(value));
  }
};

}  // namespace

Logon& windowsLogon() {
  static WindowsLogon logon;
  return logon;
}

}  // namespace sv::printer
#endif
