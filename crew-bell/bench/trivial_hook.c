/* The floor of the hook benchmark: a C program that reads its standard input
   and prints "{}". Nothing but the C library is loaded. */
#include <stdio.h>

int main(void) {
  char buf[65536];
  while (fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  fputs("{}\n", stdout);
  return 0;
}
