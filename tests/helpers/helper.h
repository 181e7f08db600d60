// What the helpers that run a program share: its command line, its start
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
constexpr DWORD kProgramTimeoutMs = 90000;

inline void write_all(HANDLE to, const std::string& text) {
  DWORD written = 0;
  WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

// Says on errors which step failed, with Windows' error code; returns the
// helper's own exit status for a failure.
inline int fail(HANDLE errors, const char* name, const char* what) {
  write_all(errors, std::string(name) + ": " + what + " failed: error " +
                        std::to_string(GetLastError()) + "\n");
  return 2;
}

// The command line of the program to run, which the helper's arguments
// give, the program first; empty once the usage is written to errors. The
// arguments that the checks pass are plain words, which need no quotes.
inline std::wstring program_command(HANDLE errors, const char* name) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) {
    write_all(errors,
              std::string("usage: ") + name + " PROGRAM [ARGUMENT...]\n");
    return {};
  }
  std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
  for (int i = 2; i < argc; ++i) {
    command += L" " + std::wstring(argv[i]);
  }
  return command;
}

// Starts the command with the given standard handles, which must be
// inheritable.
inline bool start(std::wstring command, HANDLE input, HANDLE output,
                  HANDLE errors, PROCESS_INFORMATION* started) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = errors;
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
