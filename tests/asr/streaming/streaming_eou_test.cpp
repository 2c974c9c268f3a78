/*
 * The tests drive the streaming end-of-utterance recogniser and its parts against small fixture
 * models whose answers are scripted. A rule reads {chunk, frame, previous token, emitted token},
 * where -1 accepts whatever token came before, so a test decides what is heard without real
 * speech. Chunk sizes, vocabulary and decoder are checked alone first, then the engine as a whole:
 * samples are appended to a buffer, full chunks go through encoder and decoder, and finish() pads
 * and decodes the rest. Encoder caches, decoder state and tokens carry over from chunk to chunk,
 * so the order of calls and the chunk index decide which rule applies. Decoding needs loaded
 * models, while buffering does not.
 */
#include "vornic/asr/streaming/streaming_eou_asr_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <thread>
#include <nlohmann/json.hpp>

#include "tests/support/fake_hub.h"
#include "tests/support/fixture_model.h"
#include "tests/support/fixture_streaming_eou.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/patience.h"
#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/streaming/rnnt_decoder.h"
#include "vornic/asr/streaming/tokenizer.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::EouJointRule;
using testing::FixtureEouSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Level = AppLogger::Level;

// Also the decoder's last token after a reset, so a rule keyed on it matches while no token has
// been emitted yet.
constexpr int kBlank = 1026;
constexpr int kEou = 1024;

// ---- Chunk sizes ----

TEST(StreamingChunkSizeTest, EveryPropertyOfEverySize) {
  // chunk - shift is the overlap kept for the next chunk: 1280, 4960 and 0 samples. The duration
  // follows the chunk and not the size's name: ms320 advances by 5120 samples (320 ms at 16 kHz)
  // but reads 10080, which is 630 ms.
  struct Row {
    StreamingChunkSize size;
    int chunk, shift, mel, valid, ms, pre;
    const char* folder;
  };
  for (const Row& r : {Row{StreamingChunkSize::ms160, 2560, 1280, 17, 2, 160, 16, "160ms"},
                       Row{StreamingChunkSize::ms320, 10080, 5120, 64, 4, 630, 9, "320ms"},
                       Row{StreamingChunkSize::ms1280, 20480, 20480, 129, 16, 1280, 16, "1280ms"}}) {
    EXPECT_EQ(r.size.chunkSamples(), r.chunk);
    EXPECT_EQ(r.size.shiftSamples(), r.shift);
    EXPECT_EQ(r.size.melFrames(), r.mel);
    // One mel frame per 160 samples and one more for the edge: 2560 / 160 + 1 = 17, 10080 / 160 +
    // 1 = 64, 20480 / 160 + 1 = 129.
    EXPECT_EQ(r.size.melFrames(), r.size.chunkSamples() / 160 + 1);
    EXPECT_EQ(r.size.validOutputLen(), r.valid);
    EXPECT_EQ(r.size.durationMs(), r.ms);
    EXPECT_EQ(r.size.preCacheSize(), r.pre);
    EXPECT_EQ(r.size.modelSubdirectory(), r.folder);
  }
}

// ---- Vocabulary ----

