#!/usr/bin/env bash
# Builds the Debian packages from the release preset:
#   scripts/package-deb.sh [out-dir=build/deb]
# telvarinox-agent_<version>_<arch>.deb (the agent in /opt/telvarinox-agent/) and, when the tray
# executable was built, telvarinox-agent-tray_<version>_<arch>.deb beside it. TLX_DEB_REVISION
# (default 1) is the Debian revision, for a second build of the same version.
#
# Installing registers and enables the service in one step when a code is given:
#   TLX_REGISTRATION_CODE=... [TLX_SERVER_URL=...] apt install ./telvarinox-agent_..._amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/deb}
revision=${TLX_DEB_REVISION:-1}

if [ -z "${TLX_DEB_SKIP_BUILD:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target telvarinox-agent
  cmake --build --preset release --target telvarinox-agent-tray 2>/dev/null || true
fi
bin=build/release/src/agent/telvarinox-agent
tray=build/release/src/tray/telvarinox-agent-tray
[ -x "$bin" ] || { echo "$bin is missing: build the release preset first" >&2; exit 1; }

line=$("$bin" --version)
re='^telvarinox-agent ([^ ]+) \('
[[ $line =~ $re ]] || { echo "$bin --version answers \"$line\"" >&2; exit 1; }
version=${BASH_REMATCH[1]}-$revision
arch=$(dpkg --print-architecture)
maintainer="telvarinox <agent@telvarinox.invalid>"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Shared by both packages: documentation files lintian expects.
doc() {  # doc <root> <package>
  local d=$1/usr/share/doc/$2
  install -d -m 0755 "$d"
  printf '%s\n' "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "Upstream-Name: telvarinox-agent" "" "Files: *" "Copyright: 2026 telvarinox" "License: proprietary" \
    " All rights reserved." >"$d/copyright"
  printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' "$2" "$version" "$version" \
    "$maintainer" "$(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}")" | gzip -9n >"$d/changelog.Debian.gz"
  chmod 0644 "$d/copyright" "$d/changelog.Debian.gz"
}

control() {  # control <root> <package> <description> [extra lines]
  local installed
  installed=$(du -sk --exclude=DEBIAN "$1" | cut -f1)
  {
    echo "Package: $2"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $installed"
    [ -n "${4:-}" ] && echo "$4"
    echo "Section: admin"
    echo "Priority: optional"
    echo "Homepage: https://telvarinox.invalid/"
    echo "Description: $3"
  } >"$1/DEBIAN/control"
}

# Library dependencies as dpkg-shlibdeps finds them (it wants a source package around it). A
# failure here is a broken package, never a silent "libc6".
shlibdeps() {
  mkdir -p "$work/src/debian"
  printf 'Source: telvarinox-agent\n\nPackage: telvarinox-agent\nArchitecture: any\n' >"$work/src/debian/control"
  local out
  if ! out=$(cd "$work/src" && dpkg-shlibdeps -O "$1" 2>"$work/shlibdeps.err"); then
    echo "dpkg-shlibdeps failed for $1:" >&2
    cat "$work/shlibdeps.err" >&2
    exit 1
  fi
  out=$(sed -n 's/^shlibs:Depends=//p' <<<"$out")
  [ -n "$out" ] || { echo "dpkg-shlibdeps found no dependencies of $1" >&2; exit 1; }
  echo "$out"
}

# Libraries the agent opens at run time (dlopen), which dpkg-shlibdeps cannot see: libcurl for
# every HTTP client, libarchive for restic's download, libnetsnmp for SNMP checks.
# scripts/test-package-deb.sh checks that every soname the executable names has its package here.
runtime_deps="libcurl4, libarchive13, libsnmp40"

# ---- the agent ------------------------------------------------------------------------------
root=$work/agent
install -d -m 0755 "$root/DEBIAN" "$root/opt/telvarinox-agent"
install -m 0755 "$bin" "$root/opt/telvarinox-agent/telvarinox-agent"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/opt/telvarinox-agent/telvarinox-agent"
doc "$root" telvarinox-agent
# The unit's Documentation= points here.
gzip -9n <README.md >"$root/usr/share/doc/telvarinox-agent/README.md.gz"
chmod 0644 "$root/usr/share/doc/telvarinox-agent/README.md.gz"
deps=$(shlibdeps "$root/opt/telvarinox-agent/telvarinox-agent")
control "$root" telvarinox-agent "management agent for the telvarinox platform
 Keeps one authenticated link to the management platform, reports the machine's
 state and runs the platform's commands and modules (monitoring, Docker, backup,
 system updates). Runs as the systemd service telvarinox-agent once registered." \
  "Depends: $deps, $runtime_deps
Suggests: telvarinox-agent-tray, restic"
install -m 0755 packaging/deb/postinst packaging/deb/prerm packaging/deb/postrm "$root/DEBIAN/"
deb=$out/telvarinox-agent_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"

# ---- the tray, when it was built --------------------------------------------------------------
if [ -x "$tray" ]; then
  troot=$work/tray
  install -d -m 0755 "$troot/DEBIAN" "$troot/opt/telvarinox-agent"
  install -m 0755 "$tray" "$troot/opt/telvarinox-agent/telvarinox-agent-tray"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$troot/opt/telvarinox-agent/telvarinox-agent-tray"
  doc "$troot" telvarinox-agent-tray
  tdeps=$(shlibdeps "$troot/opt/telvarinox-agent/telvarinox-agent-tray")
  control "$troot" telvarinox-agent-tray "tray icon of the telvarinox management agent
 Shows the agent's state in the desktop's notification area and asks for the
 exit password when the service is to be stopped." \
    "Depends: telvarinox-agent (= $version)${tdeps:+, $tdeps}"
  tdeb=$out/telvarinox-agent-tray_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$troot" "$tdeb" >/dev/null
  echo "$tdeb"
fi
