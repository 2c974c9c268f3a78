#!/usr/bin/env bash
# Runs tests under a sanitizer.
#   scripts/test-sanitized.sh [address] [ctest arguments...]
#     AddressSanitizer and UndefinedBehaviorSanitizer, every test (the default).
#   scripts/test-sanitized.sh thread [ctest arguments...]
#     ThreadSanitizer, the tests that run code on several threads.
set -euo pipefail
cd "$(dirname "$0")/.."
# The checkout: the build folder may be anywhere, so its own files are found from here.
ROOT=$PWD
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
# Test programs whose code runs on several threads, and the tests in them that do (worker
# threads, stream producers, sessions, managers called from many threads, cancellation).
# Left out: ServiceTest.* (the real service at fixed paths and ports, run by the service lane
# only), and tests that only download from the fake hub outside the hub programs (the same
# client and fake hub as DownloadRepoTest and FetchTest).
TARGETS=(vornic_core_tests vornic_ml_tests
         vornic_hub_http_tests vornic_hub_fetch_tests vornic_hub_download_tests vornic_hub_load_tests
         vornic_audio_tests vornic_asr_tests vornic_asr_streaming_tests vornic_asr_qwen3_tests
         vornic_tts_tests vornic_tts_kokoro_tests vornic_tts_pocket_tests
         vornic_diarizer_timeline_tests vornic_diarizer_speaker_tests vornic_diarizer_lseend_tests
         vornic_diarizer_offline_model_tests
         quillo_ondrel_unit_tests vornic_tsan_lock_check)
# Test-name prefixes by area (CMake's regular expressions allow few parentheses, so no groups).
SELECTION=(
  # The lane's own check that it sees the engines' locks taken and released.
  'TsanSeesLocks.'
  # Foundation, runtime and audio.
  'ProgressEmitterTest.' 'AsyncStreamTest.' 'SystemInfoTest.LogOnce' 'ModelTest.Concurrent' 'AudioStream.'
  # Hub: the HTTP client and downloads against fake servers, back-off and stop requests.
  'HttpClient.' 'FetchTest.' 'HubSessionProxy.' 'DownloadRepoTest.' 'LoadModelsTest.'
  # Batch recognition: sources side by side, reset while a transcription runs, the progress
  # stream beside another source's long transcription.
  'AsrManagerTest.SourcesRunSideBySide' 'AsrManagerTest.ResetWaits' 'AsrManagerTest.EveryTranscription'
  'AsrManagerTest.TheProgressStreamBelongs'
  # Streaming recognition: the recogniser thread, sessions, the quiet-time timer, the streaming
  # engines' audio path and readers beside a model call or a download.
  'SlidingWindowTest.' 'SlidingWindowEndToEndTest.' 'BoostingTest.' 'SessionTest.' 'PunctuationCommitLayerTest.'
  'PunctuationCommitLayerDeathTest.' 'Engines/LiveAudioTest.' 'StreamingEouTest.DecodingGoesOnDuringADownload'
  # Decoder-only recogniser: first loads of one model folder side by side.
  'Qwen3AsrModelsTest.SideBySide'
  # Speech text front end: callers on many threads.
  'TtsTextPreprocessorTest.Concurrent' 'KokoroChunkerTest.Concurrent'
  # Kokoro: chunks synthesised side by side, the model cache (a loaded variant beside another's
  # download), per-operation context.
  'ChunkRunnerTest.' 'KokoroSynthesizerTest.' 'SynthesizerContextTest.' 'KokoroTtsManagerTest.'
  'KokoroModelCacheTest.Concurrent' 'KokoroModelCacheDownloadTest.'
  # Flow-matching synthesis: streaming and session workers. These take minutes each under
  # ThreadSanitizer: only those that stop, fail or share the models between workers run here.
  'PocketTtsStreamingTest.AFailureInTheSecondChunk' 'PocketTtsStreamingTest.AReaderThatStops'
  'PocketTtsStreamingTest.CancellingOrDropping' 'PocketTtsStreamingTest.Concurrent'
  'PocketTtsSynthesizerTest.SeedsDecideTheAudioAndRequestsMayRunTogether' 'PocketTtsModelStoreTest.ServesConcurrentReaders'
  'PocketTtsModelStoreDownloadTest.'
  # Diarization: the speaker database and timeline under readers, calls while a recording
  # reports its progress, sessions side by side, the two offline stages and their cancellation.
  'SpeakerManagerTest.Concurrent' 'DiarizerTimelineTest.LookUpsWhileChunksArrive' 'StreamingDiarizerThreadsTest.'
  'LSEENDEngineTest.SessionsOnOneEngineRunSideBySide' 'OfflineDiarizerManagerTest.'
  'OfflineSegmentationTest.Cancellation'
  # Service: accept and answer threads, the serial executor, background loads, fake servers.
  'ServiceSocketTest.' 'ServiceAcceptTest.' 'RequestHandleTest.' 'RequestParseTest.DeeplyNested'
  'SerialExecutorTest.' 'SpeechTest.' 'DictationCleanerTest.' 'LanguageModelClientTest.'
)
CONCURRENT=$(printf '|^%s' "${SELECTION[@]//./\\.}")
CONCURRENT=${CONCURRENT#|}
# libtorch, its OpenMP runtime and the fake servers' HTTP library are not built with
# ThreadSanitizer: their own synchronisation is invisible to it (scripts/tsan.supp). A sanitizer
# option ends at a blank, comma or colon unless its value is quoted, and a quoted value cannot
# hold its own quote mark.
SUPPRESSIONS=$ROOT/scripts/tsan.supp
if [[ $SUPPRESSIONS != *\"* ]]; then
  SUPPRESSIONS="\"$SUPPRESSIONS\""
elif [[ $SUPPRESSIONS != *\'* ]]; then
  SUPPRESSIONS="'$SUPPRESSIONS'"
else
  echo "test-sanitized.sh: the checkout's path holds both kinds of quote mark, which no sanitizer option can: $ROOT" >&2
  exit 1
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNIC_TSAN=ON -DVORNIC_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"
cd "$BUILD_DIR"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$SUPPRESSIONS}
exec ctest --output-on-failure -j "$JOBS" --timeout 900 -R "$CONCURRENT" "$@"
