#pragma once
// The soak's samples: written one line at a time to a file (so that a run that is cut off still
// has them), read back, and summarised as slopes with their uncertainty.
//
// A slope alone says nothing about "flat": RSS moves in steps (a backup, a burst of commands)
// and neighbouring samples are alike, so the least-squares standard error would be far too
// small. The error used here widens it by the lag-1 autocorrelation of the residuals (the
// effective number of independent samples), and the verdict is "flat" when zero lies within two
// of those errors.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tlx::bench {

struct SoakSample {
  double t_s = 0;
  long rss_kib = 0, anon_kib = 0, fds = 0, threads = 0, children = 0;
  double cpu_s = 0;
};

inline constexpr const char* kSoakColumns = "t_s rss_kib anon_kib fds threads children cpu_s";

class SampleFile {
 public:
  // header: lines written first, each behind "# ".
  SampleFile(const std::string& path, const std::vector<std::string>& header) : f_(std::fopen(path.c_str(), "w")) {
    if (!f_) return;
    for (const auto& h : header) std::fprintf(f_, "# %s\n", h.c_str());
    std::fprintf(f_, "# %s\n", kSoakColumns);
    sync();
  }
  ~SampleFile() {
    if (f_) std::fclose(f_);
  }
  SampleFile(const SampleFile&) = delete;
  SampleFile& operator=(const SampleFile&) = delete;
  bool ok() const { return f_ != nullptr; }

  void add(const SoakSample& s) {
    if (!f_) return;
    std::fprintf(f_, "%.1f %ld %ld %ld %ld %ld %.2f\n", s.t_s, s.rss_kib, s.anon_kib, s.fds, s.threads, s.children,
                 s.cpu_s);
    sync();
  }

 private:
  // Down to the disk: the file is meant to outlive a machine that stops mid-run.
  void sync() {
    std::fflush(f_);
    ::fdatasync(::fileno(f_));
  }
  std::FILE* f_;
};

// Samples of a file written by SampleFile; a torn last line is left out.
inline std::vector<SoakSample> ReadSamples(const std::string& path, std::vector<std::string>* header = nullptr) {
  std::vector<SoakSample> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) {
      if (header) header->push_back(line);
      continue;
    }
    std::istringstream ls(line);
    SoakSample s;
    if (ls >> s.t_s >> s.rss_kib >> s.anon_kib >> s.fds >> s.threads >> s.children >> s.cpu_s) out.push_back(s);
  }
  return out;
}

struct Trend {
  size_t n = 0;
  double slope_h = NAN;   // per hour
  double err_h = NAN;     // one standard error of the slope, per hour, autocorrelation-adjusted
  double noise = NAN;     // standard deviation of the residuals around the line
  double lo = NAN, hi = NAN;
  bool flat() const { return std::isfinite(slope_h) && std::fabs(slope_h) <= 2 * err_h; }
};

inline Trend FitTrend(const std::vector<SoakSample>& s, double SoakSample::*t, long SoakSample::*field) {
  Trend r;
  r.n = s.size();
  if (r.n < 3) return r;
  double n = static_cast<double>(r.n), st = 0, sy = 0;
  r.lo = r.hi = static_cast<double>(s.front().*field);
  for (const auto& x : s) {
    double y = static_cast<double>(x.*field);
    st += x.*t, sy += y;
    r.lo = std::min(r.lo, y), r.hi = std::max(r.hi, y);
  }
  double mt = st / n, my = sy / n, sxx = 0, sxy = 0;
  for (const auto& x : s) {
    double dt = x.*t - mt;
    sxx += dt * dt, sxy += dt * (static_cast<double>(x.*field) - my);
  }
  if (sxx <= 0) return r;
  double b = sxy / sxx, a = my - b * mt;
  std::vector<double> e;
  e.reserve(s.size());
  double sse = 0;
  for (const auto& x : s) {
    e.push_back(static_cast<double>(x.*field) - (a + b * x.*t));
    sse += e.back() * e.back();
  }
  double r1 = 0;
  if (sse > 0) {
    double c1 = 0;
    for (size_t i = 1; i < e.size(); ++i) c1 += e[i] * e[i - 1];
    r1 = std::clamp(c1 / sse, 0.0, 0.99);
  }
  double n_eff = std::max(3.0, n * (1 - r1) / (1 + r1));
  double se = std::sqrt(sse / (n - 2) / sxx) * std::sqrt((n - 2) / std::max(1.0, n_eff - 2));
  r.slope_h = b * 3600.0;
  r.err_h = se * 3600.0;
  r.noise = std::sqrt(sse / (n - 2));
  return r;
}

// The slopes after warmup_s, over all of it and over its second half (growth that levels off
// shows as a smaller second slope).
inline void PrintSlopes(const std::vector<SoakSample>& all, double warmup_s) {
  std::vector<SoakSample> part;
  for (const auto& s : all)
    if (s.t_s >= warmup_s) part.push_back(s);
  double span_h = part.size() > 1 ? (part.back().t_s - part.front().t_s) / 3600.0 : 0;
  std::printf("%zu samples, %zu from %.0f s on (%.2f h); slopes per hour, +- one standard error (widened for\n"
              "neighbouring samples that are alike), noise = scatter around the line; flat = |slope| <= 2 errors:\n",
              all.size(), part.size(), warmup_s, span_h);
  std::vector<SoakSample> late(part.begin() + static_cast<std::ptrdiff_t>(part.size() / 2), part.end());
  struct Row {
    const char* name;
    const char* unit;
    long SoakSample::*field;
  };
  for (const Row& row : {Row{"RSS", "KiB", &SoakSample::rss_kib}, Row{"RSS anon", "KiB", &SoakSample::anon_kib},
                         Row{"fds", "", &SoakSample::fds}, Row{"threads", "", &SoakSample::threads},
                         Row{"children", "", &SoakSample::children}}) {
    Trend a = FitTrend(part, &SoakSample::t_s, row.field), b = FitTrend(late, &SoakSample::t_s, row.field);
    if (a.n < 3) {
      std::printf("  %-9s too few samples\n", row.name);
      continue;
    }
    std::string unit = std::string(row.unit) + "/h";
    std::printf("  %-9s %+9.1f +- %-7.1f %-5s %-5s noise %7.1f  range %.0f..%.0f", row.name, a.slope_h,
                std::isfinite(a.err_h) ? a.err_h : 0.0, unit.c_str(), a.flat() ? "flat" : "TREND",
                std::isfinite(a.noise) ? a.noise : 0.0, a.lo, a.hi);
    if (b.n >= 3)
      std::printf("  | 2nd half %+9.1f +- %-7.1f %s", b.slope_h, std::isfinite(b.err_h) ? b.err_h : 0.0,
                  b.flat() ? "flat" : "TREND");
    std::printf("\n");
  }
}

}  // namespace tlx::bench
