// Runs a program while a top-level window of its own listens, and prints the
// program's exit status, then the WM_SETTINGCHANGE messages that reached the
// window, one line each: "WM_SETTINGCHANGE <wParam>". Other programs learn
// of a new mouse setting this way.
//   settings-listener PROGRAM [ARGUMENT...]
#include "helper.h"

#include <string>

namespace {

constexpr char kName[] = "settings-listener";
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

int fail(const char* what) {
  return helper::fail(GetStdHandle(STD_ERROR_HANDLE), kName, what);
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
  const std::wstring program =
      helper::program_command(GetStdHandle(STD_ERROR_HANDLE), kName);
  if (program.empty()) {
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

  // The program's own output is not what is checked here; its errors go
  // where ours do, so that a start that failed can be told.
  const HANDLE nothing = helper::open_inheritable(L"NUL");
  if (nothing == INVALID_HANDLE_VALUE) {
    return fail("opening NUL");
  }
  PROCESS_INFORMATION started{};
  if (!helper::start(program, nothing, nothing,
                     GetStdHandle(STD_ERROR_HANDLE), &started)) {
    return fail("CreateProcess");
  }
  if (!pump_until(started.hProcess, helper::kProgramTimeoutMs)) {
    TerminateProcess(started.hProcess, 1);
    return fail("waiting for the program");
  }
  pump_until(nullptr, kAfterMs);
  DWORD status = 0;
  GetExitCodeProcess(started.hProcess, &status);

  helper::report(GetStdHandle(STD_OUTPUT_HANDLE), status, heard);
  return 0;
}
