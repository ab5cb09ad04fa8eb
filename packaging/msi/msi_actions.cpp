// The MSI package's custom actions. They run the agent's own --register, --install and
// --uninstall from the installed folder, so that the service keeps the definition, recovery and
// descriptor the agent gives it; what the agent prints goes to the installer's log, and a
// refusal fails the installation, which the installer then rolls back.
//
// Each action gets its input through CustomActionData: fields separated by a tab, the last one
// taking the rest (a password may hold any character). Secrets reach the agent only through its
// environment, never through a command line.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <set>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kDienst = L"telvarinox-agent";
constexpr const wchar_t* kExe = L"telvarinox-agent.exe";
constexpr const wchar_t* kTrayExe = L"telvarinox-agent-tray.exe";
// The folder name the package installs into; only a folder of that name is removed whole.
constexpr const wchar_t* kOrdner = L"telvarinox-agent";
// Registration has no time limit of its own; an installer must not hang for ever.
constexpr DWORD kAgentFristMs = 5 * 60 * 1000;
constexpr DWORD kDienstEndeMs = 20 * 1000;

std::wstring eigenschaft(MSIHANDLE h, const wchar_t* name) {
  wchar_t leer[1] = L"";
  DWORD n = 0;
  if (MsiGetPropertyW(h, name, leer, &n) != ERROR_MORE_DATA) return {};
  std::wstring wert(n + 1, L'\0');
  n += 1;
  if (MsiGetPropertyW(h, name, wert.data(), &n) != ERROR_SUCCESS) return {};
  wert.resize(n);
  return wert;
}

void wischen(std::wstring& s) {
  if (!s.empty()) SecureZeroMemory(s.data(), s.size() * sizeof(wchar_t));
  s.clear();
}

// Through the record's field, so that brackets in the text are not taken as properties.
void melden(MSIHANDLE h, bool fehler, const std::wstring& text) {
  MSIHANDLE rec = MsiCreateRecord(1);
  MsiRecordSetStringW(rec, 0, L"[1]");
  MsiRecordSetStringW(rec, 1, text.c_str());
  MsiProcessMessage(h, fehler ? INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR) : INSTALLMESSAGE_INFO, rec);
  MsiCloseHandle(rec);
}

std::vector<std::wstring> felder(const std::wstring& daten, size_t anzahl) {
  std::vector<std::wstring> f;
  size_t von = 0;
  while (f.size() + 1 < anzahl) {
    size_t tab = daten.find(L'\t', von);
    if (tab == std::wstring::npos) break;
    f.push_back(daten.substr(von, tab - von));
    von = tab + 1;
  }
  f.push_back(daten.substr(von));
  f.resize(anzahl);
  return f;
}

std::wstring mit_trenner(std::wstring dir) {
  if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
  return dir;
}

bool datei_da(const std::wstring& pfad) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  return GetFileAttributesExW(pfad.c_str(), GetFileExInfoStandard, &a) &&
         !(a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && (a.nFileSizeHigh != 0 || a.nFileSizeLow != 0);
}

std::wstring aus_utf8(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring systemfehler(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring s = text ? text : L"";
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' ')) s.pop_back();
  return s + L" (" + std::to_wstring(code) + L")";
}

// Sets a variable for the child and puts back what this process had before.
class Umgebung {
 public:
  Umgebung(const wchar_t* name, const std::wstring& wert) : name_(name) {
    if (wert.empty()) return;
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      alt_.assign(n, L'\0');
      GetEnvironmentVariableW(name, alt_.data(), n);
      alt_.resize(n - 1);
      hatte_ = true;
    }
    SetEnvironmentVariableW(name, wert.c_str());
    gesetzt_ = true;
  }
  ~Umgebung() {
    if (!gesetzt_) return;
    SetEnvironmentVariableW(name_, hatte_ ? alt_.c_str() : nullptr);
    wischen(alt_);
  }
  Umgebung(const Umgebung&) = delete;
  Umgebung& operator=(const Umgebung&) = delete;

 private:
  const wchar_t* name_;
  std::wstring alt_;
  bool hatte_ = false;
  bool gesetzt_ = false;
};

struct Lauf {
  bool gestartet = false;
  DWORD code = 1;
  std::wstring ausgabe;  // standard output and error together, as the agent wrote them
};

