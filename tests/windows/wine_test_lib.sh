# What the end-to-end tests under Wine share: skipping, checks, waiting for the development
# platform's output, starting it, and copying the agent as shipped. Sourced, after setting
# TEST_NAME; each test's EXIT trap calls stop_started and removes $work.

skip() {
  echo "$TEST_NAME: SKIPPED: $*"
  exit 77
}

# need_wine PROGRAM...: skips unless wine and every file given exist
need_wine() {
  command -v wine >/dev/null || skip "wine missing (scripts/install-deps.sh)"
  local f
  for f in "$@"; do
    [ -f "$f" ] || skip "$f missing (the windows and debug presets build it)"
  done
}

work=$(mktemp -d)
started=()
# Everything started in the background, in the order given; the platform's command pipe first.
# Only those still running as this shell's jobs: the number of one that ended long ago may belong
# to another test's process by now (process numbers wrap quickly on a busy machine).
stop_started() {
  exec 3>&- 2>/dev/null
  local pid running
  running=" $(jobs -pr | tr '\n' ' ') "
  for pid in "${started[@]}"; do
    [[ $running == *" $pid "* ]] && kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
}

failures=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "PASS $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
# waits up to $3 seconds for a line of file $1 that matches $2
seen_in() {
  local i
  for ((i = 0; i < $3 * 5; i++)); do
    grep -qE "$2" "$1" && return 0
    sleep 0.2
  done
  echo "  (no line matching '$2'; output:)" && tail -n 20 "$1" | sed 's/^/  | /'
  return 1
}
seen() { seen_in "$work/platform.out" "$1" "$2"; }

# start_platform DEVPLATFORM CODE [OPTION...]: on a free loopback port ($port), its commands
# through fd 3
start_platform() {
  local dev=$1 code=$2
  shift 2
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkfifo "$work/cmd"
  "$dev" --port "$port" --code "$code" "$@" <"$work/cmd" >"$work/platform.out" 2>&1 &
  started+=($!)
  exec 3>"$work/cmd"
  seen "devplatform listening" 30
}

# agent_copy EXE: the agent as shipped (stripped; unstripped, Wine maps well over 100 MiB of debug
# sections into the process) in $work/agent, with a .env for the platform and the lines given
agent_copy() {
  local exe=$1
  shift
  mkdir -p "$work/agent"
  if command -v x86_64-w64-mingw32-strip >/dev/null; then
    x86_64-w64-mingw32-strip -o "$work/agent/telvarinox-agent.exe" "$exe"
  else
    cp "$exe" "$work/agent/telvarinox-agent.exe"
  fi
  printf 'AGENT_SERVER_URL=http://127.0.0.1:%s\nAGENT_LOG_LEVEL=debug\n' "$port" >"$work/agent/.env"
  local line
  for line in "$@"; do echo "$line" >>"$work/agent/.env"; done
}

# finish LOG: the summary, with the end of LOG when a check failed
finish() {
  echo quit >&3
  if [ "$failures" -ne 0 ]; then
    echo "$TEST_NAME: $failures check(s) failed; agent output:"
    tail -n 40 "$1" | sed 's/^/  | /'
    exit 1
  fi
  echo "$TEST_NAME: all checks passed"
}