class TokenizerTest : public ::testing::Test {
 protected:
  // The counter gives each call a file of its own, so one test can hold several vocabularies. The
  // stream is a temporary, closed at the end of its statement, so the text is on disk before the
  // path is returned.
  fs::path write(const std::string& text) {
    auto path = dir_ / ("vocab" + std::to_string(++n_) + ".json");
    std::ofstream(path) << text;
    return path;
  }
  testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(TokenizerTest, DecodesPiecesWithWordMarks) {
  Tokenizer tokenizer(write(R"({"0": "\u2581he", "1": "llo", "2": "\u2581world", "x12": "no", "+7": "\u2581seven",
                               "8": "\t\u00a0tabbed", "9": "\u2581\u2581two", "10": "line\n"})"));
  EXPECT_EQ(tokenizer.decode({0, 1, 2}), "hello world");
  EXPECT_EQ(tokenizer.decode({2, 0, 1}), "world hello");
  // An id without a piece adds nothing, not even a space, so the two halves of a word still join
  // around it.
  EXPECT_EQ(tokenizer.decode({0, 1024, 1}), tokenizer.decode({0, 1}));
  EXPECT_EQ(tokenizer.decode({}), "");
  EXPECT_EQ(tokenizer.decode({7}), "seven");
  EXPECT_EQ(tokenizer.decode({8}), "tabbed") << "tabs and no-break spaces are trimmed";
  EXPECT_EQ(tokenizer.decode({0, 9}), "he  two") << "adjacent marks stay two spaces";
  EXPECT_EQ(tokenizer.decode({10}), "line\n") << "line breaks are not trimmed";
  // Eight names in the file, less "x12".
  EXPECT_EQ(tokenizer.size(), 7u);
  // Of two names for one id, the later in the file wins.
  EXPECT_EQ(Tokenizer(write(R"({"+7": "a", "7": "b"})")).decode({7}), "b");
  // '+' sorts before '7', so reading the names in sorted order instead of file order would give
  // "b" here.
  EXPECT_EQ(Tokenizer(write(R"({"7": "b", "+7": "a"})")).decode({7}), "a");
  // The first name does not fit 64 bits: it must be passed over without an exception, and must not
  // keep the negative id after it from being read.
  EXPECT_EQ(Tokenizer(write(R"({"99999999999999999999": "big", "-3": "neg"})")).decode({-3}), "neg");
  // Ids beyond the range of int name no token a decoder can produce and are not counted.
  EXPECT_EQ(Tokenizer(write(R"({"3000000000": "far", "1": "a"})")).size(), 1u);
}

TEST_F(TokenizerTest, RefusesWhatIsNotAnObjectOfText) {
  // One case each for broken syntax, an array, a bare number, a non-text value after a good one,
  // and null. A single bad value refuses the whole file.
  for (const char* text : {"not json", "[\"a\"]", "42", R"({"0": "a", "1": 5})", R"({"0": null})"}) {
    auto path = write(text);
    EXPECT_THROW(Tokenizer{path}, TokenizerError) << text;
  }
  EXPECT_THAT([&] { Tokenizer{dir_ / "missing.json"}; },
              ::testing::ThrowsMessage<TokenizerError>(HasSubstr("missing.json")));
}

// ---- Decoder ----

// An encoder output [1, hidden, frames] as the fixture encoder writes it for one chunk.
MultiArray encoderOutput(int chunk, int frames, int hidden = 512) {
  MultiArray out({1, hidden, frames}, MultiArrayDataType::Float32);
  for (int t = 0; t < frames; ++t) {
    // Channel 0 carries the chunk and channel 1 the frame, both counted from one: frame 3 of chunk
    // 1 holds 2 and 4. The scripted joint finds its rule from these.
    out.setFloat({0, 0, t}, static_cast<float>(chunk + 1));
    out.setFloat({0, 1, t}, static_cast<float>(t + 1));
  }
  return out;
}

class RnntDecoderTest : public ::testing::Test {
 protected:
  // Writes the models to a new folder each time, so two decoders in one test keep separate
  // scripts.
  RnntDecoder make(const FixtureEouSpec& spec) {
    auto folder = dir_ / ("m" + std::to_string(++n_));
    testing::writeFixtureEouModels(folder, spec);
    return RnntDecoder(Model::load(folder / "decoder.mlmodelc"), Model::load(folder / "joint_decision.mlmodelc"));
  }
  testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(RnntDecoderTest, FrameBoundsSymbolsPerFrameAndEndOfUtterance) {
  FixtureEouSpec spec;
  // On frame 0 blank leads to 7 and 7 to 9; two symbols are the limit for a frame, so decoding
  // moves on with 9 as the previous token and frame 1 gives 12. The rule on frame 3 lies beyond
  // the bound of 2 used first.
  spec.rules = {{0, 0, kBlank, 7}, {0, 0, 7, 9}, {0, 0, 9, 11},  // 11 is never asked for
                {0, 1, 9, 12}, {0, 3, -1, 15}};
  auto decoder = make(spec);
  auto result = decoder.decodeWithEOU(encoderOutput(0, 5), 0, 0, 2);
  EXPECT_THAT(result.tokenIds, ElementsAre(7, 9, 12));
  EXPECT_FALSE(result.eouDetected);
  EXPECT_EQ(decoder.lastToken(), 12);
  // 12 is the last token emitted but has not been consumed: the runs that count took blank, 7 and
  // 9, hence 3.
  EXPECT_EQ(decoder.hState().floatAt(0), 3.0f) << "state of the decoder run that consumed 9";

  // Without the reset the previous token would still be 12, no rule of frames 0 and 1 would match,
  // and the next decode would give 15 alone.
  decoder.resetState();
  EXPECT_EQ(decoder.lastToken(), kBlank);
  EXPECT_EQ(decoder.hState().floatAt(0), 0.0f);
  EXPECT_EQ(decoder.cState().floatAt(0), 0.0f);
  EXPECT_THAT(decoder.decode(encoderOutput(0, 5)), ElementsAre(7, 9, 12, 15)) << "every frame without a bound";
  decoder.resetState();
  EXPECT_TRUE(decoder.decode(encoderOutput(0, 5), 0, 2, 2).empty()) << "bound not above skipFrames";

  FixtureEouSpec eou;
  // The rule for 5 asks for blank as the previous token, so it matches in chunk 1 only if the end
  // of utterance in chunk 0 left the last token alone. The rule for 6 sits after the second end of
  // utterance and must not be reached.
  eou.rules = {{0, 0, -1, kEou}, {1, 0, kBlank, 5}, {1, 1, -1, kEou}, {1, 2, -1, 6}};
  auto second = make(eou);
  result = second.decodeWithEOU(encoderOutput(0, 3));
  EXPECT_TRUE(result.tokenIds.empty());
  EXPECT_TRUE(result.eouDetected);
  EXPECT_EQ(second.lastToken(), kBlank);
  EXPECT_EQ(second.hState().floatAt(0), 0.0f) << "end of utterance changes no state";
  result = second.decodeWithEOU(encoderOutput(1, 3));
  EXPECT_THAT(result.tokenIds, ElementsAre(5)) << "earlier tokens come back with the end of utterance";
  EXPECT_TRUE(result.eouDetected);
}

TEST_F(RnntDecoderTest, TwoStepDecoderOutputFeedsItsLastStep) {
  FixtureEouSpec spec;
  spec.twoStepDecoder = true;
  // Both rules depend on the previous token, so 7 followed by 9 comes out only when the joint is
  // given the step that carries that token.
  spec.rules = {{0, 0, kBlank, 7}, {0, 0, 7, 9}};
  auto decoder = make(spec);
  EXPECT_THAT(decoder.decode(encoderOutput(0, 2)), ElementsAre(7, 9));
}

TEST_F(RnntDecoderTest, MissingOutputsAndMalformedEncoderOutput) {
  // Each output is left out in turn. The rule accepts any previous token, so a token is emitted on
  // the first frame and the new state is needed too.
  for (const char* name : {"decoder", "token_id", "h_out", "c_out"}) {
    FixtureEouSpec spec;
    spec.rules = {{0, 0, -1, 7}};
    spec.omitOutputs = {name};
    auto decoder = make(spec);
    try {
      decoder.decode(encoderOutput(0, 2));
      // Without this a decode that quietly succeeds would pass the test.
      ADD_FAILURE() << name;
    } catch (const RnntDecoderError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("RNNT decoder missing expected output: ") + name);
    }
  }
  auto decoder = make({});
  // The batch dimension is missing: two dimensions where [1, hidden, frames] is required.
  EXPECT_THROW(decoder.decode(MultiArray({512, 2}, MultiArrayDataType::Float32)), ASRError);

