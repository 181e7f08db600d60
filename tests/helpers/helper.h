// What the helpers that run a program share: its one argument, its start
// with the handles a helper gives it, its time limit, and the output, which
// is the program's exit status on the first line, then a line for each thing
// the helper saw.
#ifndef HELPER_H
#define HELPER_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace helper {

// Below TIMEOUT_SECONDS in tests/cases/process.py, in which the tests end a
// helper, so that a program that hangs is reported by the helper itself.
constexpr DWORD kProgramTimeoutMs = 20000;

inline void write_all(HANDLE to, const std::string& text) {
  DWORD written = 0;
  WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

// Says on errors which step failed, with Windows' error code; returns the
// helper's own exit status for a failure.
inline int fail(HANDLE errors, const char* helper, const char* what) {
  write_all(errors, std::string(helper) + ": " + what + " failed: error " +
                        std::to_string(GetLastError()) + "\n");
  return 2;
}

// The helper's one argument, the program to run, or null once the usage is
// written to errors.
inline const wchar_t* program_argument(HANDLE errors, const char* helper) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) {
    write_all(errors, std::string("usage: ") + helper + " PROGRAM\n");
    return nullptr;
  }
  return argv[1];
}

// Starts program with the given standard handles, which must be
// inheritable.
inline bool start(const wchar_t* program, HANDLE input, HANDLE output,
                  HANDLE errors, PROCESS_INFORMATION* started) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = errors;
  std::wstring command = L"\"" + std::wstring(program) + L"\"";
  return CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, started) != 0;
}

inline HANDLE open_inheritable(const wchar_t* name) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     OPEN_EXISTING, 0, nullptr);
}

// The output: the status first, then lines, each ending in '\n'.
inline void report(HANDLE output, DWORD status, const std::string& lines) {
  write_all(output, std::to_string(status) + "\n" + lines);
}

}  // namespace helper

#endif  // HELPER_H
