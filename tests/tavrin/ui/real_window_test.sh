#!/usr/bin/env bash
# The real program in a real X server (Xvfb with openbox): it opens its window, holds the lock;
# the cashier signs in and scans with the keyboard alone (no click: the till's field has the
# focus; the first code is typed at once after the PIN's Enter); F9 opens the customer display
# beside the till on this one screen, small, while the till stays the active window and takes
# the next scan, and F9 again brings the display forward; Escape closes a sub-page and Tab leads
# from the supervisor's name to the PIN; a tap on a tile, on a line's "+" and on the line
# discount panel's close button each leave the next scan landing; a second
# instance is refused with exit status 1, the already-running message and a small dialog; the
# close question is a dialog the window manager may not resize (a resizable one gets the
# manager's light resize handle under its dark content); a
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
# Where the program writes its named controls and the focused one (the test's only view inside).
export TAVRIN_WIDGET_MAP="$work/widgets"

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

# The program's log holds the line.
logged() { grep -q "$1" "$work/data/logs/tavrin.log" 2>/dev/null; }
# The named control has the keyboard.
focus_is() { [ "$(head -1 "$work/widgets" 2>/dev/null)" = "focus $1" ]; }
focus_now() { head -1 "$work/widgets" 2>/dev/null; }
# A left click in the middle of the first shown control whose name matches (an extended regex).
tap() {
  local place=""
  wait_for 10 grep -qE "^$1 " "$work/widgets" || fail "no control $1 shown"
  place=$(grep -E "^$1 " "$work/widgets" | head -1)
  set -- $place
  xdotool mousemove --window "$window" $(( $2 + $4 / 2 )) $(( $3 + $5 / 2 )) click 1
}
# Pieces in the cart (every line's quantity, from the display snapshot).
cart_qty() {
  grep -oE '"qty": *[0-9]+' "$work/data/customer_display.json" 2>/dev/null | awk -F: '{ s += $2 } END { print s + 0 }'
}
qty_is() { [ "$(cart_qty)" -eq "$1" ]; }
is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
scan() {  # a code as a scanner types it, then the pieces the cart must hold
  xdotool type --delay 20 "$1"
  xdotool key Return
  wait_for 10 qty_is "$2" || fail "the scan of $1 $3 did not land ($(cart_qty) pieces, $(focus_now))"
}

# Sign-in from the keyboard: the user list has the focus, "c" picks Caixa, the PIN field follows.
wait_for 30 logged "sign-in screen shown" || fail "the sign-in screen did not show"
wait_for 10 is_active "$window" || fail "the program window is not active"
wait_for 10 focus_is login.user || fail "the user list does not have the keyboard ($(focus_now))"
xdotool type --delay 50 c
wait_for 10 focus_is login.pin || fail "the PIN field did not take the keyboard ($(focus_now))"
xdotool type --delay 50 7043
xdotool key Return
# The first scan at once after the PIN's Enter, while the till is being built, without a click.
xdotool type --delay 20 6001001
xdotool key Return
wait_for 10 lines_are 1 || fail "the scan after sign-in added no line ($(cart_lines))"

# F9 on one screen: the display opens as a small window and the till stays active.
xdotool key F9
display=""
for _ in $(seq 100); do
  display=$(xdotool search --onlyvisible --name '^TAVRIN .' 2>/dev/null | head -1 || true)
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || fail "F9 opened no display window ($(focus_now))"
wait_for 10 is_active "$window" || fail "the display window took the focus from the till"
display_width=$(xwininfo -id "$display" | awk '/Width:/ { print $2 }')
display_height=$(xwininfo -id "$display" | awk '/Height:/ { print $2 }')
[ "$display_width" -le 640 ] && [ "$display_height" -le 400 ] ||
  fail "the display window covers the till (${display_width}x${display_height})"
# It takes the strip the till leaves below its catalogue: over none of the controls the cashier
# taps or reads (in screen coordinates; the controls' places are the till window's own).
corner() { xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x, y }'; }
clear_of_display() {
  local d_x d_y t_x t_y name place
  read -r d_x d_y < <(corner "$display")
  read -r t_x t_y < <(corner "$window")
  for name in pos.search pos.chips pos.grid pos.cart pos.customer pos.totals pos.pay_row; do
    place=$(grep -E "^$name " "$work/widgets" | head -1)
    [ -n "$place" ] || return 1
    set -- $place
    local x=$(( t_x + $2 )) y=$(( t_y + $3 ))
    if [ "$x" -lt $(( d_x + display_width )) ] && [ "$d_x" -lt $(( x + $4 )) ] &&
       [ "$y" -lt $(( d_y + display_height )) ] && [ "$d_y" -lt $(( y + $5 )) ]; then
      covered="$name"
      return 1
    fi
  done
}
covered=""
wait_for 10 clear_of_display || fail "the display window covers ${covered:-a control of the till}"
xdotool type --delay 20 6002001
xdotool key Return
wait_for 10 lines_are 2 || fail "the scan after F9 added no line ($(cart_lines))"
xdotool key F9
wait_for 10 logged "Window brought forward on request" || fail "a second F9 did not bring the display forward"
[ "$(xdotool search --onlyvisible --name '^TAVRIN .' | wc -l)" -eq 1 ] || fail "a second display window opened"

