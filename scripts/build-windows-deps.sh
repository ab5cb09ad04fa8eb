#!/usr/bin/env bash
# Builds the third-party libraries of the Windows executable (static, x86_64-w64-mingw32) from
# Debian's source packages. Debian ships none of them for MinGW.
#
# Each library lands in $TLX_WINDEPS_CACHE/<package>-<version> (outside the checkout) and is built
# once per machine and version; a finished build is marked by a .done file, so an interrupted one
# is redone. Prints the prefix that the windows preset expects (a folder of links to them).
#
#   openssl  libcrypto + libssl: TLS of the WebSocket and HTTP clients, SHA-256, Ed25519, AES-GCM.
#            Only the libraries are built (no apps, tests or docs).
#   curl     HTTP(S) only, on that OpenSSL: the agent speaks no other protocol through curl, and
#            every protocol left out is code and attack surface left out. No zlib, IDN, PSL,
#            HTTP/2: none of the platform's or the peers' endpoints need them.
#   net-snmp the client library only, on that OpenSSL: SNMPv2c and v3 USM (SHA, AES) for the
#            monitoring module's SNMP checks. No agent, tools, MIB files or MIB loading (the checks
#            ask for numeric OIDs), no DES (not in our OpenSSL).
#   libxcrypt bcrypt only ($2a$/$2b$/$2y$, crypt_blowfish as libxcrypt carries it): the exit
#            password's hash check through the same crypt_rn as on Linux. Built rather than copied
#            into the tree, so that Debian's fixes arrive with its next version.
#   minizip  the ZIP reader of the restic download (unzip.c and ioapi.c of zlib's contrib/minizip),
#            on the static zlib of libz-mingw-w64-dev.
#
# Every build runs under the shared build lock, on the machine's cores (TLX_JOBS overrides).
set -euo pipefail

CACHE=${TLX_WINDEPS_CACHE:-/var/cache/telvarinox-windeps}
LOCK=${TLX_BUILD_LOCK:-/work/.build.lock}
# A machine without the shared folder (a fresh CI machine) locks only against itself.
[ -d "$(dirname "$LOCK")" ] || LOCK=${TMPDIR:-/tmp}/telvarinox-build.lock
HOST=x86_64-w64-mingw32
JOBS=${TLX_JOBS:-$(nproc)}

log() { printf 'build-windows-deps: %s\n' "$*" >&2; }

if ! command -v ${HOST}-gcc-posix >/dev/null; then
  log "${HOST}-gcc-posix is missing (scripts/install-deps.sh installs g++-mingw-w64-x86-64-posix)"
  exit 1
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

