#!/usr/bin/env bash
# Installs what the build needs, builds the service in Release and starts it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIC_BUILD_TESTS=OFF -DVORNIC_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"
if [ -x "$BUILD_DIR/apps/quillo_ondrel/quillo_ondrel" ]; then
  exec "$BUILD_DIR/apps/quillo_ondrel/quillo_ondrel" "$@"
fi
echo "The voice service is not built yet; the toolkit libraries were built." >&2
