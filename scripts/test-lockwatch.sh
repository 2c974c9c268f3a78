#!/usr/bin/env bash
# The lock-watch lane: runs the test programs of every engine with scripts/lockwatch preloaded,
# and fails on any place where a lock taken in toolkit code is held, or its thread's log lines are
# held back (AppLogger::HeldBack), while the toolkit's logger or caller code (a log observer, a
# progress handler, a callback) runs.
#   scripts/test-lockwatch.sh [ctest arguments...]
# Exit and killed-process tests are left out: they end processes on purpose mid-work, holding
# whatever they hold. Builds in Release (BUILD_DIR, default build); the report is
# BUILD_DIR/lockwatch/report.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIC_BUILD_TESTS=ON ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$JOBS"
BUILD=$(cd "$BUILD_DIR" && pwd)
OUT=$BUILD/lockwatch
mkdir -p "$OUT"
rm -f "$OUT/report.txt"
g++ -std=c++20 -O1 -fPIC -shared -fno-threadsafe-statics -o "$OUT/lockwatch.so" "$ROOT/scripts/lockwatch/lockwatch.cpp" -ldl
status=0
(cd "$BUILD" && LOCKWATCH_OUT="$OUT/report.txt" LD_PRELOAD="$OUT/lockwatch.so" \
   ctest --output-on-failure -j "$JOBS" --timeout 900 -E 'Exit|Killed' "$@") || status=$?
python3 "$ROOT/scripts/lockwatch/check.py" "$OUT/report.txt" "$BUILD" || status=1
exit $status
