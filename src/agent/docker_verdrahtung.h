#pragma once
// The Docker module on the platform link: its reports and the stream connections of live logs.
#include <memory>
#include <string>

#include "auth/auth.h"
#include "connection/client.h"
#include "modules/docker/docker.h"

namespace tlx::agent {

void DockerVerdrahten(modules::docker::DockerModule& docker, const std::shared_ptr<connection::Client>& client,
                      const std::shared_ptr<auth::Authenticator>& authn, const std::string& server_url);

}  // namespace tlx::agent
