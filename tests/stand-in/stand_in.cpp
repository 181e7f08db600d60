// A stand-in for the Windows pieces the program uses. It keeps the mouse
// parameter record in a file so that it outlives a run, as the system's does,
// records every call it receives, and fails a call when asked to. Tests steer
// it through the environment:
//   STAND_IN_MOUSE  file holding the current record, "threshold1 threshold2
//                   acceleration"; without it the record starts as 6 10 1
//   STAND_IN_CALLS  file that gets one line per call: action, integer
//                   parameter, data address, update flags, result, and the
//                   record read or written ("- - -" when there is none)
//   STAND_IN_FAIL   "ACTION ERROR": fail that action, leaving ERROR behind
//                   for GetLastError
#include <windows.h>

#include <io.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

thread_local DWORD last_error = 0;
int mouse[3] = {6, 10, 1};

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

void load_mouse() {
  const char* path = std::getenv("STAND_IN_MOUSE");
  std::FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (file == nullptr) {
    return;
  }
  if (std::fscanf(file, "%d %d %d", &mouse[0], &mouse[1], &mouse[2]) != 3) {
    std::abort();
  }
  std::fclose(file);
}

void store_mouse() {
  const char* path = std::getenv("STAND_IN_MOUSE");
  std::FILE* file = path != nullptr ? std::fopen(path, "w") : nullptr;
  if (file == nullptr) {
    return;
  }
  std::fprintf(file, "%d %d %d\n", mouse[0], mouse[1], mouse[2]);
  std::fclose(file);
}

bool fault_requested(UINT action) {
  const char* fault = std::getenv("STAND_IN_FAIL");
  UINT failing_action = 0;
  DWORD error = 0;
  if (fault == nullptr ||
      std::sscanf(fault, "%u %u", &failing_action, &error) != 2 ||
      failing_action != action) {
    return false;
  }
  last_error = error;
  return true;
}

void record_call(UINT action, UINT param, PVOID data, UINT flags, BOOL result,
                 const int* record) {
  const char* path = std::getenv("STAND_IN_CALLS");
  std::FILE* log = path != nullptr ? std::fopen(path, "a") : nullptr;
  if (log == nullptr) {
    return;
  }
  std::fprintf(log, "%u %u %p %u %d ", action, param, data, flags, result);
  if (record != nullptr) {
    std::fprintf(log, "%d %d %d\n", record[0], record[1], record[2]);
  } else {
    std::fputs("- - -\n", log);
  }
  std::fclose(log);
}

}  // namespace

BOOL WINAPI SystemParametersInfoA(UINT uiAction, UINT uiParam, PVOID pvParam,
                                  UINT fWinIni) {
  auto* record = static_cast<int*>(pvParam);
  BOOL result = FALSE;
  if (uiAction != SPI_GETMOUSE && uiAction != SPI_SETMOUSE) {
    last_error = ERROR_INVALID_PARAMETER;
  } else if (!fault_requested(uiAction)) {
    result = TRUE;
  }

  load_mouse();
  if (result && uiAction == SPI_GETMOUSE) {
    for (int i = 0; i < 3; ++i) {
      record[i] = mouse[i];
    }
  }
  if (result && uiAction == SPI_SETMOUSE) {
    for (int i = 0; i < 3; ++i) {
      mouse[i] = record[i];
    }
    store_mouse();
  }

  // A failed read leaves nothing worth logging in the caller's record.
  const bool has_record = uiAction == SPI_SETMOUSE || result;
  record_call(uiAction, uiParam, pvParam, fWinIni, result,
              has_record ? record : nullptr);
  return result;
}

DWORD WINAPI GetLastError() { return last_error; }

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
