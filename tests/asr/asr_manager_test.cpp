/*
 * Runs the batch recogniser over audio synthesised from scripts of tokens, so that the exact
 * transcript is known beforehand. A script goes through a generator that writes its tokens into
 * samples, fixture models read them back out, and text, timings and confidence are compared with
 * values computed from the same script. Most cases use a fresh manager over one shared model
 * bundle; those that need other models change a copy or write a repository of their own. Where
 * order between threads matters, the main thread reads the progress stream to learn how far the
 * other thread has come, instead of sleeping.
 */
#include "vornic/asr/parakeet/asr_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/asr/asr_test_support.h"
#include "vornic/audio/audio_file.h"
#include "vornic/ml/ml_array_cache.h"

namespace vornic {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using testing::ScriptedToken;

// Computes the timings from the script alone, so a fault in the manager's timing code cannot hide
// in the reference. A frame lasts 0.08 s: a token {22, 4, 3} (id, frame, duration class) starts at
// 4 * 0.08 = 0.32 s and ends at 0.32 + 3 * 0.08 = 0.56 s.
std::vector<TokenTiming> expectedTimings(const std::vector<ScriptedToken>& script) {
  auto vocabulary = testing::fixtureVocabulary();
  std::vector<TokenTiming> timings;
  for (const auto& t : script) {
    double start = t.frame * 0.08;
    // The token text goes through the manager's own normalisation, so this reference checks which
    // token was placed where, not the normalisation itself; TokenTextTimingsAndConfidence checks
    // that with literal strings.
    timings.push_back({AsrManager::normalizedTimingToken(vocabulary.at(t.tokenId)), t.tokenId, start,
                       start + t.durationClass * 0.08, testing::scriptedTokenProbability(t.tokenId)});
  }
  return timings;
}

// Plain mean of the tokens' probabilities. The script must not be empty: the division would be
// 0/0, and a NaN fails the caller's comparison.
float expectedConfidence(const std::vector<ScriptedToken>& script) {
  float sum = 0;
  for (const auto& t : script) sum += testing::scriptedTokenProbability(t.tokenId);
  return sum / static_cast<float>(script.size());
}

// Checks text, every timing and the confidence against the script.
void expectTranscript(const ASRResult& result, const std::vector<ScriptedToken>& script) {
  EXPECT_EQ(result.text, testing::expectedText(script));
  // A fatal assertion here leaves this helper, not the test that called it. It guards the
  // dereferences below, as the size check guards the indexing in the loop.
  ASSERT_TRUE(result.tokenTimings);
  auto expected = expectedTimings(script);
  ASSERT_EQ(result.tokenTimings->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& got = (*result.tokenTimings)[i];
    ASSERT_EQ(got.tokenId, expected[i].tokenId) << "token " << i;
    EXPECT_EQ(got.token, expected[i].token);
    EXPECT_NEAR(got.startTime, expected[i].startTime, 1e-9) << "token " << i;
    EXPECT_NEAR(got.endTime, expected[i].endTime, 1e-9) << "token " << i;
    EXPECT_FLOAT_EQ(got.confidence, expected[i].confidence);
  }
  // The tolerance is wider than for a single token, since a mean of many floats depends on how and
  // in what order they were summed.
  EXPECT_NEAR(result.confidence, expectedConfidence(script), 1e-4);
}

// GoogleTest builds a new fixture object for each test, so decoder states and progress streams
// start fresh, while the models come from one bundle shared between the tests. A test that needs a
// different bundle must copy it before changing it.
class AsrManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_.loadModels(asrtest::sharedV3Bundle()); }
  AsrManager manager_;
};

TEST_F(AsrManagerTest, ShortRecordingBoundaries) {
  // Each entry is token id, encoder frame, duration class. The last token sits on frame 12, the
  // final one of the 13 * 1280 = 16640 samples made below, so that one extra sample decides
  // whether it is heard.
  const std::vector<ScriptedToken> script = {{11, 1, 2}, {22, 4, 3}, {33, 8, 1}, {44, 10, 1}, {55, 12, 1}};
  const auto audio = testing::scriptedAudio(script, 13 * 1280);
  // 16000 samples end half-way through frame 12, before the middle the encoder reads; 16001
  // are aligned to 16640 and the token of frame 12 is found by the end-of-audio flush.
  struct Case {
    int samples;
    size_t tokens;
  };
  for (const Case& c : {Case{16000, 4}, Case{16001, 5}}) {
    std::vector<float> samples(audio.begin(), audio.begin() + c.samples);
    ASRResult result = manager_.transcribe(samples, AudioSource::microphone);
    expectTranscript(result, std::vector<ScriptedToken>(script.begin(), script.begin() + c.tokens));
    // Duration counts the samples handed in, not the aligned ones: 16001 samples give 16001 /
    // 16000 s although the model is fed 16640.
    EXPECT_DOUBLE_EQ(result.duration, c.samples / 16000.0);
    EXPECT_FALSE(result.performanceMetrics || result.ctcDetectedTerms || result.ctcAppliedTerms);
  }
  // One sample below the minimum of 16000, which the first case above shows to be accepted.
  std::vector<float> tooShort(audio.begin(), audio.begin() + 15999);
  EXPECT_THAT([&] { manager_.transcribe(tooShort); },
              ThrowsMessage<ASRError>("Invalid audio data provided. Must be at least 1 second of 16kHz audio."));
  EXPECT_THROW(manager_.transcribe(std::vector<float>{}), ASRError);
}

