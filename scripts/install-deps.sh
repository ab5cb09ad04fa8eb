#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the real peers need.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  # the release agent is linked by lld, which lays its functions out by src/agent/agent.order
  lld
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcrypt-dev
  libsnmp-dev libarchive-dev libhowardhinnant-date-dev tzdata libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers of the module tests
  docker.io podman runc busybox-static restic snmpd snmp iputils-ping
  # podman's network backend: a Recommends of Debian's podman, left out by --no-install-recommends
  netavark aardvark-dns
  # sshd and a REST server for restic's sftp and rest backends; dnf in an installroot sandbox
  openssh-server openssh-client rclone dnf rpm createrepo-c
  # restic.exe for the Windows tests, built from Debian's restic source (scripts/build-windows-restic.sh):
  # Go and restic's Go build dependencies; zlib for the Windows build's ZIP reader
  golang-any golang-bazil-fuse-dev golang-github-azure-azure-sdk-for-go-dev golang-github-cenkalti-backoff-dev
  golang-github-cespare-xxhash-dev golang-github-elithrar-simple-scrypt-dev golang-github-google-go-cmp-dev
  golang-github-hashicorp-golang-lru-dev golang-github-juju-ratelimit-dev golang-github-klauspost-compress-dev
  golang-github-kurin-blazer-dev golang-github-mattn-go-isatty-dev golang-github-minio-minio-go-v7-dev
  golang-github-ncw-swift-v2-dev golang-github-pkg-errors-dev golang-github-pkg-sftp-dev golang-github-pkg-xattr-dev
  golang-github-restic-chunker-dev golang-github-spf13-cobra-dev golang-github-spf13-pflag-dev
  golang-golang-x-crypto-dev golang-golang-x-net-dev golang-golang-x-oauth2-dev golang-golang-x-sys-dev
  golang-google-cloud-dev golang-google-api-dev golang-gopkg-tomb.v2-dev golang-github-inconshreveable-mousetrap-dev
  libz-mingw-w64-dev
  # the Gitea stand-in of the module tests serves HTTP with it
  python3
  dpkg-dev apt
  # the Debian package: its checks (scripts/test-package-deb.sh)
  lintian
  # signs the Windows executables (the updater's tests, the MSI package); openssl signs release folders
  osslsigncode openssl
  # the Windows Installer package (scripts/package-msi.sh) and its table checks
  wixl msitools
  # the Linux tray (optional target) and its smoke test on a virtual display
  libgtk-3-dev libayatana-appindicator3-dev xvfb xauth dbus dbus-x11 xdg-utils
  # the Windows build (MinGW-w64, posix threads), its libraries built from Debian's sources by
  # scripts/build-windows-deps.sh, and its tests under Wine
  g++-mingw-w64-x86-64-posix autoconf automake libtool wine64 wine
  # the Windows tests' peers: the engine's named pipe relayed to its unix socket, an HTTP proxy
  socat tinyproxy
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