  // Before: the first token id of an empty joint output was read past its end.
  FixtureEouSpec empty;
  empty.emptyTokenId = true;
  auto noToken = make(empty);
  EXPECT_THAT([&] { noToken.decode(encoderOutput(0, 2)); },
              ::testing::ThrowsMessage<ASRError>(HasSubstr("Joint returned no token id")));
  // The failed call must leave the decoder as it was after construction.
  EXPECT_EQ(noToken.lastToken(), kBlank);
}

// ---- Engine ----

std::vector<float> tone(size_t n) { return std::vector<float>(n, 0.01f); }

// The level of the samples does not matter, since the fixtures answer by chunk and frame. At 16
// kHz the n samples given are the n samples buffered, which the counts below rely on.
AudioPCMBuffer buffer(size_t n) { return AudioPCMBuffer::fromMonoFloats(tone(n), 16000); }

class StreamingEouTest : public ::testing::Test {
 protected:
  // A loaded engine over fixture models made for its chunk size.
  std::unique_ptr<StreamingEouAsrManager> make(StreamingChunkSize size, std::vector<EouJointRule> rules,
                                               FixtureEouSpec spec = {}, int debounceMs = 1280,
                                               bool debug = false) {
    // The shapes have to agree with the chunk size, so these fields and the rules replace whatever
    // the caller's spec holds. A caller uses the spec for the rest, such as omitted outputs or the
    // encoder's rank.
    spec.melFrames = size.melFrames();
    spec.preCacheSize = size.preCacheSize();
    spec.encoderFrames = size.validOutputLen();
    spec.rules = std::move(rules);
    // Holds the folder of the latest engine made, for tests that load it a second time.
    folder_ = dir_ / ("m" + std::to_string(++n_));
    testing::writeFixtureEouModels(folder_, spec);
    auto engine = std::make_unique<StreamingEouAsrManager>(ModelConfiguration{}, size, debounceMs, debug);
    engine->loadModels(folder_);
    return engine;
  }
  testing::TempDir dir_;
  fs::path folder_;
  int n_ = 0;
};

TEST_F(StreamingEouTest, ChunksOverlapAndWhatIsLeftStaysBuffered) {
  // Chunk k emits token 3 * (k + 1) on its first frame.
  auto engine = make(StreamingChunkSize::ms160, {{0, 0, -1, 3}, {1, 0, -1, 6}, {2, 0, -1, 9}});
  std::vector<std::string> partials;
  engine->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
  // Chunk 0 reads samples 0 to 2559 and advances 1280, leaving 2720; chunk 1 leaves 1440, too few
  // for another. The text is empty although tokens were decoded: it comes through the callback,
  // getPartialTranscript() and finish().
  EXPECT_EQ(engine->process(buffer(4000)), "");
  EXPECT_EQ(engine->processedChunks(), 2);
  EXPECT_EQ(engine->bufferedSampleCount(), 1440u);
  EXPECT_THAT(partials, ElementsAre("t3", "t3 t6"));
  EXPECT_EQ(engine->getPartialTranscript(), "t3 t6");

  engine->process(buffer(100));
  EXPECT_EQ(engine->processedChunks(), 2) << "fewer samples than a chunk decode nothing";
  // The 1440 + 100 samples left are padded to one chunk of 2560, which is chunk 2 and gives 9.
  // finish() hands the tokens over, so the partial transcript is empty afterwards.
  EXPECT_EQ(engine->finish(), "t3 t6 t9");
  EXPECT_EQ(engine->getPartialTranscript(), "");
  EXPECT_EQ(engine->bufferedSampleCount(), 0u);
}

TEST_F(StreamingEouTest, FinishDecodesEveryFullChunkThenThePaddedRest) {
  auto padded = make(StreamingChunkSize::ms320, {{0, 0, -1, 3}});
  padded->appendAudio(buffer(1000));
  EXPECT_EQ(padded->finish(), "t3");
  EXPECT_EQ(padded->processedChunks(), 1);
  EXPECT_EQ(padded->finish(), "") << "an empty buffer decodes nothing";

  // Before: finish() decoded one chunk and threw the rest of the buffer away.
  auto engine = make(StreamingChunkSize::ms1280, {{0, 0, -1, 3}, {1, 0, -1, 6}, {2, 0, -1, 9}});
  // At this size the shift equals the chunk, so there are two full chunks and 1000 samples over,
  // which finish() pads into a third.
  engine->appendAudio(buffer(2 * 20480 + 1000));
  EXPECT_EQ(engine->finish(), "t3 t6 t9");
  EXPECT_EQ(engine->processedChunks(), 3);
}

TEST_F(StreamingEouTest, WithoutModelsOnlyBuffering) {
  StreamingEouAsrManager engine(ModelConfiguration{}, StreamingChunkSize::ms320);
  EXPECT_EQ(engine.displayName(), "Parakeet EOU 120M (630ms)");
  EXPECT_EQ(engine.getPartialTranscript(), "");
  engine.appendAudio(buffer(100));
  engine.processBufferedAudio();  // less than a chunk: nothing to do
  // finish() has to decode the 100 samples as a padded chunk, which needs models. They stay
  // buffered when it throws, which is why the count below is 100 + 10080 = 10180.
  EXPECT_THROW(engine.finish(), ASRError);
  engine.appendAudio(buffer(10080));
  try {
    engine.processBufferedAudio();
    ADD_FAILURE();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
  EXPECT_EQ(engine.bufferedSampleCount(), 10180u);
  // An emptied buffer leaves finish() nothing to decode, so it succeeds without models.
  engine.reset();
  EXPECT_EQ(engine.finish(), "");
}

TEST_F(StreamingEouTest, InjectedSilence) {
  StreamingEouAsrManager engine;
  engine.injectSilence(0.5);
  EXPECT_EQ(engine.bufferedSampleCount(), 8000u);
  // 0.00001 s is 0.16 of a sample at 16 kHz, which becomes 0.
  engine.injectSilence(0.00001);
  EXPECT_EQ(engine.bufferedSampleCount(), 8000u) << "truncated";
  // 1e300 is finite, but its sample count fits no integer type, and converting such a double is
  // undefined behaviour. The range therefore has to be checked before the conversion, and a
  // refusal must leave the buffer unchanged.
  for (double bad : {-0.1, std::nan(""), HUGE_VAL, 1e300}) {
    EXPECT_THROW(engine.injectSilence(bad), std::invalid_argument) << bad;
    EXPECT_EQ(engine.bufferedSampleCount(), 8000u);
  }
}

TEST_F(StreamingEouTest, EndOfUtteranceIsConfirmedAfterTheDebounceOnTheSampleClock) {
  struct Case {
    StreamingChunkSize size;
    int64_t confirmingChunk;  // 1-based
  };
  // The candidate starts at chunk 1 and is confirmed once 1280 ms of shifts have passed: 80 ms
  // each needs 16 more chunks (17), 320 ms needs 4 more (5), 1280 ms needs 1 more (2). Time is
  // counted in samples, so the speed of the test machine does not matter.
  for (const Case& c : {Case{StreamingChunkSize::ms160, 17}, Case{StreamingChunkSize::ms320, 5},
                        Case{StreamingChunkSize::ms1280, 2}}) {
    SCOPED_TRACE(c.size.durationMs());
    // A word in chunk 0, then the end-of-utterance token on every later chunk.
    std::vector<EouJointRule> rules = {{0, 0, -1, 3}};
    for (int k = 1; k <= 20; ++k) rules.push_back({k, 0, -1, kEou});
    auto engine = make(c.size, rules);
    std::vector<std::string> eous;
    engine->setEouCallback([&](const std::string& text) { eous.push_back(text); });
    // The first chunk needs its full length. After that the overlap is still buffered, so one
    // shift of audio completes exactly one chunk and the loop's counter is the chunk index.
    engine->appendAudio(buffer(static_cast<size_t>(c.size.chunkSamples())));
    engine->processBufferedAudio();
    int64_t confirmedAt = 0;
    for (int64_t chunk = 1; chunk <= 20 && !confirmedAt; ++chunk) {
      engine->appendAudio(buffer(static_cast<size_t>(c.size.shiftSamples())));
      engine->processBufferedAudio();
      if (engine->eouDetected()) confirmedAt = chunk;
    }
    EXPECT_EQ(confirmedAt, c.confirmingChunk) << "chunks after the word";
    EXPECT_THAT(eous, ElementsAre("t3"));
  }
}

TEST_F(StreamingEouTest, DebounceRestartsConfirmsOnceAndOnlyResetRearms) {
  testing::LogRecorder log;
  // ms1280: candidate in chunk 1, tokens with EOU in chunk 2 (clears), candidate 3, confirmed 4,
  // more candidates 5 to 7 after the confirmation.
  auto engine = make(StreamingChunkSize::ms1280,
                     {{0, 0, -1, 3}, {1, 0, -1, kEou}, {2, 0, -1, 6}, {2, 1, -1, kEou}, {3, 0, -1, kEou},
                      {4, 0, -1, kEou}, {5, 0, -1, kEou}, {6, 0, -1, kEou}, {7, 0, -1, kEou}});
  int eouCalls = 0;
  std::vector<std::string> partials;
  engine->setEouCallback([&](const std::string&) { ++eouCalls; });
  engine->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  // Chunks do not overlap at this size, so n times 20480 samples decode as exactly n chunks with
  // nothing left over.
  auto chunks = [&](int n) {
    engine->appendAudio(buffer(static_cast<size_t>(20480 * n)));
    engine->processBufferedAudio();
  };
  // Chunks 0 to 2. Had the candidate of chunk 1 survived the word in chunk 2, 1280 ms would have
  // passed by then and the end of utterance would be confirmed too early.
  chunks(3);
  EXPECT_FALSE(engine->eouDetected()) << "a chunk with words clears the candidate";
  EXPECT_THAT(partials, ElementsAre("t3", "t3 t6")) << "no partial for a chunk without tokens";
  // Chunk 3 starts the debounce afresh and chunk 4, 1280 ms later, confirms it.
  chunks(2);
  EXPECT_TRUE(engine->eouDetected());
  EXPECT_TRUE(log.contains(Level::debug, "EOU candidate at chunk 3, starting debounce timer"));
  EXPECT_TRUE(log.contains(Level::info, "EOU confirmed at chunk 4 after 1280ms silence"));
  EXPECT_EQ(eouCalls, 1);

  EXPECT_EQ(engine->finish(), "t3 t6");
  EXPECT_TRUE(engine->eouDetected()) << "finish() keeps the confirmation";
  // Chunks 5 to 7 span more than the debounce again, so a second call would show here if the
  // confirmation were not remembered.
  chunks(3);
  EXPECT_EQ(eouCalls, 1) << "no further end of utterance until reset()";

  engine->reset();
  EXPECT_FALSE(engine->eouDetected());
  EXPECT_EQ(engine->processedChunks(), 0);
}

TEST_F(StreamingEouTest, CallbacksMayCallBackIntoTheEngine) {
  auto engine = make(StreamingChunkSize::ms1280, {{0, 0, -1, 3}, {1, 0, -1, kEou}, {2, 0, -1, kEou}});
  std::string seen;
  // Both callbacks enter the engine again from inside processBufferedAudio(). Called with a
  // non-recursive lock of the engine held, they would block for good on their own thread.
  engine->setPartialCallback([&](const std::string&) { seen = engine->getPartialTranscript(); });
  engine->setEouCallback([&](const std::string&) { engine->reset(); });
  // Word, candidate, confirmation: the reset comes in the last buffered chunk, so no later chunk
  // can set the flag again.
  engine->appendAudio(buffer(3 * 20480));
  engine->processBufferedAudio();
  EXPECT_EQ(seen, "t3");
  EXPECT_FALSE(engine->eouDetected()) << "the callback's reset ran";
}

TEST_F(StreamingEouTest, FailedChunkStaysBufferedAndItsRetryStartsFromTheSameState) {
  // Before: a failure after the encoder had run left the caches one chunk ahead, so the retry
  // decoded as chunk 2 and lost its word.
  auto engine = make(StreamingChunkSize::ms1280,
                     {{0, 0, -1, 3}, {1, 0, -1, 6}, {1, 1, 6, 9, /*failuresFirst=*/1}}, {}, 1280, true);
  // Chunk 0 succeeds. Chunk 1 emits 6 on its first frame and then fails once on its second, after
  // the encoder has run and a token has been found, so caches, decoder state and tokens must all
  // go back to the end of chunk 0.
  engine->appendAudio(buffer(2 * 20480));
  EXPECT_THROW(engine->processBufferedAudio(), Error);
  EXPECT_EQ(engine->processedChunks(), 1);
  EXPECT_EQ(engine->bufferedSampleCount(), 20480u);
  EXPECT_EQ(engine->getPartialTranscript(), "t3") << "tokens of the failed chunk are not kept";
  const auto debugFile = dir_ / "debug.json";
  engine->saveDebugFeatures(debugFile);
  // 128 mel bands by 129 frames is one chunk: the features of the failed one are not recorded.
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(debugFile))["count"], 128 * 129);