// Before: a NaN or infinite sample went through the models and came out as text or silence.
TEST_F(AsrManagerTest, NonFiniteSamplesAreRefusedAsInvalidAudio) {
  const std::vector<ScriptedToken> script = {{11, 1, 2}, {22, 4, 3}};
  // 32000 samples fit into one window of 240000, 300000 do not, so both the single-window and the
  // long-audio road are covered.
  for (const int64_t length : {int64_t{32000}, int64_t{300000}}) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
      auto audio = testing::scriptedAudio(script, length);
      // The bad value is the very last sample: a check that stopped early, or looked at the first
      // window alone, would miss it.
      audio[static_cast<size_t>(length - 1)] = bad;
      try {
        manager_.transcribe(audio);
        ADD_FAILURE() << "accepted " << bad << " in " << length << " samples";
      } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
      }
      // The last 32000 samples still contain the bad one, for either length.
      EXPECT_THROW(manager_.transcribeStreamingWindow(std::span(audio).last(32000), AudioSource::system, {},
                                                      TdtStreamWindow{0, std::nullopt, true}),
                   ASRError)
          << "a live window with the sample";
    }
  }
  // A model whose output holds a NaN is an error, not some text: here the fixture encoder
  // passes the audio on, and the window pipeline is called without the entry points' check.
  std::vector<float> window = testing::scriptedAudio(script, 32000);
  // Sample 6 * 1280 + 640 = 8320 is the middle of frame 6, the point the fixture encoder reads; a
  // NaN elsewhere in the frame might not reach its output. The error expected below names that
  // frame.
  window[6 * 1280 + 640] = std::numeric_limits<float>::quiet_NaN();
  TdtDecoderState state(2);
  EXPECT_THAT([&] { manager_.executeMLInferenceWithTimings(window, 32000, std::nullopt, state); },
              ThrowsMessage<ASRError>(HasSubstr("Encoder output at frame 6 holds a value that is not finite")));
  // The state is untouched: a clean transcription still gives the script.
  expectTranscript(manager_.transcribe(testing::scriptedAudio(script, 32000)), script);
}

TEST_F(AsrManagerTest, OneWindowAndJustOverOneWindow) {
  // 187 whole frames take 239360 samples, so every scripted token lies inside the first 240000 and
  // both calls below must give the same transcript.
  const auto script = testing::makeScript(187, 7);
  const auto audio = testing::scriptedAudio(script, 240001);
  auto stream = manager_.transcriptionProgressStream();
  // A new stream delivers 0.0 at once. Reading it here means that whatever comes next was sent by
  // a transcription.
  ASSERT_EQ(stream.next(), 0.0);

  ASRResult one = manager_.transcribe(std::span<const float>(audio.data(), 240000), AudioSource::microphone);
  expectTranscript(one, script);
  bool timedOut = false;
  // The timeout tells an open but silent stream from an ended one: both return no value, but only
  // the silent one sets timedOut. The stream must still be open, as the longer transcription
  // reports to it next.
  EXPECT_FALSE(stream.next(std::chrono::milliseconds(50), &timedOut));
  EXPECT_TRUE(timedOut);  // one window touches no progress

  ASRResult two = manager_.transcribe(audio, AudioSource::microphone);
  expectTranscript(two, script);
  EXPECT_DOUBLE_EQ(two.duration, 240001 / 16000.0);
  std::vector<double> values;
  while (auto v = stream.next()) values.push_back(*v);
  ASSERT_GE(values.size(), 2u);
  // The first window's progress is measured at 238080 samples, which is 186 whole frames, and not
  // at the full 240000; against 240001 samples that is about 0.992.
  EXPECT_DOUBLE_EQ(values.front(), 238080.0 / 240001.0);
  EXPECT_EQ(values.back(), 1.0);
}

