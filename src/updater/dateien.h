#pragma once
// Small helpers of the updater's file handling.
#include <string>

namespace tlx::updater {

// The current time in nanoseconds since the Unix epoch, as decimal text (temporary and backup names).
std::string nanosJetzt();
// Name prefixes of the updater's own files beside the executable: downloads before they are
// checked, and the probe of write access. Each is followed by nanosJetzt() at its creation.
inline constexpr const char* kDownloadPrefix = ".telvarinox-agent-update-";
inline constexpr const char* kTrayDownloadPrefix = ".telvarinox-agent-tray-update-";
inline constexpr const char* kProbePrefix = ".telvarinox-agent-write-probe-";
// Removes what a run that was killed left of those in folder: only files stamped before
// `before` (nanoseconds since the epoch), so that a download of this run is never touched.
void abgebrocheneDateienEntfernen(const std::string& folder, long long before);
// The last component of a path.
std::string baseName(const std::string& path);

}  // namespace tlx::updater