  // No audio is added: the retry reads the 20480 samples kept. It must still count as chunk 1 for
  // its rules to match.
  engine->processBufferedAudio();
  EXPECT_EQ(engine->getPartialTranscript(), "t3 t6 t9");
  EXPECT_EQ(engine->processedChunks(), 2);
}

TEST_F(StreamingEouTest, MissingEncoderOutputs) {
  FixtureEouSpec missingOutput;
  missingOutput.omitOutputs = {"encoded_output"};
  auto engine = make(StreamingChunkSize::ms160, {}, missingOutput);
  engine->appendAudio(buffer(2560));
  EXPECT_THAT([&] { engine->processBufferedAudio(); },
              ::testing::ThrowsMessage<ASRError>(HasSubstr("Missing encoder output")));
  EXPECT_EQ(engine->bufferedSampleCount(), 2560u);

  // Without a cache output the old cache is fed again: every chunk reads as chunk 0.
  FixtureEouSpec noLength;
  noLength.omitOutputs = {"new_cache_last_channel_len"};
  auto stale = make(StreamingChunkSize::ms160, {{0, 0, -1, 3}, {1, 0, -1, 6}}, noLength);
  // One chunk and one shift, which makes exactly two chunks.
  stale->appendAudio(buffer(2560 + 1280));
  stale->processBufferedAudio();
  EXPECT_EQ(stale->processedChunks(), 2);
  EXPECT_EQ(stale->getPartialTranscript(), "t3");

  FixtureEouSpec flat;
  // The engine must refuse an encoder output without three dimensions, as the decoder does when
  // called directly.
  flat.encoderRank = 2;
  auto malformed = make(StreamingChunkSize::ms160, {}, flat);
  malformed->appendAudio(buffer(2560));
  EXPECT_THROW(malformed->processBufferedAudio(), ASRError);
}

