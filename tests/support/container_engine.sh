#!/bin/sh
# Starts a Docker engine or a Podman service isolated under a test directory, with all state
# there, and a busybox image built offline.
#   container_engine.sh start docker|podman DIR   -> prints the engine's PID once it answers
#   container_engine.sh stop docker|podman DIR PID
set -eu
cmd=$1 kind=$2 B=$3
SELF=$(readlink -f "$0")

isolated() {
  # dockerd and podman write to fixed places under /run and /var/lib: a private mount namespace
  # keeps those inside the test directory.
  B="$B" exec unshare --mount --propagation private -- sh -ec '
    mount -n --bind "$B/ns-run" /run
    mount -n -t overlay overlay -o "lowerdir=/var/lib,upperdir=$B/ns-varlib-upper,workdir=$B/ns-varlib-work" /var/lib
    exec "$@"' sh "$@"
}

podman_env() {
  export CONTAINERS_CONF="$B/containers.conf" CONTAINERS_STORAGE_CONF="$B/storage.conf" TMPDIR="$B/podman-tmp"
}

api() { curl -sf --max-time 60 --unix-socket "$B/$kind.sock" "$@"; }

if [ "$cmd" = isolated ]; then shift 3; isolated "$@"; fi

if [ "$cmd" = start ]; then
  mkdir -p "$B/ns-run" "$B/ns-varlib-upper" "$B/ns-varlib-work" "$B/podman-tmp" "$B/podman-run" "$B/podman-root" "$B/podman-netconf"
  if [ "$kind" = docker ]; then
    echo '{"deprecated-key-path": "'"$B"'/docker-key.json"}' > "$B/daemon.json"
    setsid "$SELF" isolated docker "$B" /usr/sbin/dockerd --config-file "$B/daemon.json" --iptables=false \
      --ip6tables=false --bridge=none --storage-driver=vfs --host "unix://$B/docker.sock" \
      --data-root "$B/docker-data" --exec-root "$B/docker-exec" --pidfile "$B/docker.pid" \
      > "$B/dockerd.log" 2>&1 < /dev/null &
    pid=$!
  else
    cat > "$B/containers.conf" <<CONF
[containers]
netns = "none"
log_driver = "k8s-file"
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$B/podman-run/events.log"
tmp_dir = "$B/podman-tmp"
image_copy_tmp_dir = "$B/podman-tmp"
static_dir = "$B/podman-root/libpod"
volume_path = "$B/podman-root/volumes"
runtime = "runc"
[network]
network_backend = "netavark"
network_config_dir = "$B/podman-netconf"
CONF
    printf '[storage]\ndriver="vfs"\nrunroot="%s"\ngraphroot="%s"\n' "$B/podman-run" "$B/podman-root" > "$B/storage.conf"
    podman_env
    setsid "$SELF" isolated podman "$B" /usr/bin/podman system service --time=0 "unix://$B/podman.sock" \
      > "$B/podman.log" 2>&1 < /dev/null &
    pid=$!
  fi
  i=0
  until api http://x/_ping > /dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 600 ] || ! kill -0 $pid 2> /dev/null; then
      echo "engine $kind did not come up" >&2
      tail -20 "$B/$kind"*.log >&2 || true
      kill $pid 2> /dev/null || true
      exit 1
    fi
    sleep 0.1
  done
  # A busybox root file system, imported without any registry.
  mkdir -p "$B/rootfs/bin"
  cp /bin/busybox "$B/rootfs/bin/busybox"
  for a in $("$B/rootfs/bin/busybox" --list); do [ "$a" = busybox ] || ln -sf busybox "$B/rootfs/bin/$a"; done
  tar -C "$B/rootfs" -cf "$B/rootfs.tar" .
  api -X POST -H 'Content-Type: application/x-tar' --data-binary "@$B/rootfs.tar" \
    "http://x/v1.41/images/create?fromSrc=-&repo=test/busybox&tag=latest" > "$B/import.log" || {
    echo "image import failed" >&2; cat "$B/import.log" >&2; kill $pid; exit 1; }
  echo $pid
  exit 0
fi

if [ "$cmd" = stop ]; then
  pid=$4
  # Podman's containers outlive the service: stop them through the API first.
  for id in $(api "http://x/v1.41/containers/json?all=1" | grep -o '"I[dD]":"[0-9a-f]*"' | cut -d'"' -f4); do
    api -X DELETE "http://x/v1.41/containers/$id?force=1" > /dev/null 2>&1 || true
  done
  kill "$pid" 2> /dev/null || true
  i=0
  while kill -0 "$pid" 2> /dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$pid" 2> /dev/null || true
  # Monitors (conmon, shims) left behind that name this directory.
  for p in $(pgrep -f -- "conmon.*$B" || true); do kill -9 "$p" 2> /dev/null || true; done
  exit 0
fi
echo "usage: $0 start|stop docker|podman DIR [PID]" >&2
exit 2
