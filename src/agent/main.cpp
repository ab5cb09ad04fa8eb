#include <iostream>

#include "agent/cli.h"
#include "core/memory.h"

int main(int argc, char** argv) {
  tlx::core::bound_retained_memory();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tlx::agent::Main(args, {std::cin, std::cout, std::cerr});
}
