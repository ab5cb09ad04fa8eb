#pragma once
// Small helpers of the updater's file handling.
#include <string>

namespace tlx::updater {

// The current time in nanoseconds since the Unix epoch, as decimal text (temporary and backup names).
std::string nanosJetzt();
// The last component of a path.
std::string baseName(const std::string& path);

}  // namespace tlx::updater