// The agent from the installed folder, in that folder, without a console or input (it then
// prompts for nothing), until it ends or its time is up.
Lauf agent(const std::wstring& dir, const std::wstring& argumente) {
  Lauf lauf;
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE lesen = nullptr, schreiben = nullptr;
  if (!CreatePipe(&lesen, &schreiben, &sa, 0)) {
    lauf.ausgabe = L"CreatePipe: " + systemfehler(GetLastError());
    return lauf;
  }
  SetHandleInformation(lesen, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = schreiben;
  si.hStdError = schreiben;
  PROCESS_INFORMATION pi{};
  std::wstring zeile = L"\"" + dir + kExe + L"\" " + argumente;
  BOOL ok = CreateProcessW(nullptr, zeile.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, dir.c_str(), &si, &pi);
  DWORD fehler = GetLastError();
  wischen(zeile);
  CloseHandle(schreiben);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(lesen);
    lauf.ausgabe = dir + kExe + L": " + systemfehler(fehler);
    return lauf;
  }
  lauf.gestartet = true;
  CloseHandle(pi.hThread);

  // Polled, so that a child the agent started and that keeps the pipe cannot hold us.
  std::string roh;
  char puffer[4096];
  auto abholen = [&] {
    DWORD da = 0, n = 0;
    while (PeekNamedPipe(lesen, nullptr, 0, nullptr, &da, nullptr) && da > 0 &&
           ReadFile(lesen, puffer, sizeof(puffer), &n, nullptr) && n > 0) {
      roh.append(puffer, n);
    }
  };
  DWORD beginn = GetTickCount();
  for (;;) {
    abholen();
    if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) break;
    if (GetTickCount() - beginn > kAgentFristMs) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 5000);
      roh += "\n(telvarinox-agent.exe did not end within 5 minutes and was stopped)\n";
      break;
    }
  }
  abholen();
  GetExitCodeProcess(pi.hProcess, &lauf.code);
  CloseHandle(pi.hProcess);
  CloseHandle(lesen);
  lauf.ausgabe = aus_utf8(roh);
  std::wstring ohne_cr;
  for (wchar_t c : lauf.ausgabe)
    if (c != L'\r') ohne_cr += c;
  lauf.ausgabe = ohne_cr;
  while (!lauf.ausgabe.empty() && lauf.ausgabe.back() == L'\n') lauf.ausgabe.pop_back();
  return lauf;
}

// Each line of the agent's output as its own log line.
void ausgabe_melden(MSIHANDLE h, const std::wstring& vorsatz, const std::wstring& ausgabe) {
  size_t von = 0;
  while (von <= ausgabe.size() && !ausgabe.empty()) {
    size_t nl = ausgabe.find(L'\n', von);
    std::wstring zeile = ausgabe.substr(von, nl == std::wstring::npos ? std::wstring::npos : nl - von);
    if (!zeile.empty()) melden(h, false, vorsatz + zeile);
    if (nl == std::wstring::npos) break;
    von = nl + 1;
  }
}

struct Dienst {
  bool da = false;
  DWORD zustand = 0;
  DWORD pid = 0;
};

Dienst dienst_abfragen() {
  Dienst d;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return d;
  SC_HANDLE svc = OpenServiceW(scm, kDienst, SERVICE_QUERY_STATUS);
  if (svc) {
    d.da = true;
    SERVICE_STATUS_PROCESS st{};
    DWORD n = 0;
    if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof(st), &n)) {
      d.zustand = st.dwCurrentState;
      d.pid = st.dwProcessId;
    }
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return d;
}

DWORD dienst_starten() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return GetLastError();
  DWORD fehler = ERROR_SUCCESS;
  SC_HANDLE svc = OpenServiceW(scm, kDienst, SERVICE_START);
  if (!svc) {
    fehler = GetLastError();
  } else {
    if (!StartServiceW(svc, 0, nullptr)) fehler = GetLastError();
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return fehler == ERROR_SERVICE_ALREADY_RUNNING ? ERROR_SUCCESS : fehler;
}

std::set<std::wstring> eintraege(const std::wstring& dir) {
  std::set<std::wstring> namen;
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW((dir + L"*").c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return namen;
  do {
    std::wstring n = fd.cFileName;
    if (n != L"." && n != L"..") namen.insert(n);
  } while (FindNextFileW(f, &fd));
  FindClose(f);
  return namen;
}

// Removes a file or a folder with everything in it; what stays (in use) is named in `uebrig`.
void loeschen(const std::wstring& pfad, std::vector<std::wstring>& uebrig) {
  DWORD a = GetFileAttributesW(pfad.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return;
  if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(pfad.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::wstring dir = mit_trenner(pfad);
    for (const auto& n : eintraege(dir)) loeschen(dir + n, uebrig);
    if (!RemoveDirectoryW(pfad.c_str())) uebrig.push_back(pfad);
  } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
    if (!RemoveDirectoryW(pfad.c_str())) uebrig.push_back(pfad);
  } else if (!DeleteFileW(pfad.c_str())) {
    uebrig.push_back(pfad);
  }
}

// Whatever the agent added to the folder in a failed step goes again: a failed install leaves
// nothing of it behind (the installer takes back its own files).
void zuruecknehmen(MSIHANDLE h, const std::wstring& dir, const std::set<std::wstring>& vorher) {
  std::vector<std::wstring> uebrig;
  for (const auto& n : eintraege(dir))
    if (!vorher.count(n)) loeschen(dir + n, uebrig);
  for (const auto& p : uebrig) melden(h, false, L"telvarinox-agent: could not remove " + p);
}

}  // namespace

