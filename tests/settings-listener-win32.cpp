// Runs a program while a top-level window of its own listens, and prints the
// WM_SETTINGCHANGE messages that reached the window, one line each:
// "WM_SETTINGCHANGE <wParam>". Other programs learn of a new mouse setting
// this way.
//   settings-listener PROGRAM
// The last line is the program's exit status.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

// Within the 30 s that the tests give the helper.
constexpr DWORD kTimeoutMs = 20000;
// A broadcast may still be on its way when the program has ended.
constexpr DWORD kAfterMs = 1000;

std::string heard;

LRESULT CALLBACK listen(HWND window, UINT message, WPARAM wparam,
                        LPARAM lparam) {
  if (message == WM_SETTINGCHANGE) {
    heard += "WM_SETTINGCHANGE " + std::to_string(wparam) + "\n";
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void write_all(HANDLE to, const std::string& text) {
  DWORD written = 0;
  WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

int fail(const char* what) {
  write_all(GetStdHandle(STD_ERROR_HANDLE),
            std::string("settings-listener: ") + what + " failed: error " +
                std::to_string(GetLastError()) + "\n");
  return 2;
}

// Handles the messages that come, sent ones included, until the handle is
// signalled or the time is up; true if it was signalled.
bool pump_until(HANDLE handle, DWORD milliseconds) {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    const DWORD woke = MsgWaitForMultipleObjects(handle ? 1 : 0, &handle,
                                                 FALSE, left, QS_ALLINPUT);
    if (handle && woke == WAIT_OBJECT_0) {
      return true;
    }
    if (woke == WAIT_TIMEOUT || woke == WAIT_FAILED) {
      return false;
    }
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&message);
    }
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) {
    write_all(GetStdHandle(STD_ERROR_HANDLE),
              "usage: settings-listener PROGRAM\n");
    return 2;
  }

  WNDCLASSW kind{};
  kind.lpfnWndProc = listen;
  kind.hInstance = GetModuleHandleW(nullptr);
  kind.lpszClassName = L"settings-listener";
  // A broadcast reaches top-level windows only, hidden ones included.
  if (!RegisterClassW(&kind) ||
      !CreateWindowExW(0, kind.lpszClassName, L"settings-listener",
                       WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                       kind.hInstance, nullptr)) {
    return fail("CreateWindow");
  }

  // The program's own output is not what is checked here.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
  if (nothing == INVALID_HANDLE_VALUE) {
    return fail("opening NUL");
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nothing;
  std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &started)) {
    return fail("CreateProcess");
  }
  if (!pump_until(started.hProcess, kTimeoutMs)) {
    TerminateProcess(started.hProcess, 1);
    return fail("waiting for the program");
  }
  pump_until(nullptr, kAfterMs);
  DWORD status = 0;
  GetExitCodeProcess(started.hProcess, &status);

  write_all(GetStdHandle(STD_OUTPUT_HANDLE),
            heard + "status " + std::to_string(status) + "\n");
  return 0;
}
