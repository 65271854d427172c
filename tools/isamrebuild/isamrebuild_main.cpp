/*
 * Passes the arguments after the program name to Run, returning its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/isamrebuild/isamrebuild.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return isamrebuild::Run(args, std::cout, std::cerr);
}
