// Sets or shows the mouse parameter record, so that tests under Wine can
// give the tool a starting record and read back what it left.
//   mouse-record get                  prints "threshold1 threshold2 acceleration"
//   mouse-record set T1 T2 A [save]   sets it for this session, or with "save"
//                                     in the user's profile as well
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int record[3];
  if (argc == 2 && std::strcmp(argv[1], "get") == 0) {
    if (!SystemParametersInfoA(SPI_GETMOUSE, 0, record, 0)) {
      std::fprintf(stderr, "SPI_GETMOUSE failed: %lu\n", GetLastError());
      return 1;
    }
    std::printf("%d %d %d\n", record[0], record[1], record[2]);
    return 0;
  }
  const bool save = argc == 6 && std::strcmp(argv[5], "save") == 0;
  if (std::strcmp(argc > 1 ? argv[1] : "", "set") == 0 &&
      (argc == 5 || save)) {
    for (int i = 0; i < 3; ++i) {
      record[i] = static_cast<int>(std::strtol(argv[2 + i], nullptr, 10));
    }
    if (!SystemParametersInfoA(SPI_SETMOUSE, 0, record,
                               save ? SPIF_UPDATEINIFILE : 0)) {
      std::fprintf(stderr, "SPI_SETMOUSE failed: %lu\n", GetLastError());
      return 1;
    }
    return 0;
  }
  std::fputs("usage: mouse-record get | set T1 T2 A [save]\n", stderr);
  return 2;
}
