#!/usr/bin/env bash
# The fuzz lane: mutation fuzzing of every reader of outside files on the address-sanitized
# build (scripts/fuzz/fuzz_readers.py says how).
#   scripts/test-fuzz.sh [--self-check] [fuzz_readers.py arguments...]
# The build folder is BUILD_DIR (default build-asan, relative to the checkout or anywhere
# else); failing inputs are kept in $BUILD_DIR/fuzz-failures with each child's output.
# MUTANTS (default 40 per reader), FUZZ_SEED and JOBS (default 2) may be set.
#
# --self-check runs only the lane's own check: the known inputs of tests/fuzz/cases (among them
# the LS-EEND metadata whose frame rate, hop and subsampling do not make the sample rate),
# which must all end in the reader's own refusal, and then the same frame rate through a copy of
# the reader without that check, which the lane must fail as past its memory or time limit.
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
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNIC_SANITIZE=ON -DVORNIC_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target vornic_fuzz_readers
BUILD=$(cd "$BUILD_DIR" && pwd)
FUZZ=(python3 "$ROOT/scripts/fuzz/fuzz_readers.py" --driver "$BUILD/tests/fuzz/vornic_fuzz_readers"
      --work "$BUILD/fuzz" --cases "$ROOT/tests/fuzz/cases" --seed "${FUZZ_SEED:-20261217}"
      --mutants "${MUTANTS:-40}" --jobs "${JOBS:-2}")
if [[ $SELF_CHECK == 0 ]]; then
  exec "${FUZZ[@]}" --keep "$BUILD/fuzz-failures" "$@"
fi

# The known inputs: every one must be refused cleanly.
"${FUZZ[@]}" --keep "$BUILD/fuzz-self-check" --cases-only "$@"
# The same metadata through the reader as it was before its check: the lane must fail it.
if "${FUZZ[@]}" --keep "$BUILD/fuzz-self-check-unchecked" --cases-only --reader lseend-metadata-unchecked "$@"; then
  echo "fuzz self-check: the lane passed the LS-EEND metadata that pads without bound" >&2
  exit 1
fi
grep -l "over its memory limit\|over its time limit" "$BUILD"/fuzz-self-check-unchecked/*.log > /dev/null || {
  echo "fuzz self-check: the unchecked LS-EEND metadata failed, but not on a limit" >&2
  exit 1
}
echo "fuzz self-check: passed (the known inputs are refused; the unchecked reader is failed on its limit)"
