#include <iostream>

#include "agent/cli.h"
#include "core/windows/win32.h"

// -municode: the arguments arrive as UTF-16 and become UTF-8 once, here.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tlx::core::win32::narrow(argv[i]));
  return tlx::agent::Main(args, {std::cin, std::cout, std::cerr});
}
