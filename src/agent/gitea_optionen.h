#pragma once
// The Gitea module's settings from the environment, the same on every system.
#include "modules/gitea/gitea.h"

namespace tlx::agent {

modules::gitea::Options GiteaOptionen();

}  // namespace tlx::agent
