// Stand-ins for the Windows service, engine endpoint and code signature until their Win32 halves
// arrive: each says plainly that it is not available, so nothing runs half protected.
#include <windows.h>

#include <atomic>

#include "core/sync.h"
#include "platform/code_signature.h"
#include "platform/engine_endpoint.h"
#include "platform/service.h"

namespace tlx::platform {

namespace {
constexpr const char* kNichtVerfuegbar = "not available on this system";

core::Notifier& stop_notifier() {
  static core::Notifier n;
  return n;
}
std::atomic<DWORD> g_letzte_steuerung{0};

BOOL WINAPI konsolen_steuerung(DWORD art) {
  g_letzte_steuerung = art;
  stop_notifier().notify();
  return TRUE;
}
}  // namespace

namespace {
// The console run needs the service object only for --install and --uninstall.
class OhneDienst : public Dienst {
 public:
  core::Status Install(const core::Context&) override { return core::fail(std::string("service: ") + kNichtVerfuegbar); }
  core::Status Uninstall(const core::Context&) override {
    return core::fail(std::string("service: ") + kNichtVerfuegbar);
  }
};
}  // namespace

core::Result<std::unique_ptr<Dienst>> NewService() { return std::make_unique<OhneDienst>(); }
core::Status DienstDaclHaerten(const core::Context&, const std::string& name) {
  return core::fail("service " + name + ": access rights " + kNichtVerfuegbar);
}
core::Status DienstDaclZuruecksetzen(const core::Context&, const std::string& name) {
  return core::fail("service " + name + ": access rights " + kNichtVerfuegbar);
}
core::Result<int> RunAlsDienst(DienstProgramm&, Freigabequelle&) {
  return core::fail(std::string("service run: ") + kNichtVerfuegbar);
}
bool IsService(bool service_flag, bool, pid_t, bool) { return service_flag; }
bool IsService(bool service_flag) { return service_flag; }

// The console run's stop: Ctrl+C, Ctrl+Break, closing the console.
core::Status CatchStopSignals() {
  if (::SetConsoleCtrlHandler(konsolen_steuerung, TRUE) == 0) {
    return core::fail("stop-signale nicht abfangbar: SetConsoleCtrlHandler");
  }
  return {};
}
std::string WaitForStopSignal(const core::Context& ctx) {
  if (!stop_notifier().wait(ctx)) return {};
  return g_letzte_steuerung.load() == CTRL_C_EVENT ? "interrupt" : "terminated";
}

std::vector<std::string> EngineEndpoints() { return {R"(\\.\pipe\docker_engine)"}; }
std::optional<core::Error> PruefeEngineEndpoint(const std::string& path) {
  return core::Error("engine endpoint " + path + ": " + kNichtVerfuegbar);
}

core::Status PruefeCodeSignatur(const std::string& path) {
  return core::fail("code signature of " + path + ": " + kNichtVerfuegbar);
}
bool CodeSignaturGeprueft() { return true; }

}  // namespace tlx::platform
