#pragma once
// The tray companion, apart from the desktop it shows on: menu, tooltip, info text and the
// password actions of the exit protection through the service's release endpoint.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "beendeschutz/loopback.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "secrets/secrets.h"
#include "tray/oberflaeche.h"

namespace tlx::tray {

inline constexpr const char* kTitelInfo = "telvarinox Agent \xE2\x80\x94 Info";
inline constexpr const char* kTitelFreigabe = "telvarinox Agent \xE2\x80\x94 Freigabe";
inline constexpr const char* kTitelBeenden = "telvarinox Agent \xE2\x80\x94 Beenden";
inline constexpr const char* kTitelTrayBeenden = "telvarinox Agent \xE2\x80\x94 Tray beenden";
inline constexpr const char* kAbgebrochen = "abgebrochen";
inline constexpr const char* kKeinPort = "der Dienst laeuft nicht oder ist noch nicht bereit (kein Freigabe-Port)";
inline constexpr const char* kNichtLesbar = "tray-info.json nicht lesbar -- laeuft der Dienst?";
inline constexpr auto kTooltipTakt = std::chrono::minutes(10);
// tray-info.json and .env are a few hundred bytes; anything far beyond is not read.
inline constexpr size_t kMaxDatei = 64 * 1024;

// The cancelled password dialog: never shown to the user.
struct Abgebrochen : core::ErrorDetail {};

std::vector<Eintrag> MenuEintraege();
// "https://host:8443/path" -> "host:8443".
std::string HostTeil(std::string_view url);
// An identifier of more than 12 characters as its first 8, "…" and its last 4.
std::string KurzeID(std::string_view id);

// What the tray knows of its agent: tray-info.json, the server URL falling back to .env.
struct Stand {
  core::Result<secrets::TrayInfo> info = core::fail("");
  bool datei_fehlt = false;  // tray-info.json does not exist (rather than unreadable)
};
Stand StandLesen(const std::string& agent_dir);

std::string TooltipText(const Stand& s);
std::string InfoText(const Stand& s);

class Tray {
 public:
  Tray(std::string agent_dir, Oberflaeche& ui) : agent_dir_(std::move(agent_dir)), ui_(ui) {}

  // The icon is ready: tooltip, menu, and a first refresh.
  void Bereit();
  void RefreshTooltip();
  // Runs one action to its end; true when the tray is to quit.
  bool Ausfuehren(const core::Context& ctx, Aktion a);

  // From the desktop's thread: queued for Laufen, never run there.
  void Geklickt(Aktion a);
  // The tray role after Bereit: clicks one after the other, the tooltip every 10 minutes; returns
  // when "Tray beenden…" was allowed or ctx ends.
  void Laufen(const core::Context& ctx);

  // Asks the service with the password typed in. Errors: kNichtLesbar, kKeinPort, kAbgebrochen
  // (Abgebrochen), or the endpoint's.
  std::pair<beendeschutz::Antwort, core::Status> FreigabeUeberDienst(const core::Context& ctx, const std::string& zweck,
                                                                     const std::string& aufforderung);
  bool TrayBeendenErlaubt(const core::Context& ctx);

 private:
  void freigabe_anfordern(const core::Context& ctx);
  void dienst_beenden(const core::Context& ctx);

  std::string agent_dir_;
  Oberflaeche& ui_;
  std::mutex mu_;  // guards klicks_
  std::deque<Aktion> klicks_;
  core::Notifier klick_da_;
};

}  // namespace tlx::tray
