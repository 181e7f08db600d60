// A user32.dll of the tests' own. Beside a copy of the exe, with Wine told to
// prefer it, it takes the exe's one USER32 import, so that a call can be made
// to fail and every call is logged, as on Linux.

// USER32's own functions are ours to define here, not to import.
#define _USER32_
#include <windows.h>

#include "system_parameters.h"

extern "C" __declspec(dllexport) BOOL WINAPI
SystemParametersInfoA(UINT action, UINT param, PVOID data, UINT flags) {
  DWORD error = 0;
  const BOOL result = stand_in_system_parameters(action, param, data, flags,
                                                 &error);
  if (!result) {
    SetLastError(error);
  }
  return result;
}
