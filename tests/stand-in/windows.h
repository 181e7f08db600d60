// The few pieces of the Windows API that the program uses, so that it builds
// and runs on Linux against the stand-in in stand_in.cpp.
#pragma once

#include <cstdint>

#define WINAPI

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using PVOID = void*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

constexpr UINT SPI_GETMOUSE = 3;
constexpr UINT SPI_SETMOUSE = 4;
constexpr UINT SPIF_SENDCHANGE = 2;

constexpr DWORD ERROR_INVALID_PARAMETER = 87;

BOOL WINAPI SystemParametersInfoA(UINT uiAction, UINT uiParam, PVOID pvParam,
                                  UINT fWinIni);
DWORD WINAPI GetLastError();
