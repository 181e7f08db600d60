// The mouse parameter record as the tests steer it, shared by the Linux
// stand-in and the user32.dll that stands in for Wine's own. Tests steer it
// through the environment:
//   STAND_IN_MOUSE  file holding the current record, "threshold1 threshold2
//                   acceleration"; without it the record starts as 6 10 1
//   STAND_IN_CALLS  file that gets one line per call: action, integer
//                   parameter, data address, update flags, and the record
//                   read or written ("- - -" when there is none)
//   STAND_IN_FAIL   "ACTION ERROR": fail that action, leaving ERROR behind
//                   for GetLastError
#pragma once

#include <windows.h>

// Does what SystemParametersInfoA does for SPI_GETMOUSE and SPI_SETMOUSE. On
// failure, *error is the code that GetLastError must then return.
BOOL stand_in_system_parameters(UINT action, UINT param, PVOID data,
                                UINT flags, DWORD* error);
