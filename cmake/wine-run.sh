#!/usr/bin/env bash
# Runs one Windows program under Wine for ctest (the cross build's
# CMAKE_CROSSCOMPILING_EMULATOR) and passes on its output and exit status.
#
# The program's output goes through a file rather than straight to ctest:
# Wine starts helper processes of its own (services, the desktop process)
# from whichever program needs them first, and they inherit that program's
# output and keep it open until the Wine server ends. Had they inherited
# ctest's pipe, ctest would wait for it for ever; a file is simply left
# behind.
set -u
WINE="${TZ_WINE64:-}"
if [ -z "$WINE" ]; then
  if [ -x /usr/lib/wine/wine64 ]; then WINE=/usr/lib/wine/wine64; else WINE=wine64; fi
fi
out="$(mktemp "${TMPDIR:-/tmp}/tz_wine_run.XXXXXX")"
"$WINE" "$@" >"$out" 2>&1 </dev/null &
pid=$!
# Now and then a test program under Wine does not end at all once its
# tests are done: seen in the camera session tests, always after Google
# Test's summary, never on Linux. A watchdog gives a program whose summary
# is out GRACE seconds to end, then kills it (status 137, judged below).
GRACE="${TZ_WINE_EXIT_GRACE:-30}"
(
  while kill -0 "$pid" 2>/dev/null; do
    if grep -q '^\[  PASSED  \]' "$out"; then
      sleep "$GRACE"
      echo "did not end within $GRACE s of its summary, killed" >"$out.hung"
      kill -9 "$pid" 2>/dev/null
      exit 0
    fi
    sleep 1
  done
) >/dev/null 2>&1 &
watchdog=$!
wait "$pid" 2>/dev/null
status=$?
kill "$watchdog" 2>/dev/null
cat "$out"
if [ -f "$out.hung" ]; then
  echo "wine-run.sh: $(cat "$out.hung")"
  rm -f "$out.hung"
fi
# On a loaded machine a test program under Wine is now and then killed
# (SIGKILL, status 137) while it ends, after every one of its tests has
# passed; it has been seen in several programs, at their exit only, and
# never on Linux; the watchdog above kills one that does not end. A run
# whose Google Test summary says every test passed and none failed
# therefore counts as passed, with a line saying so. Any other status, or a
# kill before the summary, stands.
if [ "$status" -eq 137 ] && grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; then
  echo "wine-run.sh: killed while ending, after all its tests passed; counted as passed"
  status=0
fi
rm -f "$out"
exit $status