TEST_F(AsrManagerTest, FortySecondsAcrossWindowsIsExact) {
  // 500 frames of 1280 samples are exactly the 640000 samples of 40 s, so tokens may fall anywhere
  // up to the end of the recording, window seams included.
  const auto script = testing::makeScript(500, 40);
  ASRResult result = manager_.transcribe(testing::scriptedAudio(script, 40 * 16000), AudioSource::system);
  expectTranscript(result, script);
  EXPECT_DOUBLE_EQ(result.duration, 40.0);
  EXPECT_GT(result.processingTime, 0.0);

  // The JSON form carries the same result.
  nlohmann::ordered_json json = result;
  EXPECT_EQ(json["text"], result.text);
  EXPECT_EQ(json["tokenTimings"].size(), script.size());
  // The whole result must survive the round trip, compared with its own equality; a field left out
  // of either direction of the conversion would show here if it takes part in that equality.
  EXPECT_EQ(asrResultFromJSONString(json.dump()), result);
}

TEST_F(AsrManagerTest, TenMinutesAcrossWindowsIsExact) {
  const auto script = testing::makeScript(7500, 600);
  // No source is named, so this also runs the default argument. 7500 frames are the 9,600,000
  // samples of 600 s; a timing error that adds up from window to window would exceed the 1e-9
  // tolerance here.
  ASRResult result = manager_.transcribe(testing::scriptedAudio(script, 600 * 16000));
  expectTranscript(result, script);
  EXPECT_DOUBLE_EQ(result.duration, 600.0);
}

// Before: every window was padded to 240,000 samples, so a 3 s dictation cost a whole 15 s
// window even when the model takes any length.
TEST(AsrManagerFlexibleLengthTest, EachWindowRunsAtItsOwnLengthWithTheSameTranscript) {
  testing::TempDir dir;
  testing::FixtureTransducerSpec spec;
  // Must be set before the repository is written, as the fixture models are generated from the
  // spec.
  spec.flexibleLength = true;
  testing::writeFixtureRepository(dir / "parakeet-tdt-0.6b-v3", spec);
  AsrManager manager;
  manager.loadModels(asrtest::loadBundle(dir / "parakeet-tdt-0.6b-v3"));

  // The fixture's preprocessor refuses any input but the recording's own frame-rounded length.
  const std::vector<ScriptedToken> shortScript = {{11, 1, 2}, {22, 4, 3}, {33, 8, 1}, {44, 10, 1}, {55, 12, 1}};
  const auto shortAudio = testing::scriptedAudio(shortScript, 13 * 1280);
  for (auto [samples, tokens] : {std::pair{16000, 4}, std::pair{16001, 5}}) {
    std::vector<float> audio(shortAudio.begin(), shortAudio.begin() + samples);
    expectTranscript(manager.transcribe(audio),
                     std::vector<ScriptedToken>(shortScript.begin(), shortScript.begin() + tokens));
  }
  // One whole window, just over one window, and long audio whose last window is short.
  const auto oneWindow = testing::makeScript(187, 7);
  const auto oneWindowAudio = testing::scriptedAudio(oneWindow, 240001);
  expectTranscript(manager.transcribe(std::span<const float>(oneWindowAudio.data(), 240000)), oneWindow);
  expectTranscript(manager.transcribe(oneWindowAudio), oneWindow);
  const auto longScript = testing::makeScript(500, 40);
  expectTranscript(manager.transcribe(testing::scriptedAudio(longScript, 40 * 16000)), longScript);

  // 48000 samples are 37.5 frames, rounded up to 38, so the model gets 48640 samples.
  EXPECT_EQ(AsrManager::modelInputSamples(*manager.preprocessorModel(), 3 * 16000), 38 * 1280);
  // 239999 samples would round up to 188 frames, or 240640 samples, which is more than a window;
  // the result is capped at 240000.
  EXPECT_EQ(AsrManager::modelInputSamples(*manager.preprocessorModel(), 239999), 240000);
  // A fixed-shape model keeps the padded window.
  EXPECT_EQ(AsrManager::modelInputSamples(*asrtest::sharedV3Bundle().preprocessor, 3 * 16000), 240000);
}

