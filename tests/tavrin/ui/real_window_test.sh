#!/usr/bin/env bash
# The real program in a real X server (Xvfb with openbox): it opens its window, holds the lock;
# the cashier signs in and scans with the keyboard alone (no click: the till's field has the
# focus); F9 opens the customer display beside the till on this one screen while the till stays
# the active window and takes the next scan, and F9 again brings the display forward; Escape
# closes a sub-page and Tab leads from the supervisor's name to the PIN; a second
# instance is refused with exit status 1, the already-running message and a small dialog; a
# SIGTERM ends it with status 0 and the lock released. The display process without a database
# exits 1 and takes no lock.
set -euo pipefail
exe=$(realpath "$1")
work=$(mktemp -d /tmp/tavrin-xvfb.XXXXXX)
xvfb_pid=""
wm_pid=""
app_pid=""
second_pid=""
cleanup() {
  for pid in $second_pid $app_pid $wm_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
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

# Lines in the snapshot the till publishes for the customer display after every cart change.
cart_lines() {
  local n
  n=$(grep -c '"product_id"' "$work/data/customer_display.json" 2>/dev/null || true)
  echo "${n:-0}"
}
wait_for() {  # seconds, then a test command
  local tries=$(( $1 * 10 )); shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}
lines_are() { [ "$(cart_lines)" -eq "$1" ]; }

# Sign-in from the keyboard: the user list has the focus, "c" picks Caixa, the PIN field follows.
sleep 1
xdotool type --delay 50 c
sleep 0.5
xdotool type --delay 50 7043
xdotool key Return
sleep 2
# The first scan right after sign-in, without a click.
xdotool type --delay 20 6001001
xdotool key Return
wait_for 10 lines_are 1 || fail "the scan after sign-in added no line ($(cart_lines))"

# F9 on one screen: the display opens as a normal window and the till stays active.
xdotool key F9
display=""
for _ in $(seq 100); do
  display=$(xdotool search --onlyvisible --name 'Display$' 2>/dev/null | head -1 || true)
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || fail "F9 opened no display window"
sleep 1
[ "$(xdotool getactivewindow)" = "$window" ] || fail "the display window took the focus from the till"
xwininfo -id "$display" | grep -q "Width: 1024" || fail "the display window is not the normal 1024 wide window"
xdotool type --delay 20 6002001
xdotool key Return
wait_for 10 lines_are 2 || fail "the scan after F9 added no line ($(cart_lines))"
xdotool key F9
wait_for 10 grep -q "Window brought forward on request" "$work/data/logs/tavrin.log" ||
  fail "a second F9 did not bring the display forward"
[ "$(xdotool search --onlyvisible --name 'Display$' | wc -l)" -eq 1 ] || fail "a second display window opened"

# Escape closes the sub-page shown (the reprint list, the supervisor's prompt) and the next scan
# goes to the till again; in the prompt Tab goes from the user name to the PIN.
xdotool windowactivate --sync "$window" 2>/dev/null || true
xdotool key F6
sleep 1
xdotool key Escape
sleep 0.5
xdotool type --delay 20 6002002
xdotool key Return
wait_for 10 lines_are 3 || fail "the scan after Escape on the reprint list added no line ($(cart_lines))"
xdotool key F5
sleep 1
xdotool type --delay 20 gerente
xdotool key Tab
xdotool type --delay 20 0000
xdotool key Return
sleep 1
grep -q "supervisor approval refused for user gerente" "$work/data/logs/tavrin.log" ||
  fail "Tab from the user name did not reach the PIN"
xdotool key Escape
sleep 0.5
xdotool type --delay 20 6001002
xdotool key Return
wait_for 10 lines_are 4 || fail "the scan after Escape on the prompt added no line ($(cart_lines))"

# A second start: the message on standard error and in a dialog of its own; Enter closes it.
"$exe" >"$work/second.out" 2>&1 &
second_pid=$!
dialog=""
for _ in $(seq 100); do
  dialog=$(xdotool search --onlyvisible --pid "$second_pid" 2>/dev/null | head -1 || true)
  [ -n "$dialog" ] && break
  kill -0 "$second_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$dialog" ] || fail "the refused start showed no dialog: $(cat "$work/second.out")"
is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
wait_for 10 is_active "$dialog" || fail "the refusal dialog is not the active window"
xdotool key Return
set +e
wait "$second_pid"
status=$?
set -e
second_pid=""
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