# apt-get source needs deb-src entries; add them beside the deb ones, once.
ensure_sources() {
  if apt-cache showsrc openssl 2>/dev/null | grep -q '^Version:'; then return; fi
  local f=/etc/apt/sources.list.d/debian-src.sources
  if [ ! -f "$f" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$f" >/dev/null
  elif [ ! -f "$f" ]; then
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee /etc/apt/sources.list.d/debian-src.list >/dev/null
  fi
  $SUDO apt-get update -qq
}

# src_version PKG: the newest version of PKG whose source is reachable (a security update may be
# listed before its source reaches the mirror). Its .dsc stays in $DSC_DIR for fetch.
DSC_DIR=$(mktemp -d)
trap 'rm -rf "$DSC_DIR"' EXIT
src_version() {
  local v
  for v in $(apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -Vr); do
    if compgen -G "$CACHE/$1-$v*/.done" >/dev/null ||
      (cd "$DSC_DIR" && apt-get source -qq --download-only --only-source "$1=$v" >/dev/null 2>&1); then
      echo "$v"
      return
    fi
  done
  log "no source of $1 can be downloaded"
  return 1
}

# fetch PKG VERSION DIR: unpacks Debian's source (with Debian's patches) into DIR.
fetch() {
  local pkg=$1 ver=$2 dir=$3 dsc
  rm -rf "$dir" && mkdir -p "$dir"
  # A version chosen because another build of it is cached has not been downloaded yet.
  if [ ! -f "$DSC_DIR/${pkg}_${ver#*:}.dsc" ]; then
    (cd "$DSC_DIR" && apt-get source -qq --download-only --only-source "$pkg=$ver" >/dev/null 2>&1) ||
      { log "the source of $pkg $ver cannot be downloaded"; return 1; }
  fi
  dsc=$(ls "$DSC_DIR/${pkg}_${ver#*:}.dsc")
  # apt-get verified the .dsc against the archive's signed index already.
  (cd "$dir" && dpkg-source -x "$dsc" src >/dev/null 2>&1)
  echo "$dir/src"
}

mkdir -p "$CACHE"
# Two runs at once (two checkouts, or CI beside a developer) would build into the same folders:
# the second waits for the first and then finds its builds done.
exec 9>"$CACHE/.lock"
flock 9
ensure_sources

OPENSSL_VER=$(src_version openssl) || exit 1
CURL_VER=$(src_version curl) || exit 1
# Algorithms and protocols that neither TLS 1.2/1.3 with current suites nor the release signature
# nor curl's HTTPS need: left out of the executable.
OPENSSL_SLIM="no-ssl3 no-dtls no-srp no-comp no-srtp no-sctp no-ct no-cmp no-cms no-ts no-ocb no-gost no-idea
  no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-bf
  no-cast no-des no-ec2m no-siphash no-dgram no-async no-ui-console no-nextprotoneg"
OPENSSL_PREFIX=$CACHE/openssl-$OPENSSL_VER-slim
CURL_PREFIX=$CACHE/curl-$CURL_VER-$(basename "$OPENSSL_PREFIX")
XCRYPT_VER=$(src_version libxcrypt) || exit 1
XCRYPT_PREFIX=$CACHE/libxcrypt-$XCRYPT_VER
SNMP_VER=$(src_version net-snmp) || exit 1
SNMP_PREFIX=$CACHE/net-snmp-$SNMP_VER-$(basename "$OPENSSL_PREFIX")
ZLIB_VER=$(src_version zlib) || exit 1
MINIZIP_PREFIX=$CACHE/minizip-$ZLIB_VER

if [ ! -f "$OPENSSL_PREFIX/.done" ]; then
  log "building openssl $OPENSSL_VER into $OPENSSL_PREFIX"
  work=$(mktemp -d)
  src=$(fetch openssl "$OPENSSL_VER" "$work") || exit 1
  rm -rf "$OPENSSL_PREFIX"
  (cd "$src" &&
    ./Configure mingw64 no-shared no-module no-tests no-engine no-legacy $OPENSSL_SLIM \
      --cross-compile-prefix=${HOST}- CC=gcc-posix CXX=g++-posix \
      --prefix="$OPENSSL_PREFIX" --libdir=lib --openssldir="$OPENSSL_PREFIX/ssl" >/dev/null &&
    flock -o "$LOCK" bash -c "time make -j$JOBS build_libs >/dev/null 2>\"$CACHE/openssl-build.log\"" &&
    make install_dev >/dev/null 2>>"$CACHE/openssl-build.log") ||
    { tail -n 40 "$CACHE/openssl-build.log" >&2; log "openssl failed to build (log: $CACHE/openssl-build.log)"; exit 1; }
  rm -rf "$work"
  touch "$OPENSSL_PREFIX/.done"
fi

if [ ! -f "$CURL_PREFIX/.done" ]; then
  log "building curl $CURL_VER into $CURL_PREFIX"
  work=$(mktemp -d)
  src=$(fetch curl "$CURL_VER" "$work") || exit 1
  rm -rf "$CURL_PREFIX"
  # Debian's series ends with the patches that rename the library for its GnuTLS and NSS
  # packages; its OpenSSL package takes them back out, and so do we.
  (cd "$src" &&
    for p in 99_nss 90_gnutls; do
      if [ -f "debian/patches/$p.patch" ]; then patch -R -p1 -s <"debian/patches/$p.patch" || exit 1; fi
    done &&
    autoreconf -fi >/dev/null 2>&1 &&
    CC=${HOST}-gcc-posix AR=${HOST}-ar RANLIB=${HOST}-ranlib \
    CPPFLAGS="-I$OPENSSL_PREFIX/include" LDFLAGS="-L$OPENSSL_PREFIX/lib" \
    LIBS="-lcrypt32 -lws2_32 -lbcrypt -luser32 -ladvapi32" \
    ./configure --host=$HOST --prefix="$CURL_PREFIX" --disable-shared --enable-static \
      --with-openssl="$OPENSSL_PREFIX" --enable-http --enable-proxy --disable-ftp --disable-file \
      --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
      --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
      --disable-manual --disable-docs --disable-ntlm --disable-ntlm-wb --without-zlib --without-brotli \
      --without-zstd --without-libpsl --without-libidn2 --without-nghttp2 --without-nghttp3 \
      --without-ngtcp2 --without-librtmp --without-libssh2 --without-libgsasl --without-ca-bundle \
      --without-ca-path >/dev/null 2>"$CACHE/curl-build.log" &&
    flock -o "$LOCK" bash -c "time make -j$JOBS -C lib >/dev/null 2>>\"$CACHE/curl-build.log\"" &&
    make -C lib install >/dev/null && make -C include install >/dev/null &&
    make install-pkgconfigDATA >/dev/null) ||
    { tail -n 40 "$CACHE/curl-build.log" >&2; log "curl failed to build (log: $CACHE/curl-build.log)"; exit 1; }
  rm -rf "$work"
  touch "$CURL_PREFIX/.done"
fi

if [ ! -f "$XCRYPT_PREFIX/.done" ]; then
  log "building libxcrypt $XCRYPT_VER (bcrypt only) into $XCRYPT_PREFIX"
  work=$(mktemp -d)
  src=$(fetch libxcrypt "$XCRYPT_VER" "$work") || exit 1
  rm -rf "$XCRYPT_PREFIX"
  (cd "$src" &&
    autoreconf -fi >/dev/null 2>&1 &&
    CC=${HOST}-gcc-posix AR=${HOST}-ar RANLIB=${HOST}-ranlib \
    ./configure --host=$HOST --prefix="$XCRYPT_PREFIX" --disable-shared --enable-static \
      --enable-hashes=bcrypt --enable-obsolete-api=no --disable-failure-tokens --disable-werror \
      >/dev/null 2>"$CACHE/libxcrypt-build.log" &&
    flock -o "$LOCK" bash -c "time make -j$JOBS libcrypt.la >/dev/null 2>>\"$CACHE/libxcrypt-build.log\"" &&
    make install-nodist_includeHEADERS install-libLTLIBRARIES >/dev/null 2>>"$CACHE/libxcrypt-build.log") ||
    { tail -n 40 "$CACHE/libxcrypt-build.log" >&2; log "libxcrypt failed to build (log: $CACHE/libxcrypt-build.log)"; exit 1; }
  rm -rf "$work"
  touch "$XCRYPT_PREFIX/.done"
fi

if [ ! -f "$SNMP_PREFIX/.done" ]; then
  log "building net-snmp $SNMP_VER (client library) into $SNMP_PREFIX"
  work=$(mktemp -d)
  src=$(fetch net-snmp "$SNMP_VER" "$work") || exit 1
  rm -rf "$SNMP_PREFIX"
  # PKG_CONFIG_LIBDIR and OPENSSL_LIBS: otherwise configure takes the host's openssl.pc, or finds
  # no OpenSSL for want of the Windows libraries it needs.
  (cd "$src" &&
    autoreconf -fi >/dev/null 2>&1 &&
    PKG_CONFIG_LIBDIR="$OPENSSL_PREFIX/lib/pkgconfig" \
    CC=${HOST}-gcc-posix AR=${HOST}-ar RANLIB=${HOST}-ranlib \
    CPPFLAGS="-I$OPENSSL_PREFIX/include" LDFLAGS="-L$OPENSSL_PREFIX/lib" \
    OPENSSL_CFLAGS="-I$OPENSSL_PREFIX/include" \
    OPENSSL_LIBS="-L$OPENSSL_PREFIX/lib -lssl -lcrypto -lws2_32 -lgdi32 -lcrypt32 -lbcrypt -luser32 -ladvapi32" \
    ./configure --host=$HOST --build=x86_64-pc-linux-gnu --prefix="$SNMP_PREFIX" \
      --with-openssl="$OPENSSL_PREFIX" --enable-static --disable-shared --with-defaults \
      --disable-agent --disable-applications --disable-manuals --disable-scripts --disable-mibs \
      --disable-mib-loading --disable-des --disable-embedded-perl --without-perl-modules \
      >/dev/null 2>"$CACHE/net-snmp-build.log" &&
    flock -o "$LOCK" bash -c "time make -j$JOBS -C snmplib >/dev/null 2>>\"$CACHE/net-snmp-build.log\"" &&
    # Only the library and its headers: a whole "make install" builds the agent's libraries too.
    make -C snmplib installlibs >/dev/null 2>>"$CACHE/net-snmp-build.log" &&
    make installheaders >/dev/null 2>>"$CACHE/net-snmp-build.log") ||
    { tail -n 40 "$CACHE/net-snmp-build.log" >&2; log "net-snmp failed to build (log: $CACHE/net-snmp-build.log)"; exit 1; }
  rm -rf "$work"
  touch "$SNMP_PREFIX/.done"
fi

if [ ! -f "$MINIZIP_PREFIX/.done" ]; then
  log "building minizip of zlib $ZLIB_VER into $MINIZIP_PREFIX"
  work=$(mktemp -d)
  src=$(fetch zlib "$ZLIB_VER" "$work") || exit 1
  rm -rf "$MINIZIP_PREFIX"
  mkdir -p "$MINIZIP_PREFIX/include/minizip" "$MINIZIP_PREFIX/lib"
  (cd "$src/contrib/minizip" &&
    for f in unzip ioapi; do
      ${HOST}-gcc-posix -O2 -DNOCRYPT -DNOUNCRYPT -c $f.c -o "$work/$f.o" || exit 1
    done &&
    ${HOST}-ar rcs "$MINIZIP_PREFIX/lib/libminizip.a" "$work/unzip.o" "$work/ioapi.o" &&
    cp unzip.h ioapi.h "$MINIZIP_PREFIX/include/minizip/") >"$CACHE/minizip-build.log" 2>&1 ||
    { tail -n 40 "$CACHE/minizip-build.log" >&2; log "minizip failed to build (log: $CACHE/minizip-build.log)"; exit 1; }
  rm -rf "$work"
  touch "$MINIZIP_PREFIX/.done"
fi

# One prefix for the toolchain file: links to the versions this script built, named after them so
# that checkouts wanting other builds do not switch each other's links.
PREFIX=$CACHE/prefix-$(printf '%s\n' "$OPENSSL_PREFIX" "$CURL_PREFIX" "$XCRYPT_PREFIX" "$SNMP_PREFIX" "$MINIZIP_PREFIX" | sha256sum | cut -c1-12)
mkdir -p "$PREFIX"
ln -sfn "$OPENSSL_PREFIX" "$PREFIX/openssl"
ln -sfn "$CURL_PREFIX" "$PREFIX/curl"
ln -sfn "$XCRYPT_PREFIX" "$PREFIX/libxcrypt"
ln -sfn "$SNMP_PREFIX" "$PREFIX/net-snmp"
ln -sfn "$MINIZIP_PREFIX" "$PREFIX/minizip"
echo "$PREFIX"
