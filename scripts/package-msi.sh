#!/usr/bin/env bash
# Builds the Windows Installer package from the windows preset:
#   scripts/package-msi.sh [out-dir=build/msi]
# writes <out-dir>/telvarinox-agent-<version>-x64.msi: the stripped telvarinox-agent.exe and
# telvarinox-agent-tray.exe in C:\Program Files\telvarinox-agent, and custom actions that run the
# agent's own --register, --install and --uninstall (packaging/msi/). Installing registers and
# starts the service in one step when a code is given:
#   msiexec /i telvarinox-agent-<version>-x64.msi REGISTRATION_CODE=<code> [SERVER_URL=<url>] /qn
#
# Signing (Authenticode, osslsigncode): with TLX_SIGN_CERT (PEM, the code-signing certificate and
# its chain) and TLX_SIGN_KEY (PEM private key; TLX_SIGN_KEY_PASS_FILE holds its passphrase, if
# any), both executables, the custom action DLL and the package are signed; TLX_SIGN_TIMESTAMP
# names a time-stamp server. The signed executables are also left in <out-dir> for the release
# folder. Without a certificate nothing is signed, and the script says so.
#
# Other inputs: TLX_MSI_SKIP_BUILD=1 takes the built files as they are; TLX_MSI_AGENT,
# TLX_MSI_TRAY and TLX_MSI_ACTIONS name other files; TLX_MSI_VERSION another version (default:
# the build's TLX_VERSION, which the agent's --version prints).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/msi}
build=build/windows
LOCK=${TLX_BUILD_LOCK:-/work/.build.lock}
[ -d "$(dirname "$LOCK")" ] || LOCK=${TMPDIR:-/tmp}/telvarinox-build.lock

for tool in wixl msibuild msiinfo x86_64-w64-mingw32-strip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
if [ -z "${TLX_MSI_SKIP_BUILD:-}" ]; then
  prefix=$(scripts/build-windows-deps.sh)
  cmake --preset windows -DTLX_WINDEPS_PREFIX="$prefix" >/dev/null
  flock -o "$LOCK" cmake --build --preset windows --target telvarinox-agent telvarinox-agent-tray telvarinox-msi-actions
fi
agent=${TLX_MSI_AGENT:-$build/src/agent/telvarinox-agent.exe}
tray=${TLX_MSI_TRAY:-$build/src/tray/telvarinox-agent-tray.exe}
actions=${TLX_MSI_ACTIONS:-$build/packaging/msi/telvarinox-msi-actions.dll}
for f in "$agent" "$tray" "$actions"; do
  [ -f "$f" ] || { echo "$f is missing: build the windows preset first" >&2; exit 1; }
done