// Two threads use each source. Which of the two gets its turn first is left open, so the
// transcripts must be right in either order; decoder state leaking between calls or sources would
// change tokens.
TEST_F(AsrManagerTest, SourcesRunSideBySideAndOneSourceTakesTurns) {
  const auto scriptA = testing::makeScript(400, 1);
  const auto scriptB = testing::makeScript(250, 2);
  const auto scriptC = testing::makeScript(150, 3);
  const auto audioA = testing::scriptedAudio(scriptA, 400 * 1280);
  const auto audioB = testing::scriptedAudio(scriptB, 250 * 1280);
  const auto audioC = testing::scriptedAudio(scriptC, 150 * 1280);
  // Each result is written by one thread and read after the inner scope has closed, where the
  // jthread destructors join. Without that scope the checks below would race with the writers.
  ASRResult a, b, c, d;
  {
    std::jthread t1([&] { a = manager_.transcribe(audioA, AudioSource::microphone); });
    std::jthread t2([&] { b = manager_.transcribe(audioB, AudioSource::system); });
    std::jthread t3([&] { c = manager_.transcribe(audioC, AudioSource::microphone); });
    std::jthread t4([&] { d = manager_.transcribe(audioB, AudioSource::system); });
  }
  expectTranscript(a, scriptA);
  expectTranscript(b, scriptB);
  expectTranscript(c, scriptC);
  expectTranscript(d, scriptB);
}

// Reads a progress stream to its end; an error it ends with is appended as its message.
std::pair<std::vector<double>, std::string> drainProgress(AsyncStream<double>& stream) {
  // Values received before an error are returned together with it, so a caller can check both how
  // far the stream came and how it ended. An empty message stands for a normal end.
  std::vector<double> values;
  try {
    while (auto v = stream.next()) values.push_back(*v);
  } catch (const std::exception& e) {
    return {values, e.what()};
  }
  return {values, ""};
}

// Before: a long system-audio transcription beside a running microphone one ended the
// microphone's progress stream with its own 1.0, or with its own error when it failed, and
// the microphone's later progress went nowhere.
TEST_F(AsrManagerTest, TheProgressStreamBelongsToTheTranscriptionThatStartedIt) {
  // Two minutes: ten windows, so the microphone is still running while the system audio is done.
  const auto micScript = testing::makeScript(1500, 21);
  const auto micAudio = testing::scriptedAudio(micScript, 1500 * 1280);
  const auto systemScript = testing::makeScript(250, 22);
  const auto systemAudio = testing::scriptedAudio(systemScript, 250 * 1280);
  // The failing system call uses the same recording with one bad sample at its end, so it is
  // refused for its content and not for its length.
  auto broken = systemAudio;
  broken.back() = std::numeric_limits<float>::quiet_NaN();

  // A run with nothing beside it supplies the reference values. They start with the stream's
  // opening 0.0, so expected[1] is the progress after the first window.
  auto alone = manager_.transcriptionProgressStream();
  expectTranscript(manager_.transcribe(micAudio, AudioSource::microphone), micScript);
  const auto [expected, aloneError] = drainProgress(alone);
  ASSERT_EQ(aloneError, "");
  ASSERT_GT(expected.size(), 3u);

  auto stream = manager_.transcriptionProgressStream();
  ASSERT_EQ(stream.next(), 0.0);
  ASRResult mic;
  // Declared after the result it writes, so if an assertion below leaves the test early, the
  // thread is joined before that result is destroyed.
  std::jthread microphone([&] { mic = manager_.transcribe(micAudio, AudioSource::microphone); });
  // The microphone's first window is done: it holds the stream and has nine windows to go.
  ASSERT_EQ(stream.next(), expected[1]);
  // Both system calls, the failing one and the successful one, run while the microphone owns the
  // stream. Neither an error nor a 1.0 of theirs may appear in it.
  EXPECT_THAT([&] { manager_.transcribe(broken, AudioSource::system); },
              ThrowsMessage<ASRError>(HasSubstr("Invalid audio data provided")));
  expectTranscript(manager_.transcribe(systemAudio, AudioSource::system), systemScript);
  microphone.join();
  expectTranscript(mic, micScript);
  auto [values, error] = drainProgress(stream);
  EXPECT_EQ(error, "");
  // Puts back the two values already read, 0.0 and the first window's, so the complete sequence
  // can be compared with that of the undisturbed run.
  values.insert(values.begin(), {0.0, expected[1]});
  EXPECT_EQ(values, expected);

  // The stream was let go: the next long transcription, of either source, reports to a new one.
  auto next = manager_.transcriptionProgressStream();
  expectTranscript(manager_.transcribe(systemAudio, AudioSource::system), systemScript);
  const auto [systemValues, systemError] = drainProgress(next);
  EXPECT_EQ(systemError, "");
  ASSERT_EQ(systemValues.size(), 3u);
  EXPECT_EQ(systemValues.back(), 1.0);
}

