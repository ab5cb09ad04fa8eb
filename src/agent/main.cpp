#include <iostream>

#include "agent/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tlx::agent::Main(args, {std::cin, std::cout, std::cerr});
}
