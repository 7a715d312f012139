// unbuilt_routes [--clinic]: prints the routes that still answer 501, by subsystem (the hosted
// edition's table unless --clinic).
#include <cstdio>
#include <cstring>

#include "support/unbuilt_routes.hpp"

int main(int argc, char** argv) {
  bool hosted = !(argc > 1 && std::strcmp(argv[1], "--clinic") == 0);
  std::fputs(sv::test::unbuiltRoutes(hosted).c_str(), stdout);
  return 0;
}
