// Broadcasts one WM_SETTINGCHANGE for SPI_SETMOUSE, as Windows does when a
// program sets the mouse record with SPIF_SENDCHANGE, and changes nothing. It
// shows that the listener hears a broadcast where Wine sends the exe's none.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int main() {
  DWORD_PTR answer = 0;
  return SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, SPI_SETMOUSE, 0,
                             SMTO_ABORTIFHUNG, 5000, &answer)
             ? 0
             : 1;
}
