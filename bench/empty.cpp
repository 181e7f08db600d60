// The yardstick for size: what the toolchain makes of a program that does
// nothing.
int main() { return 0; }
