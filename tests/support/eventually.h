#pragma once
#include <chrono>
#include <thread>

namespace tlx::testsupport {

// Polls cond until it holds or d passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds d = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace tlx::testsupport