// Deferred, after the files are in place. CustomActionData: folder, server URL, registration code.
// With a code and no credentials.dat yet: --register. Once registered: --install where the
// service does not exist yet, and a start where it does not run.
extern "C" __declspec(dllexport) UINT __stdcall AgentEinrichten(MSIHANDLE h) {
  std::wstring daten = eigenschaft(h, L"CustomActionData");
  auto f = felder(daten, 3);
  wischen(daten);
  const std::wstring dir = mit_trenner(f[0]);
  const std::wstring server = f[1];
  std::wstring code = f[2];
  wischen(f[2]);
  const std::wstring credentials = dir + L"credentials.dat";

  std::set<std::wstring> vorher = eintraege(dir);
  bool registriert_jetzt = false;
  if (!code.empty() && !datei_da(credentials)) {
    Lauf lauf;
    {
      Umgebung url(L"AGENT_SERVER_URL", server);
      lauf = agent(dir, L"--register \"" + code + L"\"");
    }
    wischen(code);
    ausgabe_melden(h, L"telvarinox-agent --register: ", lauf.ausgabe);
    if (!lauf.gestartet || lauf.code != 0) {
      zuruecknehmen(h, dir, vorher);
      melden(h, true, L"telvarinox-agent: registration failed, nothing was installed.\n" + lauf.ausgabe);
      return ERROR_INSTALL_FAILURE;
    }
    registriert_jetzt = true;
  } else if (!code.empty()) {
    wischen(code);
    melden(h, false, L"telvarinox-agent: already registered (credentials.dat kept); REGISTRATION_CODE not used");
  }

  if (!datei_da(credentials)) {
    melden(h, false,
           L"telvarinox-agent is installed but not registered. Register it and start its service with:\n"
           L"  msiexec /i <this package> REGISTRATION_CODE=<code> [SERVER_URL=<platform url>]\n"
           L"or in \"" + dir + L"\": telvarinox-agent.exe --register <code>, telvarinox-agent.exe --install, "
           L"sc start telvarinox-agent");
    return ERROR_SUCCESS;
  }

  if (!dienst_abfragen().da) {
    Lauf lauf = agent(dir, L"--install");
    ausgabe_melden(h, L"telvarinox-agent --install: ", lauf.ausgabe);
    if (!lauf.gestartet || lauf.code != 0) {
      if (registriert_jetzt) zuruecknehmen(h, dir, vorher);
      melden(h, true, L"telvarinox-agent: the service could not be installed.\n" + lauf.ausgabe);
      return ERROR_INSTALL_FAILURE;
    }
  }
  Dienst d = dienst_abfragen();
  if (d.zustand != SERVICE_RUNNING && d.zustand != SERVICE_START_PENDING) {
    if (DWORD e = dienst_starten(); e != ERROR_SUCCESS) {
      // As the Debian package: installed and registered, but said loudly that it does not run.
      melden(h, false, L"telvarinox-agent: the service did not start: " + systemfehler(e) +
                           L" -- see telvarinox-agent.log in " + dir);
      return ERROR_SUCCESS;
    }
  }
  melden(h, false, L"telvarinox-agent: service telvarinox-agent installed and running");
  return ERROR_SUCCESS;
}

// Deferred, before the files go (not in an upgrade). CustomActionData: folder, exit password.
// The agent's --uninstall checks the exit password of a protected agent; its refusal fails the
// removal, so that nothing is removed. A service that is still running then is ended, as the
// Debian package's removal does: its executable is about to go.
extern "C" __declspec(dllexport) UINT __stdcall AgentEntfernen(MSIHANDLE h) {
  std::wstring daten = eigenschaft(h, L"CustomActionData");
  auto f = felder(daten, 2);
  wischen(daten);
  const std::wstring dir = mit_trenner(f[0]);
  std::wstring passwort = f[1];
  wischen(f[1]);
  if (GetFileAttributesW((dir + kExe).c_str()) == INVALID_FILE_ATTRIBUTES) {
    wischen(passwort);
    melden(h, false, L"telvarinox-agent: " + dir + kExe + L" is missing; nothing to uninstall");
    return ERROR_SUCCESS;
  }
  Dienst vorher = dienst_abfragen();
  Lauf lauf;
  {
    Umgebung pw(L"TLX_EXIT_PASSWORD", passwort);
    wischen(passwort);
    lauf = agent(dir, L"--uninstall");
  }
  ausgabe_melden(h, L"telvarinox-agent --uninstall: ", lauf.ausgabe);
  if (!lauf.gestartet || lauf.code != 0) {
    melden(h, true,
           L"telvarinox-agent: not removed -- the agent is protected by its exit password.\n" + lauf.ausgabe +
               L"\nGive it as EXIT_PASSWORD=<password> on the msiexec command line (or TLX_EXIT_PASSWORD in "
               L"msiexec's environment).");
    return ERROR_INSTALL_FAILURE;
  }
  if (vorher.pid != 0) {
    HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, vorher.pid);
    if (p) {
      if (WaitForSingleObject(p, kDienstEndeMs) != WAIT_OBJECT_0) {
        TerminateProcess(p, 0);
        WaitForSingleObject(p, 5000);
        melden(h, false, L"telvarinox-agent: the service's process was still running and was ended");
      }
      CloseHandle(p);
    } else {
      // Not ours to open: at least wait until the service manager has it stopped (and gone).
      for (DWORD t = 0; t < kDienstEndeMs; t += 200) {
        Dienst d = dienst_abfragen();
        if (!d.da || d.zustand == SERVICE_STOPPED) break;
        Sleep(200);
      }
    }
  }
  return ERROR_SUCCESS;
}

