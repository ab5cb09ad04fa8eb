#pragma once
// The run marker: tells the next run whether this one ended cleanly.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/timefmt.h"

namespace tlx::beendeschutz {

struct Laufmarke {
  core::MaybeTime GestartetAt;  // "gestartetAt" (UTC)
  core::MaybeTime BeendetAt;    // "beendetAt" (UTC); zero while the run lasts
  bool Sauber = false;          // "sauber"
  std::string Grund;            // "grund", left out when empty
};

std::string EncodeLaufmarke(const Laufmarke& m);
core::Result<Laufmarke> DecodeLaufmarke(std::string_view text);

// Writes a fresh marker for this run; returns the previous run's marker if that run did not end cleanly.
core::Result<std::optional<Laufmarke>> LaufBeginnen(const std::string& path, core::SysTime now);
core::Status LaufSauberBeenden(const std::string& path, core::SysTime now, const std::string& grund);

}  // namespace tlx::beendeschutz
