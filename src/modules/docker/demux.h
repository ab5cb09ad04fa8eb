#pragma once
// Splits a container log stream into lines: raw text for a container with a terminal, else the
// engine's multiplexed frames (8-byte header: stream kind, 3 bytes ignored, length big-endian).
// Fed with the bytes as they arrive; keeps only the unfinished line of each stream kind.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tlx::modules::docker {

inline constexpr uint32_t kMaxFrame = 8388608;
inline constexpr size_t kMaxTtyZeile = 1 << 20;

enum class LogKanal { out, err };
inline std::string_view kanalName(LogKanal k) { return k == LogKanal::err ? "err" : "out"; }

// Gets one line without its line feed; false stops the read.
using ZeilenFunc = std::function<bool(LogKanal kanal, std::string_view zeile)>;

class Demux {
 public:
  // stempel: the engine was asked for time stamps and puts one before every entry it stores.
  // It stores a long line in pieces, so a frame that continues an unfinished line starts with a
  // time stamp of its own, which is cut out; the line keeps the stamp of its first piece.
  explicit Demux(bool tty, bool stempel = false) : tty_(tty), stempel_(stempel) {}

  // Delivers every line the bytes complete. Returns false when deliver asked to stop; an error
  // for a frame that cannot be one (its length) or a terminal line over 1 MiB.
  core::Result<bool> feed(std::string_view bytes, const ZeilenFunc& deliver);
  // At the end of the stream: delivers what is left unfinished. An error when the stream ended
  // inside a frame (the unexpected end; callers treat it as the end).
  core::Result<bool> finish(const ZeilenFunc& deliver);

 private:
  bool line(LogKanal k, std::string_view payload, const ZeilenFunc& deliver);
  void stempelWeg(LogKanal k, bool endgueltig);

  bool tty_, stempel_;
  // Per kind: where in the remainder a continuing frame began, while its stamp is undecided.
  size_t fortsetzung_[2] = {std::string::npos, std::string::npos};
  std::array<char, 8> header_{};
  size_t header_len_ = 0;
  uint32_t frame_left_ = 0;
  LogKanal frame_kanal_ = LogKanal::out;
  std::string rest_[2];
};

// Raised by finish() when the stream ended inside a frame header or payload.
struct UnerwartetesEnde : core::ErrorDetail {};

}  // namespace tlx::modules::docker
