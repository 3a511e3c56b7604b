#!/usr/bin/env bash
# The real program's answers to --help, --version and a wrong argument: on standard output (or
# error), with the right status, without a display, a window, a log or a data folder.
set -uo pipefail
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
run() {  # run NAME ARGS...: status in $work/NAME.rc, output in $work/NAME.out and .err
  local name=$1; shift
  (cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM TAVRIN_DATA_DIR="$work/data" \
     timeout 20 "$exe" "$@" >"$work/$name.out" 2>"$work/$name.err")
  echo $? >"$work/$name.rc"
}
run help --help
run version --version
run toolkit -platform offscreen --version
run bogus --bogus
run stray --force report.pdf

[ "$(cat "$work/help.rc")" = 0 ] || fail "--help ended with $(cat "$work/help.rc"): $(cat "$work/help.err")"
grep -q '^Usage: tavrin' "$work/help.out" || fail "--help printed no usage"
grep -q -- '--customer-display' "$work/help.out" || fail "--help does not list --customer-display"
grep -q 'TAVRIN_DATA_DIR' "$work/help.out" || fail "--help does not list the environment"
[ ! -s "$work/help.err" ] || fail "--help wrote to standard error: $(cat "$work/help.err")"
for name in version toolkit; do
  [ "$(cat "$work/$name.rc")" = 0 ] || fail "$name ended with $(cat "$work/$name.rc"): $(cat "$work/$name.err")"
  grep -Eq '^tavrin [0-9]+\.[0-9]+\.[0-9]+$' "$work/$name.out" || fail "$name printed: $(cat "$work/$name.out")"
done
for name in bogus stray; do
  [ "$(cat "$work/$name.rc")" = 2 ] || fail "$name ended with $(cat "$work/$name.rc"), not 2"
  grep -q 'unknown argument' "$work/$name.err" || fail "$name gave no message: $(cat "$work/$name.err")"
  [ ! -s "$work/$name.out" ] || fail "$name wrote to standard output"
done
grep -q -- '--bogus' "$work/bogus.err" || fail "the message does not name the argument"
[ ! -e "$work/data" ] || fail "answering the command line created the data folder"
echo "switches answered without starting the program"
