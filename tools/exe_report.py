"""The report that the exe prints, in GBK (code page 936), byte for byte:
the tests hold every run to it, and the install check on Windows holds the
command that a package manager installed to it.
"""

HEADER = bytes.fromhex(  # 开关"提高指针精确度"选项\n
    "BF AA B9 D8 22 CC E1 B8 DF D6 B8 D5 EB BE AB C8 B7 B6 C8 22 D1 A1 CF EE 0A")
LABEL_BEFORE = bytes.fromhex("CF B5 CD B3 C9 E8 D6 C3 D6 B5 3A 20")  # 系统设置值:
LABEL_AFTER = bytes.fromhex("B5 B1 C7 B0 C9 E8 D6 C3 D6 B5 3A 20")  # 当前设置值:
ON = bytes.fromhex("20 2D 20 D2 D1 C6 F4 D3 C3")  # " - 已启用"
OFF = bytes.fromhex("20 2D 20 D2 D1 BD FB D3 C3")  # " - 已禁用"

# A typo in the hex above would make every report wrong in the same way.
assert HEADER.decode("gbk") == '开关"提高指针精确度"选项\n'
assert (LABEL_BEFORE + LABEL_AFTER + ON + OFF).decode("gbk") == \
    "系统设置值: 当前设置值:  - 已启用 - 已禁用"


def report(found: int, new: int) -> bytes:
    """The four lines of a run that found the value found and set new."""
    def line(label: bytes, value: int) -> bytes:
        return label + str(value).encode() + (ON if value else OFF) + b"\n"
    return HEADER + b"\n" + line(LABEL_BEFORE, found) + line(LABEL_AFTER, new)
