#!/usr/bin/env bash
# Installs what the build needs, builds everything in Release with tests, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# An include that goes up a layer fails before anything is built.
python3 scripts/check-layers.py
# A place that runs caller code must be shown safe at exit (a row of the destroyed-engine test) or
# listed with its reason.
python3 scripts/check-caller-code.py
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIC_BUILD_TESTS=ON -DVORNIC_BUILD_BENCH=ON ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 600 "$@"
