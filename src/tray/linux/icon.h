#pragma once
// The tray's own icon: a shield with a check mark on the agent's blue.
namespace tlx::tray {

inline constexpr const char* kIconSvg = R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <path d="M32 4 L56 12 V30 C56 45 46 55 32 60 C18 55 8 45 8 30 V12 Z" fill="#1f5fa8" stroke="#0d2f57" stroke-width="3"/>
  <path d="M20 32 L29 41 L45 23" fill="none" stroke="#ffffff" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/>
</svg>
)";

}  // namespace tlx::tray
