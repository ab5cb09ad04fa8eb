#pragma once
// The modules of this system: which exist, and what each needs of the platform link.
#include <memory>
#include <string>

#include "auth/auth.h"
#include "connection/client.h"
#include "module/registry.h"

namespace tlx::agent {

class ModulSatz {
 public:
  virtual ~ModulSatz() = default;
  virtual void Registrieren(module::Registry& registry) = 0;
  // Once the client exists: what the modules send goes through it.
  virtual void Verdrahten(const std::shared_ptr<connection::Client>& client,
                          const std::shared_ptr<auth::Authenticator>& authn, const std::string& server_url) = 0;
  // Each new link: modules resend what the platform may have missed.
  virtual void Wiederverbunden() = 0;
};

// Per system (modul_satz_linux.cpp, modul_satz_windows.cpp).
std::shared_ptr<ModulSatz> SystemModule(const std::string& agent_dir);

}  // namespace tlx::agent
