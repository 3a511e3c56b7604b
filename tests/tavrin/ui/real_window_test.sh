#!/usr/bin/env bash
# The real program in a real X server (Xvfb with openbox): it opens its window, holds the lock,
# refuses a second instance with exit status 1 and the already-running message, and a SIGTERM
# ends it with status 0 and the lock released. The display process without a database exits 1
# and takes no lock.
set -euo pipefail
exe=$(realpath "$1")
work=$(mktemp -d /tmp/tavrin-xvfb.XXXXXX)
xvfb_pid=""
wm_pid=""
app_pid=""
cleanup() {
  for pid in $app_pid $wm_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/data/logs/tavrin.log" ] && tail -20 "$work/data/logs/tavrin.log" >&2; exit 1; }

# A free display number, told by the server itself.
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!

export TAVRIN_DATA_DIR="$work/data" QT_QPA_PLATFORM=xcb
export TAVRIN_ADMIN_PIN=4821 TAVRIN_MANAGER_PIN=5932 TAVRIN_CASHIER_PIN=7043
unset TAVRIN_DB TAVRIN_STARTUP_PROBE

# The display process on a fresh data directory: no database, status 1, no lock.
set +e
"$exe" --customer-display >"$work/display.out" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "display process exited $status, expected 1"
[ ! -e "$work/data/tavrin.lock" ] || fail "display process took the lock"

"$exe" >"$work/first.out" 2>&1 &
app_pid=$!
window=""
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name '^TAVRIN$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && grep -q "Locales loaded" "$work/data/logs/tavrin.log" 2>/dev/null && break
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended early: $(cat "$work/first.out")"
  sleep 0.1
done
[ -n "$window" ] || fail "no window named TAVRIN appeared"
xwininfo -id "$window" >/dev/null || fail "the window cannot be inspected"
[ "$(head -1 "$work/data/tavrin.lock")" = "$app_pid" ] || fail "the lock does not name the running program"

set +e
"$exe" >"$work/second.out" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "second instance exited $status, expected 1"
grep -q "TAVRIN is already running (PID $app_pid)." "$work/second.out" || fail "second instance message: $(cat "$work/second.out")"
grep -q -- "--force" "$work/second.out" || fail "the message does not tell about --force"

kill -TERM "$app_pid"
set +e
wait "$app_pid"
status=$?
set -e
app_pid=""
[ "$status" -eq 0 ] || fail "SIGTERM exit status $status, expected 0"
[ ! -e "$work/data/tavrin.lock" ] || fail "the lock is still there after SIGTERM"
grep -q "Received signal 15" "$work/data/logs/tavrin.log" || fail "the signal was not logged"
echo "real window: ok"
