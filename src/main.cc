// Program entry: hands the 11-to-12 migration to the driver.
#include <cstdio>

int main() {
  std::fputs("nolt-11-to-12: not built yet\n", stderr);
  return 1;
}
