// Runs a program on a console of its own, whose output code page is 936, and
// prints what that console's screen then holds, as a person would see it.
//   console-screen PROGRAM
// The first line is the program's exit status. Each line after it is a line
// of the screen in UTF-8, without trailing spaces, down to the last that is
// not empty.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

constexpr UINT kChinese = 936;
// Within the 30 s that the tests give the helper.
constexpr DWORD kTimeoutMs = 20000;

void write_all(HANDLE to, const std::string& text) {
  DWORD written = 0;
  WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

// The console replaces our standard handles, so they are kept from before.
HANDLE out = INVALID_HANDLE_VALUE;
HANDLE err = INVALID_HANDLE_VALUE;

int fail(const char* what) {
  write_all(err, std::string("console-screen: ") + what + " failed: error " +
                     std::to_string(GetLastError()) + "\n");
  return 2;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      bytes.data(), size, nullptr, nullptr);
  return bytes;
}

HANDLE open_inheritable(const wchar_t* name) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     OPEN_EXISTING, 0, nullptr);
}

}  // namespace

int main() {
  out = GetStdHandle(STD_OUTPUT_HANDLE);
  err = GetStdHandle(STD_ERROR_HANDLE);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) {
    write_all(err, "usage: console-screen PROGRAM\n");
    return 2;
  }

  FreeConsole();
  if (!AllocConsole()) {
    return fail("AllocConsole");
  }
  if (!SetConsoleOutputCP(kChinese)) {
    return fail("SetConsoleOutputCP");
  }
  const HANDLE screen = open_inheritable(L"CONOUT$");
  const HANDLE keyboard = open_inheritable(L"CONIN$");
  if (screen == INVALID_HANDLE_VALUE || keyboard == INVALID_HANDLE_VALUE) {
    return fail("opening the console");
  }

  // The program gets the console as all three standard handles, as it does
  // when a person starts it from cmd.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = keyboard;
  startup.hStdOutput = screen;
  startup.hStdError = screen;
  std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &started)) {
    return fail("CreateProcess");
  }
  if (WaitForSingleObject(started.hProcess, kTimeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(started.hProcess, 1);
    return fail("waiting for the program");
  }
  DWORD status = 0;
  GetExitCodeProcess(started.hProcess, &status);

  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen, &info)) {
    return fail("GetConsoleScreenBufferInfo");
  }
  std::vector<std::string> lines;
  std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(screen, row.data(), info.dwSize.X, {0, y},
                                     &read)) {
      return fail("ReadConsoleOutputCharacter");
    }
    std::wstring line = row.substr(0, read);
    line.erase(line.find_last_not_of(L' ') + 1);
    lines.push_back(utf8(line));
  }
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }

  std::string shown = std::to_string(status) + "\n";
  for (const std::string& line : lines) {
    shown += line + "\n";
  }
  write_all(out, shown);
  return 0;
}
