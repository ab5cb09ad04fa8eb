#pragma once
// Reader for .env files: KEY=VALUE lines, '#' comments, optional "export ", single or double quotes.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tlx::config {

struct DotenvResult {
  std::vector<std::pair<std::string, std::string>> vars;  // in file order
  std::vector<int> bad_lines;                             // 1-based numbers of lines that are no assignment
};

DotenvResult ParseDotenv(std::string_view text);

// The key that a line assigns, or empty if the line is no active assignment.
std::string AssignedKey(std::string_view line);

}  // namespace tlx::config
