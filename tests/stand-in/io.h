// The CRT's switch between text and binary mode, which Linux lacks.
#pragma once

#include <cstdio>

constexpr int _O_TEXT = 0x4000;
constexpr int _O_BINARY = 0x8000;

int _fileno(std::FILE* stream);
int _setmode(int fd, int mode);