version=${TLX_MSI_VERSION:-$(sed -n 's/^TLX_VERSION:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)}
# Windows Installer compares the first three fields (255.255.65535); the fourth is kept for the
# agent's own four-part version.
re='^([0-9]+)\.([0-9]+)\.([0-9]+)(\.[0-9]+)?$'
if ! [[ $version =~ $re ]] || [ "${BASH_REMATCH[1]}" -gt 255 ] || [ "${BASH_REMATCH[2]}" -gt 255 ] ||
   [ "${BASH_REMATCH[3]}" -gt 65535 ]; then
  echo "version \"$version\" is no Windows Installer product version (a.b.c[.d], a,b <= 255, c <= 65535)" >&2
  exit 1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
x86_64-w64-mingw32-strip -o "$work/telvarinox-agent.exe" "$agent"
x86_64-w64-mingw32-strip -o "$work/telvarinox-agent-tray.exe" "$tray"
x86_64-w64-mingw32-strip -o "$work/telvarinox-msi-actions.dll" "$actions"

signing=
if [ -n "${TLX_SIGN_CERT:-}" ] || [ -n "${TLX_SIGN_KEY:-}" ]; then
  [ -f "${TLX_SIGN_CERT:-}" ] && [ -f "${TLX_SIGN_KEY:-}" ] ||
    { echo "signing wants both TLX_SIGN_CERT and TLX_SIGN_KEY as files" >&2; exit 1; }
  command -v osslsigncode >/dev/null || { echo "osslsigncode is missing (scripts/install-deps.sh)" >&2; exit 1; }
  signing=1
fi
sign() {  # sign FILE: replaces FILE by its signed form
  local args=(sign -h sha256 -certs "$TLX_SIGN_CERT" -key "$TLX_SIGN_KEY" -n "telvarinox Agent"
              -i "https://telvarinox.invalid/")
  [ -n "${TLX_SIGN_KEY_PASS_FILE:-}" ] && args+=(-readpass "$TLX_SIGN_KEY_PASS_FILE")
  [ -n "${TLX_SIGN_TIMESTAMP:-}" ] && args+=(-ts "$TLX_SIGN_TIMESTAMP")
  osslsigncode "${args[@]}" -in "$1" -out "$1.signed" >"$work/sign.log" 2>&1 ||
    { echo "osslsigncode could not sign $(basename "$1"):" >&2; cat "$work/sign.log" >&2; exit 1; }
  mv "$1.signed" "$1"
}
if [ -n "$signing" ]; then
  for f in telvarinox-agent.exe telvarinox-agent-tray.exe telvarinox-msi-actions.dll; do sign "$work/$f"; done
else
  echo "package-msi: no TLX_SIGN_CERT/TLX_SIGN_KEY given: the package and its executables are not signed" >&2
fi

msi=$out/telvarinox-agent-$version-x64.msi
rm -f "$msi"
# wixl finds sources by relative names only.
wxs=$PWD/packaging/msi/telvarinox-agent.wxs
(cd "$work" && wixl -a x64 -D Version="$version" -D AgentExe=telvarinox-agent.exe -D TrayExe=telvarinox-agent-tray.exe \
  -D ActionsDll=telvarinox-msi-actions.dll -o package.msi "$wxs") 2>"$work/wixl.log" ||
  { cat "$work/wixl.log" >&2; exit 1; }

# What wixl 0.101 leaves out or gets wrong, set in the tables:
# - custom action types: DLL (1) in the script (0x400) as the system (0x800); the targets of the
#   deferred ones and the set-property actions that carry secrets are kept out of the log
#   (HideTarget 0x2000); the clean-up after a removal is a commit action (0x200), the folder's
#   after a failed install a rollback action (0x100), both with their failure ignored (0x40).
#   Making room for the new executables is deferred with its failure ignored. Set-property
#   actions are type 51.
# - RemoveExistingProducts right after making room, inside the transaction (a failed upgrade
#   gives the old product back);
# - a build whose first three version fields equal the installed one's upgrades it too (Windows
#   Installer ignores the fourth), as WiX's AllowSameVersionUpgrades does;
# - the secure properties that the installer hands from msiexec's command line to the service.
code=$(msiinfo export "$work/package.msi" Property | tr -d '\r' | sed -n 's/^UpgradeCode\t//p' | tr a-f A-F)
secure=$(msiinfo export "$work/package.msi" Property | tr -d '\r' | sed -n 's/^SecureCustomProperties\t//p')
msibuild "$work/package.msi" \
  -q "UPDATE CustomAction SET Type = 11265 WHERE Action = 'AgentEinrichten'" \
  -q "UPDATE CustomAction SET Type = 11265 WHERE Action = 'AgentEntfernen'" \
  -q "UPDATE CustomAction SET Type = 3649 WHERE Action = 'AgentDatenEntfernen'" \
  -q "UPDATE CustomAction SET Type = 8243 WHERE Action = 'AgentEinrichtenDaten'" \
  -q "UPDATE CustomAction SET Type = 8243 WHERE Action = 'AgentEntfernenDaten'" \
  -q "UPDATE CustomAction SET Type = 8243 WHERE Action = 'PasswortAusUmgebung'" \
  -q "UPDATE CustomAction SET Type = 3393 WHERE Action = 'AgentOrdnerZuruecknehmen'" \
  -q "UPDATE CustomAction SET Type = 3393 WHERE Action = 'AgentPlatzZuruecknehmen'" \
  -q "UPDATE CustomAction SET Type = 3137 WHERE Action = 'AgentPlatzMachen'" \
  -q "UPDATE CustomAction SET Type = 51 WHERE Action = 'AgentPlatzDaten'" \
  -q "UPDATE CustomAction SET Type = 51 WHERE Action = 'AgentPlatzZuruecknehmenDaten'" \
  -q "UPDATE InstallExecuteSequence SET Sequence = 1510 WHERE Action = 'RemoveExistingProducts'" \
  -q "UPDATE CustomAction SET Type = 51 WHERE Action = 'AgentDatenEntfernenDaten'" \
  -q "UPDATE CustomAction SET Type = 51 WHERE Action = 'AgentOrdnerZuruecknehmenDaten'" \
  -q "INSERT INTO Upgrade (UpgradeCode, VersionMin, VersionMax, Attributes, ActionProperty) VALUES ('$code', '$version', '$version', 769, 'WIX_SAME_VERSION_UPGRADE_DETECTED')" \
  -q "UPDATE Property SET Value = '$secure;WIX_SAME_VERSION_UPGRADE_DETECTED;REGISTRATION_CODE;SERVER_URL;EXIT_PASSWORD' WHERE Property = 'SecureCustomProperties'"
[ -n "$signing" ] && sign "$work/package.msi"
mv "$work/package.msi" "$msi"
if [ -n "$signing" ]; then
  cp "$work/telvarinox-agent.exe" "$work/telvarinox-agent-tray.exe" "$out/"
fi
echo "$msi"
