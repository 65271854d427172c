/*
 * Passes the arguments after the program name to isamcheck::Run and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/isamcheck/isamcheck.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return isamcheck::Run(args, std::cout, std::cerr);
}
