#!/usr/bin/env bash
# The fuzz lane: mutation fuzzing of every reader of outside files on the address-sanitized
# build (scripts/fuzz/fuzz_readers.py says how).
#   scripts/test-fuzz.sh [--self-check] [fuzz_readers.py arguments...]
# The build folder is BUILD_DIR (default build-asan, relative to the checkout or anywhere
# else); failing inputs are kept in $BUILD_DIR/fuzz-failures with each child's output.
# FUZZ_BUDGET (seconds the lane runs for, default 1800), FUZZ_SEED (the regression run's seed),
# MUTANTS (its mutants per reader, default 10), FUZZ_RANDOM_SEED (the seed of the rest, new each
# run unless given; the lane prints it) and JOBS (children at once, default 2) may be set.
#
# --self-check runs only the lane's own check: the driver's probes (a heap overflow inside the
# core library reported, a foreign error told from a refusal, the memory and time limits
# reached), the known inputs of tests/fuzz/cases (one for every reader at least), which must all
# be refused with the reader's own error, the LS-EEND reader as it was before its frame-rate
# check, which the lane must fail on a limit, and the lane with each guard sabotaged, which must
# fail: the driver built without the sanitizer (vornic_fuzz_readers_unsanitized), the driver
# sanitized on a core library built without it (vornic_fuzz_readers_uninstrumented_libraries),
# a driver that swallows every exception, the memory limits off, the time limit off; and in
# every reader, an entry that swallows its reader's errors and one that does not reach its
# reader.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SELF_CHECK=0
if [[ $# -gt 0 && $1 == --self-check ]]; then
  SELF_CHECK=1
  shift
fi
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-asan}
LAUNCHER=()
if command -v ccache > /dev/null; then
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNIC_SANITIZE=ON -DVORNIC_BUILD_BENCH=OFF \
  "${LAUNCHER[@]}"
TARGETS=(vornic_fuzz_readers)
[[ $SELF_CHECK == 1 ]] && TARGETS+=(vornic_fuzz_readers_unsanitized vornic_fuzz_readers_uninstrumented_libraries)
cmake --build "$BUILD_DIR" -j "${BUILD_JOBS:-3}" --target "${TARGETS[@]}"
BUILD=$(cd "$BUILD_DIR" && pwd)
WORK=$BUILD/fuzz
[[ $SELF_CHECK == 1 ]] && WORK=$BUILD/fuzz-self-check-work
FUZZ=(python3 "$ROOT/scripts/fuzz/fuzz_readers.py" --driver "$BUILD/tests/fuzz/vornic_fuzz_readers"
      --work "$WORK" --cases "$ROOT/tests/fuzz/cases" --seed "${FUZZ_SEED:-20261217}"
      --mutants "${MUTANTS:-10}" --budget "${FUZZ_BUDGET:-1800}" --jobs "${JOBS:-2}")
[[ -n ${FUZZ_RANDOM_SEED:-} ]] && FUZZ+=(--random-seed "$FUZZ_RANDOM_SEED")
if [[ $SELF_CHECK == 1 ]]; then
  exec "${FUZZ[@]}" --keep "$BUILD/fuzz-self-check" --self-check \
    --unsanitized-driver "$BUILD/tests/fuzz/vornic_fuzz_readers_unsanitized" \
    --uninstrumented-driver "$BUILD/tests/fuzz/vornic_fuzz_readers_uninstrumented_libraries" "$@"
fi
exec "${FUZZ[@]}" --keep "$BUILD/fuzz-failures" "$@"
