#pragma once
// Reader for .env files: KEY=VALUE lines, '#' comments, optional "export ", single or double quotes.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tlx::config {

struct DotenvResult {
  std::vector<std::pair<std::string, std::string>> vars;  // in file order
  std::vector<int> bad_lines;                             // 1-based numbers of lines that are no assignment
};

DotenvResult ParseDotenv(std::string_view text);

// The key that a line assigns, or empty if the line is no active assignment.
std::string AssignedKey(std::string_view line);

// "KEY=value\n", for a value that ParseDotenv reads back exactly: never with a control character
// (a line break would start a setting of its own), never one that quoting or a comment would
// change. Error: "<KEY>: Wert %q laesst sich nicht in .env schreiben".
core::Result<std::string> EnvZeile(std::string_view key, std::string_view value);

}  // namespace tlx::config
