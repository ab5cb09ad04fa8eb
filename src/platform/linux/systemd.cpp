#include "platform/linux/systemd.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/file.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "platform/systempfad.h"

namespace tlx::platform {

namespace fs = std::filesystem;

namespace {

constexpr auto kSystemctlZeit = std::chrono::seconds(30);
// Shorter: it runs while systemd waits for us to stop.
constexpr auto kErkennungZeit = std::chrono::seconds(10);

// ExecStart's quoting: specifiers and variables are expanded even in a path.
std::string exec_pfad(std::string_view pfad) {
  std::string out;
  bool quoten = false;
  for (char c : pfad) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\\':
        out += "\\\\";
        quoten = true;
        break;
      case '"':
        out += "\\\"";
        quoten = true;
        break;
      case '\n':
        out += "\\n";
        quoten = true;
        break;
      case ' ':
      case '\t':
      case '\'':
        out += c;
        quoten = true;
        break;
      default:
        out += c;
    }
  }
  return quoten ? "\"" + out + "\"" : out;
}

bool hat_zeile(std::string_view text, std::string_view zeile) {
  for (const auto& z : core::split(text, "\n")) {
    if (core::trim(z) == zeile) return true;
  }
  return false;
}

std::vector<std::string> felder(std::string_view zeile) {
  std::vector<std::string> out;
  for (const auto& f : core::split(zeile, " ")) {
    if (auto t = core::trim(f); !t.empty()) out.emplace_back(t);
  }
  return out;
}

core::Status entfernen(const std::string& pfad) {
  std::error_code ec;
  fs::remove(pfad, ec);
  if (ec) return core::fail(core::errno_error("remove " + pfad, ec.value()));
  return {};
}

core::Status verzeichnis_anlegen(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(core::errno_error("mkdir " + dir, ec.value()));
  return {};
}

// "systemctl <args>: <reason> (<output>)"
std::string systemctl_fehler(const std::vector<std::string>& args, std::string_view grund, std::string_view ausgabe) {
  std::string t = "systemctl";
  for (const auto& a : args) t += " " + a;
  return t + ": " + std::string(grund) + " (" + std::string(ausgabe) + ")";
}

core::Error nicht_installiert(const std::string& name) {
  return core::Error("service " + name + " is not installed", core::ErrorKind::not_found);
}

}  // namespace

std::string UnitText(std::string_view exe) {
  return std::string("# ") + kDienstBeschreibung +
         "\n"
         "[Unit]\n"
         "Description=" +
         kDienstAnzeigename +
         "\n"
         "Documentation=file:/usr/share/doc/telvarinox-agent/README.md.gz https://telvarinox.invalid/\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "StartLimitIntervalSec=0\n"
         "# Lifted by the agent itself (drop-in 50-freigabe.conf) while its release window is open.\n"
         "RefuseManualStop=yes\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exec_pfad(exe) +
         " --service\n"
         "Restart=on-failure\n"
         "RestartSec=60\n"
         "KillMode=mixed\n"
         "TimeoutStopSec=90\n"
         "# Records also go to standard error, with their priority in front, for the journal.\n"
         "StandardError=journal\n"
         "SyslogIdentifier=telvarinox-agent\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool IstHerunterfahren(std::string_view is_system_running, std::string_view list_jobs) {
  if (core::trim(is_system_running) == "stopping") return true;
  static constexpr std::string_view kZiele[] = {"shutdown.target", "reboot.target", "halt.target",
                                                 "poweroff.target", "kexec.target"};
  for (const auto& zeile : core::split(list_jobs, "\n")) {
    // JOB UNIT TYPE STATE
    auto f = felder(zeile);
    if (f.size() < 3 || f[2] != "start") continue;
    for (auto ziel : kZiele) {
      if (f[1] == ziel) return true;
    }
  }
  return false;
}

std::string Systemd::UnitPfad() const { return core::join_path(o_.unit_dir, o_.name + ".service"); }

std::string Systemd::FreigabePfad(bool dauerhaft) const {
  const std::string& basis = dauerhaft ? o_.unit_dir : o_.runtime_dir;
  return core::join_path(core::join_path(basis, o_.name + ".service.d"), kFreigabeDropIn);
}