TEST_F(AsrManagerTest, EveryTranscriptionLeavesItsSourceFreshlyPrimed) {
  // Taken before the microphone runs, to show afterwards that the system source kept the very same
  // array and was not merely given an equal one.
  TdtDecoderState systemBefore = manager_.systemDecoderState();
  const auto script = testing::makeScript(150, 9);
  manager_.transcribe(testing::scriptedAudio(script, 150 * 1280), AudioSource::microphone);
  TdtDecoderState mic = manager_.microphoneDecoderState();
  // The fixture decoder counts its runs in h[0] and keeps the last label in c[0].
  EXPECT_EQ(mic.hiddenState.floatAt(0), 1.0f);
  EXPECT_EQ(mic.cellState.floatAt(0), 0.0f);
  // Nothing of the finished recording may remain: a last token or a cached predictor output would
  // influence the first token of the next one.
  EXPECT_FALSE(mic.lastToken || mic.predictorOutput || mic.timeJump);
  TdtDecoderState system = manager_.systemDecoderState();
  EXPECT_TRUE(system.hiddenState.sameObject(systemBefore.hiddenState));
  // A count of 0 means the decoder never ran on the system state, against 1 for the microphone,
  // whose single run is the priming after its transcription.
  EXPECT_EQ(system.hiddenState.floatAt(0), 0.0f);
}

TEST_F(AsrManagerTest, CleanupUnloadsUntilModelsAreLoadedAgain) {
  const auto script = testing::makeScript(150, 4);
  const auto audio = testing::scriptedAudio(script, 150 * 1280);
  EXPECT_TRUE(manager_.isAvailable());
  manager_.cleanup();
  EXPECT_FALSE(manager_.isAvailable());
  EXPECT_THAT([&] { manager_.transcribe(audio); },
              ThrowsMessage<ASRError>("AsrManager not initialized. Call initialize() first."));
  // Setting up a decoder state needs the models too, so it is refused after cleanup() in the same
  // way as a transcription.
  EXPECT_THROW(manager_.initializeDecoderState(AudioSource::system), ASRError);
  manager_.loadModels(asrtest::sharedV3Bundle());
  expectTranscript(manager_.transcribe(audio), script);
  // Unlike cleanup(), reset() keeps the models: the recogniser stays available and transcribes
  // without another load.
  manager_.reset();
  EXPECT_TRUE(manager_.isAvailable());
  expectTranscript(manager_.transcribe(audio), script);
}

// Before: reset() did not wait for a running transcription of the source, which then wrote
// its old, primed decoder state over the fresh one.
TEST_F(AsrManagerTest, ResetWaitsForARunningTranscriptionOfTheSource) {
  const auto script = testing::makeScript(500, 40);
  const auto audio = testing::scriptedAudio(script, 40 * 16000);
  auto stream = manager_.transcriptionProgressStream();
  // The opening 0.0 has to be taken out first; otherwise the next read would return at once,
  // before the transcription had done a window.
  ASSERT_EQ(stream.next(), 0.0);
  ASRResult result;
  std::jthread transcription([&] { result = manager_.transcribe(audio, AudioSource::microphone); });
  // The first window's progress: two windows are still to come.
  ASSERT_TRUE(stream.next());
  // Called in the middle of the recording, this has to block until the transcription is through.
  // Cutting in would lose tokens of the script; returning early would let the transcription leave
  // a count of 1 where 0 is expected below.
  manager_.reset();
  transcription.join();
  expectTranscript(result, script);
  // Fresh and unprimed: the fixture decoder counts its runs in h[0].
  EXPECT_EQ(manager_.microphoneDecoderState().hiddenState.floatAt(0), 0.0f);
}

TEST(AsrManagerWithoutModelsTest, RefusesEvenShortAudioAsNotInitialized) {
  AsrManager manager;
  EXPECT_FALSE(manager.isAvailable());
  // Two layers are the default before a model is loaded; the small fused model further down
  // changes it to 1.
  EXPECT_EQ(manager.decoderLayerCount(), 2);
  // Ten samples are also too short. The message shows that the missing models are checked before
  // the length, so the caller learns of the more basic mistake.
  EXPECT_THAT([&] { manager.transcribe(std::vector<float>(10)); },
              ThrowsMessage<ASRError>("AsrManager not initialized. Call initialize() first."));
}

