#!/usr/bin/env bash
# The lock-watch lane: runs the test programs of every engine with scripts/lockwatch preloaded,
# and fails on any place where a lock taken in toolkit code is held while caller code (a log
# observer, a progress handler, a callback, an override) runs.
#   scripts/test-lockwatch.sh [ctest arguments...]
# Caller code is found by where it lives: the service and the test programs are built with
# function instrumentation (-DVORNIC_LOCKWATCH=ON), the toolkit's libraries without, so that
# every entry into the caller's functions is seen, marked or not. Exit and killed-process tests
# are left out: they end processes on purpose mid-work, holding whatever they hold. Builds in
# Release in a folder of its own (BUILD_DIR, default build-lockwatch); the report is
# BUILD_DIR/lockwatch/report.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-lockwatch}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIC_BUILD_TESTS=ON -DVORNIC_BUILD_BENCH=OFF \
  -DVORNIC_LOCKWATCH=ON ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$JOBS"
BUILD=$(cd "$BUILD_DIR" && pwd)
OUT=$BUILD/lockwatch
mkdir -p "$OUT"
rm -f "$OUT/report.txt"
g++ -std=c++20 -O1 -fPIC -shared -fno-threadsafe-statics -o "$OUT/lockwatch.so" "$ROOT/scripts/lockwatch/lockwatch.cpp" -ldl

# The lane's own check. Every test program must be instrumented, or caller code in it goes
# unseen: each calls the entry hook.
uninstrumented=""
while IFS= read -r program; do
  [ "$(head -c 4 "$program" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  nm -u "$program" 2>/dev/null | grep '__cyg_profile_func_enter' >/dev/null || uninstrumented="$uninstrumented $program"
done < <(find "$BUILD/tests" "$BUILD/apps" -type f -perm -u+x ! -name '*.so' ! -path '*/CMakeFiles/*' 2>/dev/null)
if [ -n "$uninstrumented" ]; then
  echo "lockwatch: the lane's own check failed: built without the instrumentation:$uninstrumented" >&2
  exit 1
fi
# A stand-in toolkit (scripts/lockwatch/probe_*, built with the build's own flags) runs an
# unmarked callback and an override of the caller's with its lock held, a callback inside
# std::call_once, and a callback under the lock of a template of its headers made in the
# caller's program (each is a place), and the first two again after letting its lock go
# (neither is); the caller's own call from a cold part the compiler split off its function is not
# one either. A report naming a file that is not there must be counted too.
PROBE=$BUILD/lockwatch-probe
rm -f "$PROBE/report.txt"
LOCKWATCH_OUT="$PROBE/report.txt" LD_PRELOAD="$OUT/lockwatch.so" "$PROBE/vornic_lockwatch_probe" >/dev/null
probe=$(python3 "$ROOT/scripts/lockwatch/check.py" "$PROBE/report.txt" "$PROBE" || true)
sed "s|$PROBE/vornic_lockwatch_probe|$PROBE/moved_away|g" "$PROBE/report.txt" >"$PROBE/unplaced.txt"
unplaced=$(python3 "$ROOT/scripts/lockwatch/check.py" "$PROBE/unplaced.txt" "$PROBE" || true)
if ! grep -q ' 4 places ' <<<"$probe" || ! grep -q '^=== CALL .* from vornic::probe::Toolkit::callbackUnderLock' <<<"$probe" ||
   ! grep -q '^=== CALL .*CallersSetting::value.* from vornic::probe::Toolkit::overrideUnderLock' <<<"$probe" ||
   ! grep -q '^=== CALL .* from vornic::probe::Toolkit::callbackOnce' <<<"$probe" ||
   ! grep -q '^=== CALL .* from vornic::probe::Channel<int>::handOverUnderLock' <<<"$probe" ||
   grep -q ' 0 places ' <<<"$unplaced" || ! grep -q '^=== UNPLACED' <<<"$unplaced"; then
  printf '%s\n' "$probe" "$unplaced"
  echo "lockwatch: the lane's own check failed: an unmarked callback, an override, a call_once callback and a" \
       "header template's callback under a toolkit lock are not each reported once, or a report it cannot place" \
       "is not counted" >&2
  exit 1
fi
echo "lockwatch: own check passed (the test programs are instrumented; an unmarked callback, an override, a" \
     "call_once callback and a header template's callback under a toolkit lock are each reported; a report it" \
     "cannot place is counted)"

status=0
(cd "$BUILD" && LOCKWATCH_OUT="$OUT/report.txt" LD_PRELOAD="$OUT/lockwatch.so" \
   ctest --output-on-failure -j "$JOBS" --timeout 900 -E 'Exit|Killed' "$@") || status=$?
python3 "$ROOT/scripts/lockwatch/check.py" "$OUT/report.txt" "$BUILD" || status=1
exit $status
