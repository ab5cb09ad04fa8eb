#pragma once
// Build information, fixed at build time (TLX_VERSION, TLX_COMMIT, TLX_BUILD_DATE).
namespace tlx::version {
extern const char* const Version;
extern const char* const Commit;
extern const char* const BuildDate;
}  // namespace tlx::version