TEST_F(AsrManagerTest, StreamingWindowsCarryStateAndDropRepeatedTokens) {
  const std::vector<ScriptedToken> script = {{31, 2, 1}, {32, 5, 2}, {33, 9, 1}, {34, 14, 1}};
  const auto audio = testing::scriptedAudio(script, 16 * 1280);
  // The chunk calls carry decoder state from one to the next, so the source has to start from a
  // known one.
  manager_.resetDecoderState();
  // A first window of 20000 samples is aligned to 20480 (16 frames), a later one is not.
  std::vector<float> first(audio.begin(), audio.begin() + 20000);
  // 480 zeros fill the 20000 samples up to 20480. The last token is on frame 14, whose middle is
  // sample 18560, so it lies in the real audio and not in the padding.
  auto chunk = manager_.transcribeChunk(first, AudioSource::microphone, {}, false);
  EXPECT_EQ(chunk.tokens, (std::vector<int>{31, 32, 33, 34}));
  EXPECT_EQ(chunk.timestamps, (std::vector<int>{2, 5, 9, 14}));
  EXPECT_EQ(chunk.encoderSequenceLength, 17);  // 20480 samples -> 129 mel frames -> 17
  TdtDecoderState state = manager_.microphoneDecoderState();
  // In contrast to a whole transcription, a chunk leaves its last token and predictor output in
  // the source's state, for the next window to continue from.
  EXPECT_EQ(state.lastToken, 34);
  EXPECT_TRUE(state.predictorOutput);

  // The same audio again: the tokens repeat the previous ones and are dropped.
  auto again = manager_.transcribeChunk(first, AudioSource::microphone, chunk.tokens, true);
  EXPECT_TRUE(again.tokens.empty());
  EXPECT_TRUE(again.timestamps.empty());
  // 20000 samples make 126 mel frames, and an eighth of that, rounded up, is 16: one less than for
  // the aligned window.
  EXPECT_EQ(again.encoderSequenceLength, 16);  // 20000 samples, not aligned
}

// A window longer than the model input used to be passed on and lose its end.
TEST_F(AsrManagerTest, WindowsLongerThanTheModelInputAreRefused) {
  std::vector<float> tooLong(240001, 0.0f);
  EXPECT_THAT([&] { manager_.transcribeChunk(tooLong, AudioSource::system, {}, true); },
              ThrowsMessage<ASRError>(HasSubstr("exceeds the model input of 240000 samples")));
  // The same limit holds when the window pipeline is called directly, without the chunk entry
  // point before it.
  TdtDecoderState state(2);
  EXPECT_THROW(manager_.executeMLInferenceWithTimings(tooLong, std::nullopt, std::nullopt, state), ASRError);
}

TEST_F(AsrManagerTest, FilesInMemoryAndDiskBackedGiveTheSameText) {
  testing::TempDir tmp;
  // Points temporary files at this test's own folder, so the scans below can find what the
  // disk-backed road leaves behind. It has to be set before any transcription here.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const auto script = testing::makeScript(300, 12);
  testing::writeFile(tmp / "dictation.wav", testing::pcm16Wav(testing::scriptedAudio(script, 300 * 1280)));

  expectTranscript(manager_.transcribe(tmp / "dictation.wav"), script);

  ASRConfig diskConfig;
  // A threshold of 0 sends even this 24 s file down the disk-backed road, which the leftover scan
  // below depends on to mean anything.
  diskConfig.streamingThreshold = 0;
  AsrManager disk(diskConfig);
  disk.loadModels(asrtest::sharedV3Bundle());
  expectTranscript(disk.transcribe(tmp / "dictation.wav"), script);
  // Counts names that begin with the prefix: rfind with position 0 can match nowhere but at the
  // start.
  size_t leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    leftovers += entry.path().filename().string().rfind("vornic-streaming-", 0) == 0;
  EXPECT_EQ(leftovers, 0u);

  // Too short on the disk-backed road: invalid audio, and the temporary file is gone too.
  testing::writeFile(tmp / "short.wav", testing::pcm16Wav(std::vector<float>(15000, 0.0f)));
  EXPECT_THAT([&] { disk.transcribeDiskBacked(tmp / "short.wav"); },
              ThrowsMessage<ASRError>(HasSubstr("Invalid audio data provided")));
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_NE(entry.path().filename().string().rfind("vornic-streaming-", 0), 0u);

  // A file that cannot be decoded is reported as an audio file error naming the file, not turned
  // into a recogniser error.
  testing::writeFile(tmp / "notes.wav", "not audio at all");
  EXPECT_THAT([&] { manager_.transcribe(tmp / "notes.wav"); }, ThrowsMessage<AudioFileError>(HasSubstr("notes.wav")));
}

TEST_F(AsrManagerTest, PcmBufferIsConvertedThenTranscribed) {
  // 200 frames are 256000 samples, more than one window, so the buffer's samples also pass through
  // the long-audio road.
  const auto script = testing::makeScript(200, 13);
  const auto samples = testing::scriptedAudio(script, 200 * 1280);
  expectTranscript(manager_.transcribe(AudioPCMBuffer::fromMonoFloats(samples, 16000.0), AudioSource::system), script);
}