// Commit, after a removal went through (not in an upgrade). CustomActionData: folder. What the
// agent wrote beside itself (credentials, .env, logs, state) goes with the folder; a folder of
// another name than the package's own is left as it is.
extern "C" __declspec(dllexport) UINT __stdcall AgentDatenEntfernen(MSIHANDLE h) {
  std::wstring dir = eigenschaft(h, L"CustomActionData");
  while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  size_t schnitt = dir.find_last_of(L'\\');
  std::wstring name = schnitt == std::wstring::npos ? dir : dir.substr(schnitt + 1);
  if (dir.empty() || CompareStringOrdinal(name.c_str(), -1, kOrdner, -1, TRUE) != CSTR_EQUAL) {
    melden(h, false, L"telvarinox-agent: " + dir + L" is not the package's own folder; the agent's files there are kept");
    return ERROR_SUCCESS;
  }
  std::vector<std::wstring> uebrig;
  loeschen(dir, uebrig);
  for (const auto& p : uebrig) {
    // In use (a tray still open): gone at the next restart.
    MoveFileExW(p.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    melden(h, false, L"telvarinox-agent: " + p + L" is removed at the next restart");
  }
  return ERROR_SUCCESS;
}

// Rollback of an install, after the installer has taken back its files (it is scheduled before
// them). CustomActionData: folder. The folder goes if it is empty now: nothing of the agent in it.
extern "C" __declspec(dllexport) UINT __stdcall AgentOrdnerZuruecknehmen(MSIHANDLE h) {
  std::wstring dir = eigenschaft(h, L"CustomActionData");
  if (!dir.empty() && eintraege(mit_trenner(dir)).empty()) RemoveDirectoryW(dir.c_str());
  return ERROR_SUCCESS;
}

// Deferred, before the old product and its files go in an upgrade (and before a repair).
// CustomActionData: folder. A running executable cannot be replaced, only renamed: the service
// and the trays go on from "<name>.old", the new files take the names, and the agent, seeing a
// new executable on disk, restarts onto it and removes the ".old" files as after its own updates.
extern "C" __declspec(dllexport) UINT __stdcall AgentPlatzMachen(MSIHANDLE h) {
  const std::wstring dir = mit_trenner(eigenschaft(h, L"CustomActionData"));
  for (const wchar_t* name : {kExe, kTrayExe}) {
    std::wstring pfad = dir + name;
    if (GetFileAttributesW(pfad.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    std::wstring alt = pfad + L".old";
    if (GetFileAttributesW(alt.c_str()) != INVALID_FILE_ATTRIBUTES && !DeleteFileW(alt.c_str()))
      alt += L"." + std::to_wstring(GetTickCount64());
    if (!MoveFileW(pfad.c_str(), alt.c_str())) {
      melden(h, false, L"telvarinox-agent: " + pfad + L" not renamed (" + systemfehler(GetLastError()) +
                           L"); if it is in use it is replaced at the next restart");
    }
  }
  return ERROR_SUCCESS;
}

// Rollback of AgentPlatzMachen: an executable that is missing gets its ".old" back.
extern "C" __declspec(dllexport) UINT __stdcall AgentPlatzZuruecknehmen(MSIHANDLE h) {
  const std::wstring dir = mit_trenner(eigenschaft(h, L"CustomActionData"));
  for (const wchar_t* name : {kExe, kTrayExe}) {
    std::wstring pfad = dir + name;
    if (GetFileAttributesW(pfad.c_str()) == INVALID_FILE_ATTRIBUTES) MoveFileW((pfad + L".old").c_str(), pfad.c_str());
  }
  return ERROR_SUCCESS;
}
