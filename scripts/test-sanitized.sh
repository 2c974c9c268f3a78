#!/usr/bin/env bash
# Runs tests under a sanitizer.
#   scripts/test-sanitized.sh [address] [ctest arguments...]
#     AddressSanitizer and UndefinedBehaviorSanitizer, every test (the default).
#   scripts/test-sanitized.sh thread [ctest arguments...]
#     ThreadSanitizer, the tests that run code on several threads.
set -euo pipefail
cd "$(dirname "$0")/.."
KIND=address
if [[ $# -gt 0 && ( $1 == address || $1 == thread ) ]]; then
  KIND=$1
  shift
fi
bash scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}

if [[ $KIND == address ]]; then
  BUILD_DIR=${BUILD_DIR:-build-sanitize}
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNIC_SANITIZE=ON -DVORNIC_BUILD_BENCH=OFF
  cmake --build "$BUILD_DIR" -j "$JOBS"
  cd "$BUILD_DIR"
  # libtorch keeps process-lifetime allocations that are not leaks of ours.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  exec ctest --output-on-failure -j "$JOBS" --timeout 900 "$@"
fi

BUILD_DIR=${BUILD_DIR:-build-tsan}
# Test programs whose code runs on several threads, and the tests in them that do.
TARGETS=(vornic_core_tests vornic_ml_tests vornic_hub_http_tests vornic_hub_fetch_tests vornic_audio_tests
         vornic_asr_tests vornic_tts_tests quillo_ondrel_unit_tests)
CONCURRENT='ProgressEmitter|AsyncStream|HttpClient|FetchTest|ModelTest\.Concurrent|AudioStream\.'
CONCURRENT+='|AsrManagerTest\.(SourcesRunSideBySide|ResetWaits|EveryTranscription)|Concurrent'
CONCURRENT+='|SerialExecutor|ServiceSocket|ServiceAccept|RequestHandle'
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNIC_TSAN=ON -DVORNIC_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"
cd "$BUILD_DIR"
# libtorch's OpenMP runtime is not built with ThreadSanitizer: its own synchronisation is
# invisible to it, so races reported inside it are not ours.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../scripts/tsan.supp}
exec ctest --output-on-failure -j "$JOBS" --timeout 900 -R "$CONCURRENT" "$@"
