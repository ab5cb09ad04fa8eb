#pragma once
// Our paths are UTF-8 text. std::filesystem reads a plain string in the ANSI code page on Windows;
// through char8_t it reads UTF-8 on every system.
#include <filesystem>
#include <string>
#include <string_view>

namespace tlx::core {

inline std::filesystem::path u8path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string u8text(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace tlx::core