TEST_F(AsrManagerTest, MismatchedModelVersionIsReportedByName) {
  // A copy, so that the changed version does not reach the other tests through the shared bundle.
  AsrModels ctc = asrtest::sharedV3Bundle();
  ctc.version = AsrModelVersion::ctcJa;
  manager_.loadModels(ctc);
  // One second of silence passes the length and value checks, so the call gets as far as the
  // version check on decoding.
  std::vector<float> audio(16000, 0.0f);
  // The cache serves the whole process and may already hold arrays of this shape from earlier
  // tests, hence a comparison with the count before the failure and not with a fixed number.
  const size_t pooled = sharedMLArrayCache().pooledCount({1, 240000}, MultiArrayDataType::Float32);
  EXPECT_THAT([&] { manager_.transcribe(audio); },
              ThrowsMessage<ASRError>("ASR processing failed: CTC-only model .ctcJa does not support TDT decoding. "
                                      "Use CtcJaManager instead."));
  // The window's pooled input array went back to the pool despite the failure.
  EXPECT_EQ(sharedMLArrayCache().pooledCount({1, 240000}, MultiArrayDataType::Float32), pooled);
  // A v3 decoder over an encoder of the small model's width.
  AsrModels small = asrtest::sharedV3Bundle();
  small.version = AsrModelVersion::tdtCtc110m;
  small.encoder.reset();
  manager_.loadModels(small);
  EXPECT_THAT([&] { manager_.transcribe(audio); },
              ThrowsMessage<ASRError>(HasSubstr("Invalid encoder output")));
}

TEST(AsrManagerFusedTest, SmallFusedModelTranscribes) {
  testing::TempDir dir;
  testing::FixtureTransducerSpec spec;
  spec.fused = true;
  spec.encoderHidden = 512;
  spec.decoderLayers = 1;
  spec.blankId = 1024;
  testing::writeFixtureRepository(dir / "parakeet-tdt-ctc-110m", spec);
  AsrManager manager;
  manager.loadModels(asrtest::loadBundle(dir / "parakeet-tdt-ctc-110m", AsrModelVersion::tdtCtc110m));
  // The layer count follows the loaded models, and the decoder state must be created to match; a
  // state left at the default two layers would not fit this decoder.
  EXPECT_EQ(manager.decoderLayerCount(), 1);
  EXPECT_EQ(manager.microphoneDecoderState().layers(), 1);
  const auto script = testing::makeScript(400, 5, 1000);
  expectTranscript(manager.transcribe(testing::scriptedAudio(script, 400 * 1280)), script);
}

TEST_F(AsrManagerTest, TokenTextTimingsAndConfidence) {
  AsrModels models = asrtest::sharedV3Bundle();
  // U+2581 is the SentencePiece mark for the start of a word and becomes a space. Entry 4 is empty
  // and entry 5 is nothing but white space, for the edge cases below.
  models.vocabulary = {{1, "\u2581he"}, {2, "llo"}, {3, "\u2581world"}, {4, ""}, {5, "\u2581 "}};
  manager_.loadModels(models);
  EXPECT_EQ(manager_.convertTokensToText({1, 2, 3}), "hello world");
  // Id 99 is not in the vocabulary and is skipped in the text, while the timings further down keep
  // it under the name token_99 so that their count still matches.
  EXPECT_EQ(manager_.convertTokensToText({1, 99, 4, 2}), "hello");
  // White space at both ends is trimmed, however many blank tokens produced it.
  EXPECT_EQ(manager_.convertTokensToText({5, 1, 5, 5}), "he");
  EXPECT_EQ(manager_.convertTokensToText({}), "");

  // With no durations given, a token ends where the next one starts: 11 * 0.08 = 0.88 s. The last
  // has no successor and gets one frame, ending at 0.96 s.
  auto timings = manager_.createTokenTimings({1, 99}, {10, 11}, {0.5f, 0.6f});
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_EQ(timings[0].token, " he");
  EXPECT_EQ(timings[1].token, "token_99");
  EXPECT_NEAR(timings[0].endTime, 0.88, 1e-9);
  EXPECT_NEAR(timings[1].startTime, 0.88, 1e-9);
  EXPECT_NEAR(timings[1].endTime, 0.96, 1e-9);
  // Frames out of order: token 2 at frame 10 comes first and ends at token 1's start, 15 * 0.08 =
  // 1.2 s. The end rule must therefore run on the sorted list.
  timings = manager_.createTokenTimings({1, 2}, {15, 10}, {0.5f, 0.6f});
  EXPECT_EQ(timings[0].tokenId, 2);  // sorted by time
  EXPECT_NEAR(timings[0].endTime, 1.2, 1e-9);
  EXPECT_NEAR(timings[1].endTime, 1.28, 1e-9);
  timings = manager_.createTokenTimings({1, 2}, {10, 11}, {0.5f, 0.6f}, {0, 3});
  EXPECT_NEAR(timings[0].endTime, 0.88, 1e-9);  // duration 0: next-timestamp rule
  EXPECT_NEAR(timings[1].endTime, 0.88 + 0.24, 1e-9);
  // Two tokens but one timestamp: lists that do not match give no timings at all, rather than some
  // paired wrongly.
  EXPECT_TRUE(manager_.createTokenTimings({1, 2}, {10}, {0.5f, 0.6f}).empty());

  EXPECT_FLOAT_EQ(manager_.calculateConfidence(2, false, {0.9f, 0.95f}), 0.925f);
  // The mean of 0.03 is raised to the floor of 0.1.
  EXPECT_FLOAT_EQ(manager_.calculateConfidence(2, false, {0.02f, 0.04f}), 0.1f);
  // Three tokens against two confidences: no mean can be trusted, so a neutral 0.5 is returned.
  EXPECT_FLOAT_EQ(manager_.calculateConfidence(3, false, {0.9f, 0.95f}), 0.5f);
  EXPECT_FLOAT_EQ(manager_.calculateConfidence(0, true, {}), 0.1f);
}

