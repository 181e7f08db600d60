// Runs a program on a console of its own, whose output code page is 936, and
// prints what that console's screen then holds, as a person would see it.
//   console-screen PROGRAM
// The first line is the program's exit status. Each line after it is a line
// of the screen in UTF-8, without trailing spaces, down to the last that is
// not empty.
#include "helper.h"

#include <string>
#include <vector>

namespace {

constexpr UINT kChinese = 936;
constexpr char kName[] = "console-screen";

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

}  // namespace

int main() {
  // The console replaces our standard handles, so they are kept from before.
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  const std::wstring program = helper::program_command(err, kName);
  if (program.empty()) {
    return 2;
  }

  FreeConsole();
  if (!AllocConsole()) {
    return helper::fail(err, kName, "AllocConsole");
  }
  if (!SetConsoleOutputCP(kChinese)) {
    return helper::fail(err, kName, "SetConsoleOutputCP");
  }
  const HANDLE screen = helper::open_inheritable(L"CONOUT$");
  const HANDLE keyboard = helper::open_inheritable(L"CONIN$");
  if (screen == INVALID_HANDLE_VALUE || keyboard == INVALID_HANDLE_VALUE) {
    return helper::fail(err, kName, "opening the console");
  }

  // The program gets the console as all three standard handles, as it does
  // when a person starts it from cmd.
  PROCESS_INFORMATION started{};
  if (!helper::start(program, keyboard, screen, screen, &started)) {
    return helper::fail(err, kName, "CreateProcess");
  }
  if (WaitForSingleObject(started.hProcess, helper::kProgramTimeoutMs) !=
      WAIT_OBJECT_0) {
    TerminateProcess(started.hProcess, 1);
    return helper::fail(err, kName, "waiting for the program");
  }
  DWORD status = 0;
  GetExitCodeProcess(started.hProcess, &status);

  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen, &info)) {
    return helper::fail(err, kName, "GetConsoleScreenBufferInfo");
  }
  std::vector<std::string> lines;
  std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(screen, row.data(), info.dwSize.X, {0, y},
                                     &read)) {
      return helper::fail(err, kName, "ReadConsoleOutputCharacter");
    }
    std::wstring line = row.substr(0, read);
    line.erase(line.find_last_not_of(L' ') + 1);
    lines.push_back(utf8(line));
  }
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }

  std::string shown;
  for (const std::string& line : lines) {
    shown += line + "\n";
  }
  helper::report(out, status, shown);
  return 0;
}
