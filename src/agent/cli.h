#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace tlx::agent {

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// The entry point's decisions; returns the process exit code.
int Main(const std::vector<std::string>& args, Streams io);

}  // namespace tlx::agent