core::Result<core::ProcessResult> Systemd::lauf(const core::Context& ctx, const std::vector<std::string>& args,
                                               std::chrono::steady_clock::duration zeit) const {
  core::ProcessSpec proc{.timeout = zeit};
  proc.argv = {"systemctl"};
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  auto r = o_.ausfuehren(ctx, proc);
  if (!r) return core::fail(core::wrap_as(r.error(), systemctl_fehler(args, r.error().text(), "")));
  return r;
}

core::Status Systemd::systemctl(const core::Context& ctx, const std::vector<std::string>& args,
                                std::chrono::steady_clock::duration zeit) const {
  auto r = lauf(ctx, args, zeit);
  if (!r) return core::fail(r.error());
  if (r->exit_code == 0) return {};
  std::string grund = "exit status " + std::to_string(r->exit_code);
  if (r->exit_code < 0) {
    const char* name = ::sigdescr_np(r->term_signal);  // unlike strsignal, safe on any thread
    grund = "signal: " + (name != nullptr ? core::to_lower(name) : std::to_string(r->term_signal));
  }
  return core::fail(systemctl_fehler(args, grund, core::trim(r->out + r->err)));
}

core::Status Systemd::daemon_reload(const core::Context& ctx) const {
  return systemctl(ctx, {"daemon-reload"}, kSystemctlZeit);
}

core::Status Systemd::Install(const core::Context& ctx) {
  const std::string pfad = UnitPfad();
  if (core::file_exists(pfad)) {
    return core::fail("service " + o_.name + " already exists", core::ErrorKind::already_exists);
  }
  if (auto st = core::write_file_atomic(pfad, UnitText(o_.exe), 0644); !st) return st;
  auto st = daemon_reload(ctx);
  if (st) st = systemctl(ctx, {"enable", o_.name}, kSystemctlZeit);
  if (!st) {
    // Half an installation would make the next attempt fail with "already exists".
    (void)entfernen(pfad);
    (void)daemon_reload(ctx);
  }
  return st;
}

core::Status Systemd::Uninstall(const core::Context& ctx) {
  const std::string pfad = UnitPfad();
  if (!core::file_exists(pfad)) return core::fail(nicht_installiert(o_.name));
  if (auto st = systemctl(ctx, {"disable", o_.name}, kSystemctlZeit); !st) return st;
  if (auto st = entfernen(pfad); !st) return st;
  const std::string drop_in = FreigabePfad(true);
  (void)entfernen(drop_in);
  std::error_code ec;
  fs::remove(core::dir_name(drop_in), ec);  // only if empty: other drop-ins are not ours
  return daemon_reload(ctx);
}

core::Status Systemd::DaclHaerten(const core::Context& ctx) {
  const std::string pfad = UnitPfad();
  auto text = core::read_file(pfad);
  if (!text) {
    if (core::is(text.error(), core::ErrorKind::not_found)) return core::fail(nicht_installiert(o_.name));
    return core::fail(text.error());
  }
  if (!hat_zeile(*text, "RefuseManualStop=yes")) return core::fail(pfad + ": RefuseManualStop=yes fehlt");
  const std::string drop_in = FreigabePfad(true);
  if (!core::file_exists(drop_in)) return {};
  if (auto st = entfernen(drop_in); !st) return st;
  return daemon_reload(ctx);
}

core::Status Systemd::DaclZuruecksetzen(const core::Context& ctx) {
  if (!core::file_exists(UnitPfad())) return core::fail(nicht_installiert(o_.name));
  const std::string drop_in = FreigabePfad(true);
  if (auto st = verzeichnis_anlegen(core::dir_name(drop_in)); !st) return st;
  if (auto st = core::write_file_atomic(drop_in, kFreigabeDropInText, 0644); !st) return st;
  return daemon_reload(ctx);
}