# Escape closes the sub-page shown (the reprint list, the supervisor's prompt) and the next scan
# goes to the till again; in the prompt Tab goes from the user name to the PIN.
xdotool windowactivate --sync "$window" 2>/dev/null || true
xdotool key F6
wait_for 10 grep -q "^subpage.back " "$work/widgets" || fail "F6 opened no sub-page"
xdotool key Escape
wait_for 10 focus_is pos.search || fail "the search field did not get the keyboard back ($(focus_now))"
xdotool type --delay 20 6002002
xdotool key Return
wait_for 10 lines_are 3 || fail "the scan after Escape on the reprint list added no line ($(cart_lines))"
xdotool key F5
wait_for 10 focus_is supervisor.username || fail "the supervisor's prompt did not take the keyboard ($(focus_now))"
xdotool type --delay 20 gerente
xdotool key Tab
wait_for 10 focus_is supervisor.pin || fail "Tab from the user name did not reach the PIN ($(focus_now))"
xdotool type --delay 20 0000
xdotool key Return
wait_for 10 logged "supervisor approval refused for user gerente" || fail "the wrong PIN was not refused"
xdotool key Escape
wait_for 10 focus_is pos.search || fail "the search field did not get the keyboard back ($(focus_now))"
xdotool type --delay 20 6001002
xdotool key Return
wait_for 10 lines_are 4 || fail "the scan after Escape on the prompt added no line ($(cart_lines))"

# Taps, each followed by a scan that must land: a product tile, a line's "+", the line discount
# panel's close button (a cashier's discount asks a supervisor first).
wait_for 10 qty_is 4 || fail "the cart does not hold 4 pieces ($(cart_qty))"
tap 'pos\.tile\.[0-9]+'
wait_for 10 qty_is 5 || fail "the tap on a tile added nothing ($(cart_qty))"
scan 6001001 6 "after a tap on a tile"
tap 'pos\.line\.0\.plus'
wait_for 10 qty_is 7 || fail "the tap on + added nothing ($(cart_qty))"
scan 6001001 8 "after a tap on +"
tap 'pos\.line\.0\.discount'
wait_for 10 focus_is supervisor.username || fail "the discount asked no supervisor ($(focus_now))"
xdotool type --delay 20 gerente
xdotool key Tab
wait_for 10 focus_is supervisor.pin || fail "Tab from the user name did not reach the PIN ($(focus_now))"
xdotool type --delay 20 5932
xdotool key Return
tap 'pos\.line\.0\.discount_close'
wait_for 10 sh -c "! grep -q '^pos.line.0.discount_close ' '$work/widgets'" || fail "the discount panel did not close"
scan 6001001 9 "after closing the discount panel"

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

# The close question: a window of fixed size (its minimum and maximum in the size hints), so the
# window manager draws no resize handle along its lower edge; Escape keeps the program open.
xdotool windowactivate --sync "$window" 2>/dev/null || true
wait_for 10 is_active "$window" || fail "the program window is not active again"
xdotool key alt+F4
question=""
for _ in $(seq 100); do
  question=$(xdotool search --all --onlyvisible --pid "$app_pid" --name 'TAVRIN\?$' 2>/dev/null | head -1 || true)
  [ -n "$question" ] && break
  sleep 0.1
done
[ -n "$question" ] || fail "closing the window asked no question"
hints=$(xprop -id "$question" WM_NORMAL_HINTS)
smallest=$(echo "$hints" | sed -n 's/.*minimum size: *//p')
largest=$(echo "$hints" | sed -n 's/.*maximum size: *//p')
[ -n "$smallest" ] && [ "$smallest" = "$largest" ] || fail "the close question may be resized: $hints"
xdotool key Escape
wait_for 10 sh -c "! xwininfo -id $question 2>/dev/null | grep -q IsViewable" ||
  fail "Escape did not close the question"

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
