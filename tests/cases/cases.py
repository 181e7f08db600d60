"""What one run of the tool must do, case by case, whatever runs it.

Each case gives a starting mouse record, the command line, standard input and
where standard output goes; and what must come of it: the bytes on stdout and
stderr, the exit status, the SystemParametersInfoA calls, and the record the
second call hands back.
"""

import dataclasses
from dataclasses import dataclass
from typing import Optional

from exe_report import HEADER, report

# The failure texts in GBK (code page 936), byte for byte.
READ_FAILED = bytes.fromhex(  # 无法读取鼠标设置 (错误码
    "CE DE B7 A8 B6 C1 C8 A1 CA F3 B1 EA C9 E8 D6 C3 20 28 B4 ED CE F3 C2 EB 20")
WRITE_FAILED = bytes.fromhex(  # 无法写入鼠标设置, 设置未改变 (错误码
    "CE DE B7 A8 D0 B4 C8 EB CA F3 B1 EA C9 E8 D6 C3 2C 20 C9 E8 D6 C3 CE B4"
    "B8 C4 B1 E4 20 28 B4 ED CE F3 C2 EB 20")

# A typo in the hex above would make every case wrong in the same way.
assert (READ_FAILED + WRITE_FAILED).decode("gbk") == \
    "无法读取鼠标设置 (错误码 无法写入鼠标设置, 设置未改变 (错误码 "

SPI_GETMOUSE, SPI_SETMOUSE = 3, 4
SPIF_SENDCHANGE = 2

# The two calls of every run that reaches the write, as
# (action, integer parameter, update flags); both carry the same record.
READ = (SPI_GETMOUSE, 0, 0)
WRITE = (SPI_SETMOUSE, 0, SPIF_SENDCHANGE)

# Where standard input comes from.
NO_INPUT = "devnull"
OPEN_PIPE = "open pipe"  # never written to nor closed: a read would hang

# Where standard output goes.
CAPTURED = "pipe"
# stderr on stdout's pipe, as a console gets both: the order of their writes
# shows. The case's stdout is then all that pipe receives.
ONE_PIPE = "one pipe"
TO_FILE = "file"  # read back once the run is over
READ_ONLY = "read-only"  # a handle without write access: every write fails
BROKEN_PIPE = "broken pipe"  # reader already gone


@dataclass(frozen=True)
class Case:
    name: str
    record: tuple
    written: Optional[tuple]  # the record handed to SPI_SETMOUSE, if called
    stdout: Optional[bytes]  # None where stdout cannot be read back
    stderr: bytes = b""
    status: int = 0
    calls: tuple = (READ, WRITE)
    args: tuple = ()
    stdin: object = NO_INPUT  # NO_INPUT, OPEN_PIPE or the bytes to send
    stdout_to: str = CAPTURED
    fault: Optional[tuple] = None  # (action, error code): that call fails


CASES = (
    Case("on becomes off", (6, 10, 1), (6, 10, 0), report(1, 0)),
    Case("off becomes on, thresholds kept as zero", (0, 0, 0), (0, 0, 1),
         report(0, 1)),
    Case("any other non-zero is on and becomes off", (6, 10, 2), (6, 10, 0),
         report(2, 0)),
    Case("a negative value is on and printed with its sign", (4, 12, -1),
         (4, 12, 0), report(-1, 0)),
    Case("the widest value is printed whole", (1, 2, -2147483648), (1, 2, 0),
         report(-2147483648, 0)),
    Case("arguments are ignored", (6, 10, 1), (6, 10, 0), report(1, 0),
         args=("/?", "--on", "0", "")),
    Case("standard input is never read", (6, 10, 0), (6, 10, 1), report(0, 1),
         stdin=OPEN_PIPE),
    Case("input offered is left alone", (6, 10, 0), (6, 10, 1), report(0, 1),
         stdin=b"\r\n\n"),
    Case("a file gets the same bytes as a pipe", (6, 10, 1), (6, 10, 0),
         report(1, 0), stdout_to=TO_FILE),
    Case("a stdout that refuses every write changes nothing else", (6, 10, 1),
         (6, 10, 0), None, stdout_to=READ_ONLY),
    Case("a stdout whose reader has gone changes nothing else", (6, 10, 0),
         (6, 10, 1), None, stdout_to=BROKEN_PIPE),
    Case("a failed read stops before the record is used", (6, 10, 1), None,
         HEADER + b"\n", stderr=READ_FAILED + b"5)\n", status=1,
         calls=(READ,), fault=(SPI_GETMOUSE, 5)),
    Case("a failed write is reported, after the full report", (6, 10, 1),
         (6, 10, 0), report(1, 0), stderr=WRITE_FAILED + b"1459)\n", status=1,
         fault=(SPI_SETMOUSE, 1459)),
    Case("a failed read shows the header before the error line", (6, 10, 1),
         None, HEADER + b"\n" + READ_FAILED + b"5)\n", status=1,
         calls=(READ,), stdout_to=ONE_PIPE, fault=(SPI_GETMOUSE, 5)),
    Case("a failed write shows the whole report before the error line",
         (6, 10, 1), (6, 10, 0), report(1, 0) + WRITE_FAILED + b"1459)\n",
         status=1, stdout_to=ONE_PIPE, fault=(SPI_SETMOUSE, 1459)),
    Case("a large error code is printed unsigned", (6, 10, 0), (6, 10, 1),
         report(0, 1), stderr=WRITE_FAILED + b"4294967295)\n", status=1,
         fault=(SPI_SETMOUSE, 4294967295)),
)


def starting_from(case, held):
    """Returns case as it runs when the system holds held in place of the
    case's start record: the report and the record written follow from
    held, as for every case. Only a case in which no call fails can start
    so."""
    assert case.fault is None, case.name
    new = 0 if held[2] else 1
    return dataclasses.replace(
        case, record=held, written=(*held[:2], new),
        stdout=None if case.stdout is None else report(held[2], new))


def plain_start(case):
    """Started as a person starts it: no arguments, no input, output seen."""
    return (not case.args and case.stdin == NO_INPUT
            and case.stdout_to == CAPTURED)


# Between them, every line the tool prints: a report, which has both labels
# and both suffixes, and each error line, the longest with the widest code.
EVERY_LINE = (
    next(case for case in CASES if plain_start(case) and case.fault is None),
    *(case for case in CASES if plain_start(case) and case.fault is not None))
