/*
 * Hands the command line to Run and returns its exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/isamdump/isamdump.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return isamdump::Run(args, std::cout, std::cerr);
}
