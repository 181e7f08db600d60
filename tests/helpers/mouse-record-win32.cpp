// Sets or shows the mouse parameter record, so that tests under Wine can
// give the tool a starting record and read back what it left.
//   mouse-record get                  prints "threshold1 threshold2 acceleration"
//   mouse-record set T1 T2 A [save|send]
//       sets it for this session; with "save" in the user's profile as well,
//       or with "send" as the tool does, so that other programs are told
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
  const char* how = argc == 6 ? argv[5] : "";
  const UINT flags = std::strcmp(how, "save") == 0   ? SPIF_UPDATEINIFILE
                     : std::strcmp(how, "send") == 0 ? SPIF_SENDCHANGE
                                                     : 0;
  if (std::strcmp(argc > 1 ? argv[1] : "", "set") == 0 &&
      (argc == 5 || (argc == 6 && flags != 0))) {
    for (int i = 0; i < 3; ++i) {
      record[i] = static_cast<int>(std::strtol(argv[2 + i], nullptr, 10));
    }
    if (!SystemParametersInfoA(SPI_SETMOUSE, 0, record, flags)) {
      std::fprintf(stderr, "SPI_SETMOUSE failed: %lu\n", GetLastError());
      return 1;
    }
    return 0;
  }
  std::fputs("usage: mouse-record get | set T1 T2 A [save|send]\n", stderr);
  return 2;
}
