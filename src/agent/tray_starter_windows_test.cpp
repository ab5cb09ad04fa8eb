// --install and --uninstall's tray part on Windows, under Wine with the real reg.exe: the Run key
// written for the agent's folder (blanks kept whole) and removed again.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/tray_starter.h"
#include "core/windows/win32.h"
#include "platform/windows/tray_begleiter_windows.h"

namespace tlx::agent {
namespace {

using core::win32::widen;

std::wstring run_wert() {
  wchar_t buf[1024];
  DWORD n = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"telvarinox-agent-tray",
                     RRF_RT_REG_SZ, nullptr, buf, &n) != ERROR_SUCCESS) {
    return L"<none>";
  }
  return buf;
}

TEST(WindowsTrayStarter, InstallWritesTheRunKeyAndUninstallRemovesIt) {
  char tmp[MAX_PATH];
  std::string dir = std::string(tmp, ::GetTempPathA(MAX_PATH, tmp)) + "tlx agent tray";
  ::CreateDirectoryA(dir.c_str(), nullptr);
  std::string agent = dir + "\\telvarinox-agent.exe", tray = dir + "\\telvarinox-agent-tray.exe";
  std::ofstream(tray) << "MZ";
  TrayEinstellung e{agent, false};

  std::ostringstream err;
  TrayInstallieren(e, err);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(run_wert(), widen("\"" + tray + "\""));

  // The launcher the service runs is the self-updater's tray companion for that file.
  auto s = NeuerTrayStarter({agent, true});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->DateiName(), "telvarinox-agent-tray.exe");
  EXPECT_EQ(s->TrayProgramm(), std::vector<std::string>{tray});

  TrayEntfernen(e);
  EXPECT_EQ(run_wert(), L"<none>");
  ::DeleteFileA(tray.c_str());
  ::RemoveDirectoryA(dir.c_str());
}

}  // namespace
}  // namespace tlx::agent
