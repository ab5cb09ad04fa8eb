#include "platform/code_signature.h"

namespace tlx::platform {

// Linux executables carry no publisher signature: the signed manifest and its digest decide.
core::Status PruefeCodeSignatur(const std::string&) { return {}; }

bool CodeSignaturGeprueft() { return false; }

}  // namespace tlx::platform
