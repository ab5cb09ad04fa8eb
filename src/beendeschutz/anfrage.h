#pragma once
// The body of a request to the local release endpoint, apart from the HTTP layer that carries it.
#include <string_view>

#include "beendeschutz/loopback.h"
#include "core/error.h"

namespace tlx::beendeschutz {

// Reads the first JSON value of the first kMaxAnfrage bytes, as the endpoint does; what follows is ignored.
core::Result<Anfrage> DecodeAnfrage(std::string_view body);

}  // namespace tlx::beendeschutz