TEST_F(AsrManagerTest, DuplicateTokensAtWindowBoundaries) {
  struct Case {
    std::vector<int> previous;
    std::vector<int> current;
    std::vector<int> deduped;
    int removed;
  };
  // A repeated run is cut from the front of the new tokens, with anything before it: in the third
  // case 3, 4 is found after a 9, so three tokens go. A single repeated token is cut for 7883 and
  // 7952 but kept for 4, since an ordinary token may really occur twice.
  const Case cases[] = {
      {{5, 6, 7, 8}, {7, 8, 9}, {9}, 2},
      {{1, 7883}, {7883, 40, 41}, {40, 41}, 1},
      {{1, 2, 3, 4}, {9, 3, 4, 5}, {5}, 3},
      {{7952}, {7952, 3, 4}, {3, 4}, 1},
      {{4}, {4, 5}, {4, 5}, 0},
      {{1, 2}, {3, 4}, {3, 4}, 0},
  };
  for (const auto& c : cases) {
    auto [deduped, removed] = manager_.removeDuplicateTokenSequence(c.previous, c.current, 12);
    EXPECT_EQ(deduped, c.deduped);
    EXPECT_EQ(removed, c.removed);
  }
}

TEST(AsrManagerStaticsTest, FrameAlignmentAndEncoderInput) {
  auto [aligned, length] = AsrManager::frameAlignedAudio(std::vector<float>(20000, 1.0f), true);
  EXPECT_EQ(length, 20480);
  EXPECT_EQ(aligned.size(), 20480u);
  EXPECT_EQ(aligned.back(), 0.0f);
  EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(20000, 1.0f), false).second, 20000);
  // 239000 samples are 186.7 frames; 187 frames still fit into the 240000-sample window. One
  // sample more than 187 frames would need 188, or 240640 samples, so the audio is left as it is.
  EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(239000, 1.0f), true).second, 239360);  // 187 frames
  EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(239361, 1.0f), true).second, 239361);  // 188: no

  const AsrModels& models = asrtest::sharedV3Bundle();
  // Stands for the preprocessor's input, which serves as the fallback. The partial output below
  // lacks the mel length, so the 7 found in the encoder input can only have come from here.
  auto original = AsrManager::createFeatureProvider({{"audio_signal", MultiArray({1, 4}, MultiArrayDataType::Float32)},
                                                    {"mel_length", AsrManager::createScalarArray(7)}});
  auto partial = AsrManager::createFeatureProvider({{"mel", MultiArray({1, 128, 1501}, MultiArrayDataType::Float32)}});
  auto encoderInput = AsrManager::prepareEncoderInput(*models.encoder, partial, *original);
  EXPECT_EQ(encoderInput->multiArray("mel_length").intAt(0), 7);
  auto nothing = AsrManager::createFeatureProvider({{"other", MultiArray({1}, MultiArrayDataType::Float32)}});
  // When neither source has the input, the message lists the names of both, so a mismatch between
  // model files can be read from the error alone.
  EXPECT_THAT([&] { AsrManager::prepareEncoderInput(*models.encoder, nothing, *original); },
              ThrowsMessage<ASRError>("ASR processing failed: Missing required encoder input: mel. Available inputs: "
                                      "other, fallback inputs: audio_signal, mel_length"));
}

}  // namespace
}  // namespace vornic
