#include "agent/gitea_optionen.h"

#include <cstdlib>

namespace tlx::agent {

// The Gitea download mirror; the digest stays built in.
modules::gitea::Options GiteaOptionen() {
  modules::gitea::Options o;
  if (const char* url = std::getenv("AGENT_GITEA_DOWNLOAD_URL"); url != nullptr && *url != '\0') o.base_url = url;
  if (const char* mail = std::getenv("AGENT_GITEA_ADMIN_EMAIL"); mail != nullptr && *mail != '\0')
    o.admin_email = mail;
#ifdef TLX_GITEA_TEST_DIGEST
  // Development builds only: end-to-end tests serve a stand-in executable with its own digest.
  if (const char* d = std::getenv("AGENT_GITEA_TEST_SHA256"); d != nullptr && *d != '\0') o.sha256_override = d;
  // And an account that exists, so that no test adds one to the machine.
  if (const char* u = std::getenv("AGENT_GITEA_TEST_ACCOUNT"); u != nullptr && *u != '\0') o.service_user = u;
#endif
  return o;
}

}  // namespace tlx::agent
