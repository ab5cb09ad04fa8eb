#include "beendeschutz/dienst.h"

#include "core/file.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace tlx::beendeschutz {

std::pair<Antwort, core::Status> DienstAnfragen(const core::Context& ctx, const std::string& tray_info_pfad, int port,
                                                const std::string& token, const std::string& passwort,
                                                const std::string& zweck) {
  if (port > 0) {
    if (auto eigen = PortGehoertDemDienst(tray_info_pfad, port); !eigen) return {Antwort{}, eigen};
  }
  auto [antwort, st] = Anfragen(ctx, port, token, passwort, zweck);
  const bool fenster = zweck != "beenden" && zweck != "pruefen";
  // The service waits a while for the service manager to lift the stop refusal; if that was not
  // enough, ask again rather than promise a stop that would be refused.
  for (int noch = 2; st && fenster && !antwort.StoppBereit && noch > 0 && !ctx.done(); --noch) {
    std::tie(antwort, st) = Anfragen(ctx, port, token, passwort, zweck);
  }
  if (st && fenster && !antwort.StoppBereit) {
    std::string bis = antwort.FreigabeBis ? core::hh_mm_ss_local(*antwort.FreigabeBis) : "00:00:00";
    st = core::fail("Freigabe bis " + bis +
                    " erteilt, aber systemd hat sie noch nicht uebernommen -- systemctl stop wird noch abgewiesen");
  }
  return {antwort, st};
}

}  // namespace tlx::beendeschutz
