# What a user would write instead of the tool: read the mouse record, flip
# its acceleration value, and hand it back for this session alone, with
# SPIF_SENDCHANGE (2) and no SPIF_UPDATEINIFILE. The benchmark starts it as
# a user would:
#   powershell -NoProfile -ExecutionPolicy Bypass -File flip-pointer-precision.ps1
Add-Type -Namespace Peer -Name User32 -MemberDefinition @'
[DllImport("user32.dll", SetLastError = true)]
public static extern bool SystemParametersInfo(uint action, uint param, int[] data, uint flags);
'@
$SPI_GETMOUSE = 3
$SPI_SETMOUSE = 4
$SPIF_SENDCHANGE = 2
$record = New-Object int[] 3
if (-not [Peer.User32]::SystemParametersInfo($SPI_GETMOUSE, 0, $record, 0)) { exit 1 }
$record[2] = [int]($record[2] -eq 0)
if (-not [Peer.User32]::SystemParametersInfo($SPI_SETMOUSE, 0, $record, $SPIF_SENDCHANGE)) { exit 1 }
