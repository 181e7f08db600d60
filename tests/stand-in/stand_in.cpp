// A stand-in for the Windows pieces the program uses on Linux: the mouse
// calls (steered as system_parameters.h says), GetLastError, and the CRT's
// text and binary modes.
#include <windows.h>

#include <io.h>

#include "system_parameters.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

thread_local DWORD last_error = 0;

// Standard streams start in text mode, as the CRT's do, so output that skips
// the switch to binary shows the CR LF that Windows would write.
int stream_modes[3] = {_O_TEXT, _O_TEXT, _O_TEXT};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

template <int fd>
ssize_t write_stream(void*, const char* data, std::size_t size) {
  std::string bytes(data, size);
  if (stream_modes[fd] == _O_TEXT) {
    for (std::size_t at = bytes.find('\n'); at != std::string::npos;
         at = bytes.find('\n', at + 2)) {
      bytes.insert(at, 1, '\r');
    }
  }
  return write_all(fd, bytes.data(), bytes.size()) ? static_cast<ssize_t>(size)
                                                   : -1;
}

bool start_like_windows() {
  // Windows has no SIGPIPE: a write to a closed pipe fails and the run goes on.
  std::signal(SIGPIPE, SIG_IGN);
  stdout = fopencookie(nullptr, "w", {nullptr, write_stream<1>, nullptr, nullptr});
  stderr = fopencookie(nullptr, "w", {nullptr, write_stream<2>, nullptr, nullptr});
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return true;
}
[[maybe_unused]] const bool started = start_like_windows();

}  // namespace

BOOL WINAPI SystemParametersInfoA(UINT uiAction, UINT uiParam, PVOID pvParam,
                                  UINT fWinIni) {
  // Set last: the stand-in's own logging goes through the wrappers below.
  DWORD error = 0;
  const BOOL result = stand_in_system_parameters(uiAction, uiParam, pvParam,
                                                 fWinIni, &error);
  if (!result) {
    last_error = error;
  }
  return result;
}

DWORD WINAPI GetLastError() { return last_error; }

// A CRT call on Windows may change the last error: the CRT finds its
// per-thread data through TlsGetValue, which clears the last error when it
// succeeds. The build links the program's stdio calls to these, so that an
// error code read too late shows as 0.
extern "C" {
int __real_fputs(const char* text, std::FILE* stream);
int __real_fputc(int c, std::FILE* stream);
std::size_t __real_fwrite(const void* data, std::size_t size, std::size_t count,
                          std::FILE* stream);
int __real_fflush(std::FILE* stream);

int __wrap_fputs(const char* text, std::FILE* stream) {
  last_error = 0;
  return __real_fputs(text, stream);
}
int __wrap_fputc(int c, std::FILE* stream) {
  last_error = 0;
  return __real_fputc(c, stream);
}
std::size_t __wrap_fwrite(const void* data, std::size_t size, std::size_t count,
                          std::FILE* stream) {
  last_error = 0;
  return __real_fwrite(data, size, count, stream);
}
int __wrap_fflush(std::FILE* stream) {
  last_error = 0;
  return __real_fflush(stream);
}
}

int _fileno(std::FILE* stream) {
  if (stream == stdout) {
    return 1;
  }
  if (stream == stderr) {
    return 2;
  }
  return fileno(stream);
}

int _setmode(int fd, int mode) {
  if (fd < 0 || fd > 2 || fcntl(fd, F_GETFD) < 0) {
    errno = EBADF;
    return -1;
  }
  const int previous = stream_modes[fd];
  stream_modes[fd] = mode;
  return previous;
}
