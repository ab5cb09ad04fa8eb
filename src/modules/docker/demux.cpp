#include "modules/docker/demux.h"

#include "core/timefmt.h"

namespace tlx::modules::docker {

namespace {
// A multiplexed line that never ends is handed on in pieces of this size rather than held.
constexpr size_t kMaxRest = kMaxFrame;
// The engine's stamp and its blank: the stamp ends at a blank within this many bytes.
constexpr size_t kMaxStempel = 35;
}  // namespace

void Demux::stempelWeg(LogKanal k, bool endgueltig) {
  size_t& ab = fortsetzung_[static_cast<int>(k)];
  if (ab == std::string::npos) return;
  std::string& rest = rest_[static_cast<int>(k)];
  std::string_view neu = std::string_view(rest).substr(ab);
  size_t sp = neu.substr(0, kMaxStempel + 1).find(' ');
  if (sp == std::string_view::npos && !endgueltig && neu.size() <= kMaxStempel) return;
  if (sp != std::string_view::npos && sp >= 1 && core::parse_rfc3339(neu.substr(0, sp))) rest.erase(ab, sp + 1);
  ab = std::string::npos;
}

bool Demux::line(LogKanal k, std::string_view payload, const ZeilenFunc& deliver) {
  std::string& rest = rest_[static_cast<int>(k)];
  while (!payload.empty()) {
    size_t nl = payload.find('\n');
    if (nl == std::string_view::npos) {
      rest.append(payload);
      stempelWeg(k, false);
      if (rest.size() >= kMaxRest) {
        stempelWeg(k, true);
        bool go = deliver(k, rest);
        rest.clear();
        return go;
      }
      return true;
    }
    std::string_view seg = payload.substr(0, nl);
    payload.remove_prefix(nl + 1);
    bool go;
    if (rest.empty()) {
      go = deliver(k, seg);
    } else {
      rest.append(seg);
      stempelWeg(k, true);
      go = deliver(k, rest);
      rest.clear();
    }
    if (!go) return false;
  }
  return true;
}

core::Result<bool> Demux::feed(std::string_view bytes, const ZeilenFunc& deliver) {
  if (tty_) {
    std::string& rest = rest_[0];
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      std::string_view seg = bytes.substr(0, nl);
      if (rest.size() + seg.size() > kMaxTtyZeile) {
        return core::fail("Zeile ueber " + std::to_string(kMaxTtyZeile) + " Bytes im Terminal-Strom");
      }
      if (nl == std::string_view::npos) {
        rest.append(seg);
        return true;
      }
      bytes.remove_prefix(nl + 1);
      std::string_view zeile = seg;
      if (!rest.empty()) zeile = rest.append(seg);
      if (!zeile.empty() && zeile.back() == '\r') zeile.remove_suffix(1);
      bool go = deliver(LogKanal::out, zeile);
      rest.clear();
      if (!go) return false;
    }
    return true;
  }
  while (!bytes.empty()) {
    if (frame_left_ == 0) {
      size_t n = std::min(bytes.size(), header_.size() - header_len_);
      std::copy_n(bytes.data(), n, header_.data() + header_len_);
      header_len_ += n;
      bytes.remove_prefix(n);
      if (header_len_ < header_.size()) return true;
      header_len_ = 0;
      auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(header_[i])); };
      uint32_t len = b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7);
      if (len > kMaxFrame) return core::fail("Frame von " + std::to_string(len) + " Bytes -- kein Multiplex-Strom");
      frame_kanal_ = header_[0] == 2 ? LogKanal::err : LogKanal::out;
      frame_left_ = len;
      auto k = static_cast<int>(frame_kanal_);
      if (stempel_ && len > 0 && !rest_[k].empty()) fortsetzung_[k] = rest_[k].size();
      continue;
    }
    size_t n = std::min<size_t>(bytes.size(), frame_left_);
    frame_left_ -= static_cast<uint32_t>(n);
    if (!line(frame_kanal_, bytes.substr(0, n), deliver)) return false;
    if (frame_left_ == 0) stempelWeg(frame_kanal_, true);
    bytes.remove_prefix(n);
  }
  return true;
}

core::Result<bool> Demux::finish(const ZeilenFunc& deliver) {
  if (!tty_ && (header_len_ > 0 || frame_left_ > 0)) {
    return core::fail(core::Error::with_detail("unexpected EOF", UnerwartetesEnde{}));
  }
  for (LogKanal k : {LogKanal::out, LogKanal::err}) {
    std::string& rest = rest_[static_cast<int>(k)];
    if (rest.empty()) continue;
    std::string_view zeile = rest;
    if (tty_ && zeile.back() == '\r') zeile.remove_suffix(1);
    bool go = deliver(k, zeile);
    rest.clear();
    if (!go) return false;
  }
  return true;
}

}  // namespace tlx::modules::docker