TEST_F(StreamingEouTest, DebugFeaturesAndReloading) {
  auto engine = make(StreamingChunkSize::ms160, {{0, 0, -1, 3}}, {}, 1280, true);
  engine->appendAudio(buffer(2560 + 1280));
  engine->processBufferedAudio();
  const auto file = dir_ / "features.json";
  engine->saveDebugFeatures(file);
  auto json = nlohmann::json::parse(std::ifstream(file));
  // Each chunk gives 128 bands by 17 frames, 2176 values, and the features of both are kept in one
  // list.
  EXPECT_EQ(json["count"], 2 * 2176);
  EXPECT_EQ(json["mel_features"].size(), 2u * 2176u);

  // A second load drops buffered samples but keeps the tokens.
  engine->appendAudio(buffer(1000));
  engine->loadModels(folder_);
  EXPECT_EQ(engine->bufferedSampleCount(), 0u);
  EXPECT_EQ(engine->getPartialTranscript(), "t3");
  engine->cleanup();
  EXPECT_EQ(engine->getPartialTranscript(), "");

  // An engine without models or debug features still writes a file. It replaces the one above at
  // the same path, so the count of 0 cannot be left over from there.
  StreamingEouAsrManager quiet;
  quiet.saveDebugFeatures(file);
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(file))["count"], 0);
}

