// Broadcasts WM_SETTINGCHANGE as Windows does when a program sets the mouse
// record with SPIF_SENDCHANGE, and changes nothing. It shows that the listener
// hears a broadcast where Wine sends the exe's none. Another setting's comes
// first, as other programs' may, which the checks must not count as the
// mouse's.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

bool broadcast(WPARAM setting) {
  DWORD_PTR answer = 0;
  return SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, setting, 0,
                             SMTO_ABORTIFHUNG, 5000, &answer) != 0;
}

}  // namespace

int main() {
  // SPI_SETKEYBOARDDELAY names a setting without changing it: lParam is 0.
  return broadcast(SPI_SETKEYBOARDDELAY) && broadcast(SPI_SETMOUSE) ? 0 : 1;
}