core::Status Systemd::FreigabeAnwenden(const core::Context& ctx, bool stop_angenommen) {
  const std::string drop_in = FreigabePfad(false);
  if (core::file_exists(drop_in) != stop_angenommen) {
    // Its runtime folder is systemd's sign to others that it runs: never made up here.
    if (stop_angenommen && !core::file_exists(o_.runtime_dir)) {
      return core::fail("systemd laeuft nicht (" + o_.runtime_dir + " fehlt)", core::ErrorKind::not_found);
    }
    core::Status st = stop_angenommen ? verzeichnis_anlegen(core::dir_name(drop_in)) : entfernen(drop_in);
    if (st && stop_angenommen) st = core::write_file_atomic(drop_in, kFreigabeDropInText, 0644);
    if (!st) return st;
    reload_offen_ = true;
  }
  if (!reload_offen_) return {};
  if (auto st = daemon_reload(ctx); !st) return st;
  reload_offen_ = false;
  return {};
}

core::Result<bool> Systemd::Herunterfahren(const core::Context& ctx) const {
  // Its exit status is non-zero in every state but "running": only the text counts.
  auto zustand = lauf(ctx, {"is-system-running"}, kErkennungZeit);
  if (!zustand) return core::fail(zustand.error());
  if (IstHerunterfahren(zustand->out, "")) return true;
  auto jobs = lauf(ctx, {"list-jobs", "--no-legend"}, kErkennungZeit);
  if (!jobs) return core::fail(jobs.error());
  return IstHerunterfahren(zustand->out, jobs->out);
}

std::optional<Steuerung> SignalSteuerquelle::Warten(const core::Context& ctx) {
  if (WaitForStopSignal(ctx).empty()) return std::nullopt;
  auto h = herunterfahren_(ctx);
  if (ctx.done()) return std::nullopt;
  if (!h) {
    // As a plain stop, it is still refused outside the window; a real shutdown ends us after
    // TimeoutStopSec anyway.
    logger::warn("dienst: Herunterfahren nicht feststellbar", {{"error", h.error()}});
    return Steuerung::Stop;
  }
  return *h ? Steuerung::Shutdown : Steuerung::Stop;
}

bool SystemdMelder::Melden(Dienststatus status, Angenommen angenommen) {
  if (status != Dienststatus::Laeuft) return true;
  if (auto st = systemd_.FreigabeAnwenden(ctx_, angenommen.stop); !st) {
    logger::warn("dienst: systemd-Freigabe nicht angepasst", {{"error", st.error()}});
    return false;
  }
  return true;
}

core::Result<int> SystemdDienstAusfuehren(const core::Context& ctx, DienstProgramm& prog, Freigabequelle& quelle,
                                          Systemd& systemd, std::chrono::steady_clock::duration takt) {
  if (auto st = CatchStopSignals(); !st) return core::fail(st.error());
  SignalSteuerquelle steuer([&systemd](const core::Context& c) { return systemd.Herunterfahren(c); });
  SystemdMelder melder(ctx, systemd);
  return DienstHandler(ctx, prog, quelle, steuer, melder, takt);
}

namespace {
Systemd::Optionen system_optionen(std::string name, std::string exe) {
  return {.name = std::move(name),
          .exe = std::move(exe),
          .unit_dir = SystemPfad(kUnitVerzeichnis),
          .runtime_dir = SystemPfad(kLaufzeitVerzeichnis)};
}
}  // namespace

core::Result<std::unique_ptr<Dienst>> NewService() {
  std::string exe = core::executable_path();
  if (exe.empty()) return core::fail("path of the executable unknown");
  return std::make_unique<Systemd>(system_optionen(kDienstName, exe));
}

core::Status DienstDaclHaerten(const core::Context& ctx, const std::string& name) {
  return Systemd(system_optionen(name, "")).DaclHaerten(ctx);
}

core::Status DienstDaclZuruecksetzen(const core::Context& ctx, const std::string& name) {
  return Systemd(system_optionen(name, "")).DaclZuruecksetzen(ctx);
}

core::Result<int> RunAlsDienst(DienstProgramm& prog, Freigabequelle& quelle) {
  Systemd systemd(system_optionen(kDienstName, ""));
  return SystemdDienstAusfuehren(core::Context(), prog, quelle, systemd);
}

}  // namespace tlx::platform
