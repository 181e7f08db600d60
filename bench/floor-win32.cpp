// The least program that does the tool's platform work: read the mouse
// record, flip the acceleration value, hand it back. It writes no report.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int main() {
  int record[3];
  if (!SystemParametersInfoA(SPI_GETMOUSE, 0, record, 0)) {
    return 1;
  }
  record[2] = record[2] == 0 ? 1 : 0;
  return SystemParametersInfoA(SPI_SETMOUSE, 0, record, SPIF_SENDCHANGE) ? 0 : 1;
}
