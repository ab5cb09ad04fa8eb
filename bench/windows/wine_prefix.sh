# Sourced by the Wine benches: a prefix of their own below $work (which the caller made and
# removes), one wineserver kept for the whole run (each program start would otherwise start one),
# its PID in $server (empty if not found) and ticks PID: a process's CPU time in clock ticks.
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1
# This prefix's wineserver works in a folder named after the prefix's device and inode.
server_dir=server-$(printf '%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
server=
for p in /proc/[0-9]*; do
  case "$(readlink "$p/cwd" 2>/dev/null)" in */"$server_dir") server=${p#/proc/} ;; esac
done
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
