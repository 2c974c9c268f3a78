#!/usr/bin/env bash
# The lock-watch lane: runs the test programs of every engine with scripts/lockwatch preloaded,
# and fails on any place where a lock taken in toolkit code is held while the toolkit's logger or
# caller code (a log observer, a progress handler, a callback, an override) runs.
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

# The lane's own check: a stand-in toolkit library runs an unmarked callback and an override of
# the caller's with its lock held (each is a place), and again after letting it go (neither is).
PROBE=$OUT/probe
rm -rf "$PROBE"
mkdir -p "$PROBE/vornic"
g++ -std=c++20 -O2 -c -o "$PROBE/probe_toolkit.o" "$ROOT/scripts/lockwatch/probe_toolkit.cpp"
ar rcs "$PROBE/vornic/libvornic_probe.a" "$PROBE/probe_toolkit.o"
g++ -std=c++20 -O2 -finstrument-functions -finstrument-functions-exclude-file-list=/usr/ -o "$PROBE/probe" \
  "$ROOT/scripts/lockwatch/probe_caller.cpp" "$PROBE/vornic/libvornic_probe.a"
LOCKWATCH_OUT="$PROBE/report.txt" LD_PRELOAD="$OUT/lockwatch.so" "$PROBE/probe" >/dev/null
probe=$(python3 "$ROOT/scripts/lockwatch/check.py" "$PROBE/report.txt" "$PROBE" || true)
if ! grep -q ' 2 places ' <<<"$probe" || ! grep -q '^=== CALL .* from vornic::probe::Toolkit::callbackUnderLock' <<<"$probe" ||
   ! grep -q '^=== CALL .*CallersSetting::value.* from vornic::probe::Toolkit::overrideUnderLock' <<<"$probe"; then
  printf '%s\n' "$probe"
  echo "lockwatch: the lane's own check failed: an unmarked callback and an override under a toolkit lock are" \
       "not each reported once" >&2
  exit 1
fi
echo "lockwatch: own check passed (an unmarked callback and an override under a toolkit lock are each reported)"

status=0
(cd "$BUILD" && LOCKWATCH_OUT="$OUT/report.txt" LD_PRELOAD="$OUT/lockwatch.so" \
   ctest --output-on-failure -j "$JOBS" --timeout 900 -E 'Exit|Killed' "$@") || status=$?
python3 "$ROOT/scripts/lockwatch/check.py" "$OUT/report.txt" "$BUILD" || status=1
exit $status
