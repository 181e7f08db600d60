// Flips "Enhance pointer precision" for the current session and reports the
// value found and the value set, in GBK (code page 936).

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <charconv>
#include <cstdio>

namespace {

// The report is GBK bytes, spelled as escapes so that no source or execution
// character set can change them.

// 开关"提高指针精确度"选项\n
constexpr char kHeader[] =
    "\xBF\xAA\xB9\xD8\x22\xCC\xE1\xB8\xDF\xD6\xB8\xD5\xEB\xBE\xAB\xC8\xB7\xB6"
    "\xC8\x22\xD1\xA1\xCF\xEE\x0A";
// 系统设置值: (the found value)
constexpr char kLabelBefore[] = "\xCF\xB5\xCD\xB3\xC9\xE8\xD6\xC3\xD6\xB5\x3A\x20";
// 当前设置值: (the new value)
constexpr char kLabelAfter[] = "\xB5\xB1\xC7\xB0\xC9\xE8\xD6\xC3\xD6\xB5\x3A\x20";
//  - 已启用
constexpr char kOnSuffix[] = "\x20\x2D\x20\xD2\xD1\xC6\xF4\xD3\xC3";
//  - 已禁用
constexpr char kOffSuffix[] = "\x20\x2D\x20\xD2\xD1\xBD\xFB\xD3\xC3";
// 无法读取鼠标设置 (错误码 N)
constexpr char kReadFailed[] =
    "\xCE\xDE\xB7\xA8\xB6\xC1\xC8\xA1\xCA\xF3\xB1\xEA\xC9\xE8\xD6\xC3\x20\x28"
    "\xB4\xED\xCE\xF3\xC2\xEB\x20";
// 无法写入鼠标设置, 设置未改变 (错误码 N)
constexpr char kWriteFailed[] =
    "\xCE\xDE\xB7\xA8\xD0\xB4\xC8\xEB\xCA\xF3\xB1\xEA\xC9\xE8\xD6\xC3\x2C\x20"
    "\xC9\xE8\xD6\xC3\xCE\xB4\xB8\xC4\xB1\xE4\x20\x28\xB4\xED\xCE\xF3\xC2\xEB"
    "\x20";

// The acceleration value's place in the mouse parameter record; the two
// thresholds before it are carried through untouched.
constexpr int kAcceleration = 2;

// Holds the longest line: the write failure's message, a ten-digit error
// code and ")\n".
constexpr std::size_t kLineBuffer = 64;
static_assert(sizeof kWriteFailed - 1 + 10 + 2 <= kLineBuffer,
              "a line must fit the buffer to reach the console in one write");
char stdout_buffer[kLineBuffer];
char stderr_buffer[kLineBuffer];

// Text mode would turn every line feed into CR LF, and a console stream has
// no buffer, so the CRT would hand the console one byte at a time and split
// every GBK character in two. A buffer that holds the longest line makes each
// flush one write. A process started with no standard handle has no
// descriptor here, and the CRT rejects a bad one.
void prepare(std::FILE* stream, char (&buffer)[kLineBuffer]) {
  const int fd = _fileno(stream);
  if (fd >= 0) {
    _setmode(fd, _O_BINARY);
  }
  std::setvbuf(stream, buffer, _IOFBF, sizeof buffer);
}

template <typename Number>
void write_decimal(Number value, std::FILE* out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::fwrite(digits, 1, static_cast<std::size_t>(end - digits), out);
}

void report(const char* label, int acceleration) {
  std::fputs(label, stdout);
  write_decimal(acceleration, stdout);
  std::fputs(acceleration != 0 ? kOnSuffix : kOffSuffix, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const char* message) {
  const DWORD error = GetLastError();
  std::fputs(message, stderr);
  write_decimal(error, stderr);
  std::fputs(")\n", stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int, char**) {
  prepare(stdout, stdout_buffer);
  prepare(stderr, stderr_buffer);

  std::fputs(kHeader, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);

  int record[3];
  if (!SystemParametersInfoA(SPI_GETMOUSE, 0, record, 0)) {
    return fail(kReadFailed);
  }
  report(kLabelBefore, record[kAcceleration]);

  record[kAcceleration] = record[kAcceleration] == 0 ? 1 : 0;
  report(kLabelAfter, record[kAcceleration]);

  // SPIF_UPDATEINIFILE is left out on purpose: the change lasts for this
  // session only and never reaches the user's profile.
  if (!SystemParametersInfoA(SPI_SETMOUSE, 0, record, SPIF_SENDCHANGE)) {
    return fail(kWriteFailed);
  }
  return 0;
}
