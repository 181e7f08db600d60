/*
 * Serves the two mouse calls from a record of three integers kept in a file, so that a value set
 * by one process is found by the next. Each call first settles whether it fails, then reloads the
 * record, copies it to or from the caller, and logs the call last, failed ones included.
 */
#include "system_parameters.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

int mouse[3] = {6, 10, 1};

void load_mouse() {
  const char* path = std::getenv("STAND_IN_MOUSE");
  std::FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
  // With no file to open, the array stays as it is, so an earlier set still holds within the same
  // process.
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

bool fault_requested(UINT action, DWORD* error) {
  const char* fault = std::getenv("STAND_IN_FAIL");
  if (fault == nullptr) {
    return false;
  }
  char* rest = nullptr;
  // Given "4 5", this reads 4 and leaves rest at " 5", which yields error 5; SPI_SETMOUSE is 4, so
  // sets fail while reads still succeed.
  const unsigned long failing_action = std::strtoul(fault, &rest, 10);
  if (failing_action != action) {
    return false;
  }
  *error = static_cast<DWORD>(std::strtoul(rest, nullptr, 10));
  return true;
}

void record_call(UINT action, UINT param, PVOID data, UINT flags,
                 const int* record) {
  const char* path = std::getenv("STAND_IN_CALLS");
  std::FILE* log = path != nullptr ? std::fopen(path, "a") : nullptr;
  if (log == nullptr) {
    return;
  }
  // The address as a plain number: "%p" spells null differently per CRT.
  std::fprintf(log, "%u %u %llu %u ", action, param,
               static_cast<unsigned long long>(
                   reinterpret_cast<std::uintptr_t>(data)),
               flags);
  if (record != nullptr) {
    std::fprintf(log, "%d %d %d\n", record[0], record[1], record[2]);
  } else {
    std::fputs("- - -\n", log);
  }
  std::fclose(log);
}

}  // namespace

BOOL stand_in_system_parameters(UINT action, UINT param, PVOID data,
                                UINT flags, DWORD* error) {
  auto* record = static_cast<int*>(data);
  BOOL result = FALSE;
  if (action != SPI_GETMOUSE && action != SPI_SETMOUSE) {
    *error = ERROR_INVALID_PARAMETER;
  } else if (!fault_requested(action, error)) {
    result = TRUE;
  }

  // Must come before the copy below: loaded later, the file's old values would replace the ones
  // being set.
  load_mouse();
  if (result && action == SPI_GETMOUSE) {
    for (int i = 0; i < 3; ++i) {
      record[i] = mouse[i];
    }
  }
  if (result && action == SPI_SETMOUSE) {
    for (int i = 0; i < 3; ++i) {
      mouse[i] = record[i];
    }
    store_mouse();
  }

  // A failed read leaves nothing worth logging in the caller's record.
  const bool has_record = action == SPI_SETMOUSE || result;
  // A failed set still logs the values the caller passed, though none were stored.
  record_call(action, param, data, flags, has_record ? record : nullptr);
  return result;
}
