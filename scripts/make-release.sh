#!/usr/bin/env bash
# Makes a signed release folder (the download area's content) from a built agent:
#   scripts/make-release.sh <agent-binary> <ed25519-private-key.pem> <out-dir>
# Writes <out-dir>/telvarinox-agent-<os>-<arch>, version.json with its SHA-256 digest and the
# version, commit and build time that the binary's --version reports, and version.json.sig, the
# detached Ed25519 signature over version.json's bytes. The agent trusts the folder only if the
# key's public half is one of its build's TLX_RELEASE_KEYS.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 <agent-binary> <ed25519-private-key.pem> <out-dir>" >&2
  exit 2
fi
bin=$1 key=$2 out=$3

line=$("$bin" --version)
re='^telvarinox-agent ([^ ]+) \(commit: ([^,]*), built: ([^)]*)\)$'
if ! [[ $line =~ $re ]]; then
  echo "$bin --version answers \"$line\", not \"telvarinox-agent <version> (commit: <c>, built: <time>)\"" >&2
  exit 1
fi
version=${BASH_REMATCH[1]} commit=${BASH_REMATCH[2]} built=${BASH_REMATCH[3]}
case "$(uname -m)" in
  x86_64) arch=amd64 ;;
  aarch64) arch=arm64 ;;
  *) echo "unsupported architecture $(uname -m)" >&2; exit 1 ;;
esac
platform="linux-$arch"

mkdir -p "$out"
exe="telvarinox-agent-$platform"
cp "$bin" "$out/$exe.tmp"
mv "$out/$exe.tmp" "$out/$exe"
digest=$(sha256sum "$out/$exe" | cut -d' ' -f1)
printf '{"produkt":"telvarinox-agent","version":"%s","commit":"%s","builtAt":"%s","checksums":{"%s":"%s"}}\n' \
  "$version" "$commit" "$built" "$platform" "$digest" >"$out/version.json"
openssl pkeyutl -sign -inkey "$key" -rawin -in "$out/version.json" | base64 -w0 >"$out/version.json.sig"
echo >>"$out/version.json.sig"
echo "$out: $exe $version ($platform, sha256 $digest)"
