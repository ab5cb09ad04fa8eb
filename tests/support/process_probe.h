#pragma once
// Whether a process still runs: one that is gone or only a zombie does not.
#include <sys/types.h>

#include <string>

#include "core/file.h"

namespace tlx::testsupport {

inline bool process_running(pid_t pid) {
  auto stat = core::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
}

}  // namespace tlx::testsupport
