// The yardstick of the hook benchmark: a C++ program that reads its standard
// input and prints "{}".
#include <cstdio>

int main() {
  char buf[65536];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  std::fputs("{}\n", stdout);
  return 0;
}
