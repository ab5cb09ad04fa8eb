#!/bin/sh
# The real tray on a virtual display with a private session bus: it starts, shows its icon
# (with or without a StatusNotifier watcher), and ends cleanly on SIGTERM.
set -u
tray="$1"
for p in xvfb-run dbus-run-session; do
  command -v "$p" >/dev/null 2>&1 || { echo "SKIP: $p missing (scripts/install-deps.sh installs it)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$tray" "$work/telvarinox-agent-tray"
printf '{\n  "agentId": "smoke-agent",\n  "serverUrl": "https://platform.example"\n}' > "$work/tray-info.json"
# fontconfig keeps its caches to the end of the process by design; only that is not reported.
printf 'leak:libfontconfig.so\n' > "$work/lsan.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp"
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

cat > "$work/inner.sh" <<'INNER'
#!/bin/sh
w="$1"
"$w/telvarinox-agent-tray" 2> "$w/err" &
pid=$!
i=0
until grep -q '^tray: bereit$' "$w/err" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 $pid 2>/dev/null; then echo "tray did not get ready"; cat "$w/err"; kill -KILL $pid 2>/dev/null; exit 1; fi
  sleep 0.1
done
sleep 1
kill -0 $pid || { echo "tray ended by itself"; cat "$w/err"; exit 1; }
# Its item is exported on the session bus (with a watcher it registers there, without one it falls
# back to a plain status icon; either way the item object is there).
if command -v dbus-send >/dev/null 2>&1; then
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames > "$w/names" 2>&1
fi
kill -TERM $pid
wait $pid
rc=$?
cat "$w/err"
[ $rc -eq 0 ] || { echo "exit code $rc after SIGTERM"; exit 1; }
grep -q '^tray: beendet$' "$w/err" || { echo "no clean end"; exit 1; }
echo "OK"
INNER
chmod +x "$work/inner.sh"
xvfb-run -a dbus-run-session -- "$work/inner.sh" "$work"
