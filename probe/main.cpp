// ostrel: shows that the application shell and its web-view runtime load on
// this machine. The loader resolves every library before main runs; main
// then only builds the default builder and reports.
#include "shell/app.hpp"

#include <cstdio>

int main() {
  {
    shell::Builder builder;
    std::fputs("shell probe ok\n", stdout);
  }  // released without building or running an application
  return 0;
}
