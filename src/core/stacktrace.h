#pragma once
// The calling thread's stack as text, one frame a line: where a caught failure ran.
#include <string>

namespace tlx::core {

std::string stack_text();

}  // namespace tlx::core