TEST_F(StreamingEouTest, CachedVariantFolderUnderTheDefaultCache) {
  testing::TempDir data;
  // Has to be set before the default directory is asked for and before loadModels() looks there.
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  const auto cache = StreamingEouAsrManager::defaultCacheDirectory();
  EXPECT_EQ(cache, data.path() / "Vornic" / "Models" / "parakeet-eou-streaming");
  // The name appears twice: the default cache directory ends in it, and the repository gets a
  // folder of the same name inside.
  const auto folder = cache / "parakeet-eou-streaming" / "160ms";
  FixtureEouSpec spec;
  spec.rules = {{0, 0, -1, 3}};
  testing::writeFixtureEouModels(folder, spec);
  testing::LogRecorder log;
  // The default chunk size is ms160, so the engine looks in the folder "160ms".
  StreamingEouAsrManager engine;
  engine.loadModels();
  EXPECT_TRUE(log.contains(Level::info, "Using cached Parakeet EOU models at " + folder.string()));
  engine.appendAudio(buffer(2560));
  EXPECT_EQ(engine.finish(), "t3");
}

// Before: the download ran under the engine's only lock, so a stream already being decoded
// stalled, audio and readers included, for the whole download.
TEST_F(StreamingEouTest, DecodingGoesOnDuringADownload) {
  auto engine = make(StreamingChunkSize::ms1280, {{0, 0, -1, 3}});
  testing::TempDir served;
  FixtureEouSpec spec;
  // The values of ms1280, set by hand because these models are served by the hub and not written
  // through make().
  spec.melFrames = 129;
  spec.encoderFrames = 16;
  testing::writeFixtureEouModels(served / "1280ms", spec);
  testing::FakeHub hub;
  const std::string repository = Repo(Repo::parakeetEou1280).remotePath();
  hub.addRepository(repository, served.path());
  // The request for the folder's listing is held until releaseHeld(), which keeps the download
  // unfinished for as long as the test needs.
  hub.injectFault(testing::FakeHub::listingPath(repository, "1280ms"), testing::FakeHub::Fault::held());
  testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  testing::TempDir cache;

  auto loading = std::async(std::launch::async, [&] { engine->loadModelsFromHuggingFace(cache.path()); });
  // Decoding starts once the request is known to be held; otherwise it could finish before the
  // download began and prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return hub.heldCount() > 0; }, std::chrono::seconds(60)));
  auto decoding = std::async(std::launch::async, [&] {
    engine->appendAudio(buffer(20480));
    engine->processBufferedAudio();
    return engine->getPartialTranscript();
  });
  // Generous: decoding one chunk takes milliseconds unless it waits for the download.
  const bool returned = decoding.wait_for(testing::generous(std::chrono::seconds(30))) == std::future_status::ready;
  // Let go before the assertion on `returned`: a future from std::async waits for its task when
  // destroyed, so leaving the test with the download still held would hang.
  hub.releaseHeld();
  // get() also passes on an exception from the load.
  loading.get();
  ASSERT_TRUE(returned) << "decoding waited for the download";
  EXPECT_EQ(decoding.get(), "t3");
  EXPECT_TRUE(fs::exists(cache / "parakeet-eou-streaming" / "1280ms" / "vocab.json"));
}

}  // namespace
}  // namespace vornic
