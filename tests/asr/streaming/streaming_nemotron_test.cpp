/*
 * Tests the Nemotron streaming recogniser from its metadata up to the interface it shares with the
 * EOU engine. JSON metadata is read and bounded first, then the mel splicing helpers are checked
 * on hand-made arrays, and then whole engines run on small fixture models written to a temporary
 * folder. The fixtures are scripted by rules that emit a token for a given chunk, and some rules
 * turn encoder input values into token text, so a transcript shows which frames and caches reached
 * the encoder. Audio goes through buffer, full chunks and finish(), and the tests check what
 * remains after a failure at each stage.
 */
#include "vornic/asr/streaming/streaming_nemotron_asr_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/support/fake_hub.h"
#include "tests/support/fixture_streaming_eou.h"
#include "tests/support/fixture_streaming_nemotron.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/streaming/streaming_eou_asr_manager.h"
#include "vornic/asr/streaming/streaming_model_variant.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::FixtureNemotronSpec;
using testing::NemotronJointRule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- Configuration ----

class NemotronConfigTest : public ::testing::Test {
 protected:
  // Goes through a real file, since fromFile takes a path. Each call overwrites the same
  // metadata.json, and the temporary stream is closed at the end of its statement, so the text is
  // on disk before it is read.
  NemotronStreamingConfig read(const std::string& json) {
    auto path = dir_ / "metadata.json";
    std::ofstream(path) << json;
    return NemotronStreamingConfig::fromFile(path);
  }
  testing::TempDir dir_;
};

// A value of the wrong type must not spoil the rest of the document: its key takes the default and
// the other keys are still read. The default chunk is 112 mel frames of 160 samples, 17920 in all.
TEST_F(NemotronConfigTest, EveryKeyFallsBackOnItsOwn) {
  const NemotronStreamingConfig defaults;
  EXPECT_EQ(defaults.chunkSamples(), 17920);
  EXPECT_EQ(read("{}"), defaults);

  struct Case {
    const char* json;
    std::function<bool(const NemotronStreamingConfig&)> check;
  };
  // The string "560" is no number, so chunkMs stays 1120. A shape with a string among its sizes is
  // replaced whole by the default, while a shape of three valid sizes is kept as given. 12.0
  // counts as an integer and 12.5 does not; true is not read as 1. 18446744073709551615 is 2^64 -
  // 1, too large for a signed 64-bit integer, and also falls back.
  const std::vector<Case> cases = {
      {R"({"chunk_ms": "560"})", [](auto& c) { return c.chunkMs == 1120; }},
      {R"({"chunk_mel_frames": 56, "chunk_ms": 560})",
       [](auto& c) { return c.chunkSamples() == 8960 && c.chunkMs == 560 && c.totalMelFrames == 121; }},
      {R"({"cache_channel_shape": [1, 24, 70]})",
       [](auto& c) { return c.cacheChannelShape == std::vector<int64_t>{1, 24, 70}; }},
      {R"({"cache_channel_shape": [1, "24", 70, 1024]})",
       [](auto& c) { return c.cacheChannelShape == std::vector<int64_t>{1, 24, 70, 1024}; }},
      {R"({"blank_idx": 12.0})", [](auto& c) { return c.blankIdx == 12; }},
      {R"({"blank_idx": 12.5})", [](auto& c) { return c.blankIdx == 1024; }},
      {R"({"blank_idx": true, "decoder_layers": null})",
       [](auto& c) { return c.blankIdx == 1024 && c.decoderLayers == 2; }},
      {R"({"vocab_size": 18446744073709551615})", [](auto& c) { return c.vocabSize == 1024; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(read(c.json))) << c.json;

  // Valid JSON that is not an object is an error rather than a set of defaults, and its exact
  // message is pinned. Text that does not parse, below, must raise the same exception type.
  for (const char* bad : {"[]", "\"text\"", "3"})
    EXPECT_THAT([&] { read(bad); },
                ::testing::ThrowsMessage<ASRError>(::testing::StrEq("ASR processing failed: Invalid metadata.json format")))
        << bad;
  EXPECT_THROW(read("{not json"), ASRError);
}

TEST_F(NemotronConfigTest, ValuesTheRecogniserCannotRunWithAreRefused) {
  EXPECT_NO_THROW(NemotronStreamingConfig{}.validateForStreaming());
  // These values have the right type, so they are not replaced by defaults, which would pass. 122
  // cache frames exceed the 121 the encoder reads, and 4294967296 is 2^32, beyond a 32-bit index.
  for (const char* json : {R"({"chunk_mel_frames": 0})", R"({"pre_encode_cache": 122})",
                           R"({"pre_encode_cache": -1})", R"({"blank_idx": 4294967296})",
                           R"({"cache_time_shape": [1, 0, 8]})", R"({"mel_features": 0})"}) {
    EXPECT_THROW(read(json).validateForStreaming(), ASRError) << json;
  }
  // With the default chunk of 112 frames and total of 121, 121 - 112 leaves room for 9 cache
  // frames.
  EXPECT_NO_THROW(read(R"({"pre_encode_cache": 9})").validateForStreaming()) << "the largest that fits";
}

// A chunk is what the encoder reads past the cache frames: chunk_mel_frames up to 2^20 used to
// pass, a 671 MB zero-filled chunk at finish() for 121 frames read.
TEST_F(NemotronConfigTest, AChunkMustFitWhatTheEncoderReads) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // The rule is chunk + cache <= total: 112 + 9 = 121 passes, 113 + 9 and 112 + 10 make 122 and
  // fail, and 56 + 9 = 65 shows that a smaller sum is allowed. The last row uses 64 mel features
  // so that 2^20 * 64 = 2^26 stays within the separate limit on the mel tensor's size.
  const Case cases[] = {
      {R"({"chunk_mel_frames": 112, "pre_encode_cache": 9, "total_mel_frames": 121})", true},
      {R"({"chunk_mel_frames": 56, "pre_encode_cache": 9, "total_mel_frames": 121})", true},
      {R"({"chunk_mel_frames": 113, "pre_encode_cache": 9, "total_mel_frames": 121})", false},
      {R"({"chunk_mel_frames": 112, "pre_encode_cache": 10, "total_mel_frames": 121})", false},
      {R"({"chunk_mel_frames": 121, "pre_encode_cache": 0, "total_mel_frames": 121})", true},
      {R"({"chunk_mel_frames": 1048576, "pre_encode_cache": 9, "total_mel_frames": 121})", false},
      {R"({"chunk_mel_frames": 1048576, "pre_encode_cache": 0, "total_mel_frames": 1048576, "mel_features": 64})", true},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(read(c.json).validateForStreaming()) << c.json;
    } else {
      // Matching the message makes sure the chunk rule refused the row, not some other check that
      // also throws ASRError.
      EXPECT_THAT([&] { read(c.json).validateForStreaming(); },
                  ::testing::ThrowsMessage<ASRError>(HasSubstr("chunk_mel_frames must be at most")))
          << c.json;
    }
  }
}

// Each size passed alone, so their products asked for 16 GB of mel input per chunk and 64 GB per cache.
TEST_F(NemotronConfigTest, TensorsBuiltFromTheMetadataAreBoundedByTheirProduct) {
  struct Case {
    const char* json;
    bool accepted;
    const char* field;
  };
  // The limit is 2^26 = 67108864 elements. 4096 * 16384 is exactly that, and one more frame is
  // refused. The two caches share one limit: 65535 * 1024 + 1024 reaches it and passes, while
  // 67108864 for the time cache alone is refused because the default channel cache is added to it.
  // The last row multiplies to 2^62, so the check has to hold for products far beyond 32 bits.
  const Case cases[] = {
      {R"({"mel_features": 4096, "total_mel_frames": 16384, "pre_encode_cache": 9})", true, "mel_features"},
      {R"({"mel_features": 4096, "total_mel_frames": 16385, "pre_encode_cache": 9})", false, "mel_features"},
      {R"({"mel_features": 4096, "total_mel_frames": 1048576, "pre_encode_cache": 9})", false, "mel_features"},
      {R"({"cache_channel_shape": [1, 65535, 1024], "cache_time_shape": [1024]})", true, "cache"},
      {R"({"cache_channel_shape": [1, 65537, 1024]})", false, "cache"},
      {R"({"cache_time_shape": [67108863], "cache_channel_shape": [1]})", true, "cache"},
      {R"({"cache_time_shape": [67108864]})", false, "cache"},
      {R"({"cache_time_shape": [33554432], "cache_channel_shape": [33554432]})", true, "cache"},
      {R"({"cache_time_shape": [33554432], "cache_channel_shape": [33554433]})", false, "cache"},
      {R"({"cache_time_shape": [67108865]})", false, "cache"},
      {R"({"cache_time_shape": [16384, 16384, 64]})", false, "cache"},
      {R"({"cache_channel_shape": [2147483648, 2147483648]})", false, "cache"},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(read(c.json).validateForStreaming()) << c.json;
    } else {
      EXPECT_THAT([&] { read(c.json).validateForStreaming(); },
                  ::testing::ThrowsMessage<ASRError>(HasSubstr(c.field)))
          << c.json;
    }
  }
}

TEST(NemotronChunkSizeTest, CasesAndFolders) {
  EXPECT_EQ(NemotronChunkSize::fromRawValue(1120), NemotronChunkSize::ms1120);
  EXPECT_EQ(NemotronChunkSize::fromRawValue(560), NemotronChunkSize::ms560);
  // An unknown size gives an empty optional, not the nearest case.
  EXPECT_FALSE(NemotronChunkSize::fromRawValue(1000));
  // The download test below serves its fixture models under this same folder name, so the two have
  // to change together.
  EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).subdirectory(), "nemotron_coreml_560ms");
  EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).repo(), Repo::nemotronStreaming560);
  EXPECT_THAT(NemotronChunkSize::allCases(), ElementsAre(NemotronChunkSize::ms1120, NemotronChunkSize::ms560));
}

// ---- Tensor helpers ----

MultiArray melWithFrames(int bands, int frames, float base) {
  MultiArray mel({1, bands, frames}, MultiArrayDataType::Float32);
  // Each value tells its own origin: with base 0, band 5 frame 0 holds 5000 and band 2 frame 104
  // holds 2104. This stays unambiguous while base + frame is below 1000.
  for (int m = 0; m < bands; ++m)
    for (int f = 0; f < frames; ++f) mel.setFloat({0, m, f}, base + static_cast<float>(f) + 1000.0f * m);
  return mel;
}

TEST(NemotronSpliceTest, CacheFramesThenChunkFrames) {
  const NemotronStreamingConfig config;
  // The mel has 113 frames, one more than the 112 of a chunk, so the test can tell fed frames from
  // frames that are merely available.
  const auto mel = melWithFrames(128, 113, 0);
  // An empty array stands for the state before any chunk: the nine cache positions are zero and
  // the chunk begins at position 9, so position 120 holds frame 111.
  const auto first = StreamingNemotronAsrManager::prependMelCache(config, mel, MultiArray());
  EXPECT_THAT(first.shape(), ElementsAre(1, 128, 121));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(first.floatAt({0, 5, i}), 0.0f);
  EXPECT_EQ(first.floatAt({0, 5, 9}), 5000.0f);
  EXPECT_EQ(first.floatAt({0, 5, 120}), 5111.0f) << "frame 112 is not fed";

  // The cache is the tail of the whole mel, 113 - 9 = 104 onwards, not the tail of the 112 fed
  // frames, which would start at 103.
  const auto cache = StreamingNemotronAsrManager::extractMelCache(config, mel);
  EXPECT_THAT(cache.shape(), ElementsAre(1, 128, 9));
  EXPECT_EQ(cache.floatAt({0, 2, 0}), 2104.0f);
  EXPECT_EQ(cache.floatAt({0, 2, 8}), 2112.0f) << "frames 104 to 112, past the fed ones too";

  // The base of 500 separates the chunks: 2104 at position 0 comes from the first one, and 2500 at
  // position 9 is frame 0 of the second.
  const auto next = StreamingNemotronAsrManager::prependMelCache(config, melWithFrames(128, 113, 500), cache);
  EXPECT_EQ(next.floatAt({0, 2, 0}), 2104.0f);
  EXPECT_EQ(next.floatAt({0, 2, 9}), 2500.0f);

  // A short cache sits at the start with zeros before the chunk frames.
  const auto shortCache = StreamingNemotronAsrManager::extractMelCache(config, melWithFrames(128, 4, 0));
  // Only four frames exist to cache, so positions 0 to 3 hold them, position 4 is already zero,
  // and the chunk still starts at position 9 rather than moving up to close the gap.
  const auto spliced = StreamingNemotronAsrManager::prependMelCache(config, melWithFrames(128, 4, 50), shortCache);
  EXPECT_EQ(spliced.floatAt({0, 0, 3}), 3.0f);
  EXPECT_EQ(spliced.floatAt({0, 0, 4}), 0.0f);
  EXPECT_EQ(spliced.floatAt({0, 0, 9}), 50.0f);
}

// ---- Engine ----

class NemotronTest : public ::testing::Test {
 protected:
  // Numbers a new folder for each engine, so a test can build several with different specs without
  // one overwriting the models of another.
  std::unique_ptr<StreamingNemotronAsrManager> make(FixtureNemotronSpec spec, fs::path* folderOut = nullptr) {
    auto folder = dir_ / ("m" + std::to_string(++n_));
    testing::writeFixtureNemotronModels(folder, spec);
    auto engine = std::make_unique<StreamingNemotronAsrManager>();
    engine->loadModels(folder);
    if (folderOut) *folderOut = folder;
    return engine;
  }
  // One chunk of constant samples, value = the chunk's number (the fixture reads it back).
  static AudioPCMBuffer chunkAudio(float value, size_t samples = 17920) {
    // At 16000 Hz the default 17920 samples last 1120 ms, exactly one chunk of the default
    // configuration.
    return AudioPCMBuffer::fromMonoFloats(std::vector<float>(samples, value), 16000);
  }
  testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(NemotronTest, ChunkBoundariesAndBuffering) {
  auto engine = make({.rules = {{0, 0, -1, 3}, {1, 0, -1, 6}, {2, 0, -1, 9}}});
  EXPECT_EQ(engine->displayName(), "Nemotron 0.6B (1120ms)");
  // One sample short of a chunk decodes nothing and returns an empty text; the single sample sent
  // next completes the chunk and empties the buffer.
  EXPECT_EQ(engine->process(chunkAudio(1, 17919)), "");
  EXPECT_EQ(engine->processedChunks(), 0);
  engine->process(chunkAudio(1, 1));
  EXPECT_EQ(engine->processedChunks(), 1);
  EXPECT_EQ(engine->bufferedSampleCount(), 0u);
  // 40000 = 2 * 17920 + 4160, so one call decodes two chunks and keeps the remainder for later
  // audio. The partial transcript covers the chunks of earlier calls too.
  engine->process(chunkAudio(2, 40000));
  EXPECT_EQ(engine->processedChunks(), 3);
  EXPECT_EQ(engine->bufferedSampleCount(), 4160u);
  EXPECT_EQ(engine->getPartialTranscript(), "t3 t6 t9");
}

TEST_F(NemotronTest, FirstChunkStartsFromZeroCachesAndBlank) {
  // Rows 2-6 of the encoder frame: mel input band 0 at 0, 8, 9, 120, and mel_length.
  // The fixture's blank is 6000 (its vocabulary size): the first decoder run starts from it.
  auto engine = make({.rules = {{0, 0, 6000, -12}, {0, 0, -1, -13}, {0, 1, -1, -14}, {0, 2, -1, -15},
                                {0, 3, -1, -16}, {1, 0, -1, -12}, {1, 1, -1, -13}, {1, 2, -1, -14}}});
  std::vector<std::string> partials;
  engine->setPartialTranscriptCallback([&](const std::string& t) { partials.push_back(t); });
  // The first chunk's audio value 1 makes its mel frame f read as 100 + f. Input position 9 is
  // frame 0, giving 3000 + 100, and position 120 is frame 111, giving 4000 + 211.
  engine->process(chunkAudio(1));
  // Row r reads back as 1000 * (r - 1) + value: cache frames zero, chunk frames 100 + f,
  // mel_length 121.
  EXPECT_EQ(engine->getPartialTranscript(), "t1000 t2000 t3100 t4211 t5121");
  // Position 0 now holds the first chunk's frame 104, so 100 + 104 gives t1204, and position 8
  // holds frame 112, giving t2212. The new audio reads as 200 + f, hence t3200 at position 9.
  engine->process(chunkAudio(2));
  // The second chunk's cache is the first chunk's preprocessor frames 104 to 112.
  EXPECT_EQ(engine->finish(), "t1000 t2000 t3100 t4211 t5121 t1204 t2212 t3200");
  EXPECT_EQ(partials.size(), 2u) << "one callback per chunk with tokens";
  // finish() hands the text over and clears it, so the next utterance does not begin with the old
  // one.
  EXPECT_EQ(engine->getPartialTranscript(), "");
}

TEST_F(NemotronTest, FinishDecodesEveryFullChunkThenThePaddedRest) {
  auto engine = make({.rules = {{0, 0, -1, 3}, {1, 0, -1, 6}, {2, 0, -1, 9}}});
  // Fewer samples than a chunk are padded and decoded by finish(), and the padded chunk counts as
  // processed.
  engine->process(chunkAudio(1, 1000));
  EXPECT_EQ(engine->finish(), "t3");
  EXPECT_EQ(engine->processedChunks(), 1);
  EXPECT_EQ(engine->finish(), "") << "an empty buffer decodes nothing";

  // Before: finish() decoded one chunk and discarded the rest of the buffer.
  auto appended = make({.rules = {{0, 0, -1, 3}, {1, 0, -1, 6}, {2, 0, -1, 9}}});
  // appendAudio leaves all 40000 samples in the buffer, so finish() has two full chunks to decode
  // and then the remaining 4160 samples, padded, as a third.
  appended->appendAudio(chunkAudio(1, 40000));
  EXPECT_EQ(appended->finish(), "t3 t6 t9");
  EXPECT_EQ(appended->processedChunks(), 3);
}

TEST_F(NemotronTest, NotInitializedBeforeLoad) {
  StreamingNemotronAsrManager engine(ModelConfiguration{}, NemotronChunkSize::ms560);
  // The name follows the loaded configuration, which is still the default, and not the size given
  // to the constructor.
  EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (1120ms)") << "until a 560 ms metadata file is loaded";
  EXPECT_THROW(engine.processBufferedAudio(), ASRError) << "even with an empty buffer";
  // A refused process() must not leave its samples behind, or they would be decoded after a later
  // load. appendAudio, by contrast, accepts audio before the models are there.
  EXPECT_THROW(engine.process(chunkAudio(1, 100)), ASRError);
  EXPECT_EQ(engine.bufferedSampleCount(), 0u);
  engine.appendAudio(chunkAudio(1, 100));
  EXPECT_EQ(engine.bufferedSampleCount(), 100u);
  EXPECT_THROW(engine.finish(), ASRError);
  // reset() needs no models, so a caller may use it in any state.
  EXPECT_NO_THROW(engine.reset());
  EXPECT_EQ(engine.getPartialTranscript(), "");
}

TEST_F(NemotronTest, EncoderFramesAndSymbolLimits) {
  // A chunk for which the encoder returns no frames is still consumed and counted, but the decoder
  // does not run and no callback reports an unchanged text.
  auto empty = make({.encoderFrames = 0, .rules = {{0, 0, -1, 3}}});
  int callbacks = 0;
  empty->setPartialTranscriptCallback([&](const std::string&) { ++callbacks; });
  empty->process(chunkAudio(1));
  EXPECT_EQ(empty->processedChunks(), 1);
  EXPECT_EQ(empty->decoderRuns(), 0);
  EXPECT_EQ(callbacks, 0);

  // A joint that keeps emitting would hold the loop on one frame for ever; the limit of ten
  // symbols moves it on, so three frames cost 3 * 10 = 30 decoder runs.
  auto chatty = make({.encoderFrames = 3, .neverBlank = true});
  chatty->process(chunkAudio(1));
  EXPECT_EQ(chatty->decoderRuns(), 30);
  const auto text = chatty->finish();
  EXPECT_EQ(std::count(text.begin(), text.end(), '7'), 30) << "ten symbols on each of three frames";

  auto quiet = make({.encoderFrames = 3});
  quiet->process(chunkAudio(1));
  EXPECT_EQ(quiet->decoderRuns(), 3) << "one run per blank frame";
}

TEST_F(NemotronTest, FailedChunkStaysBufferedAndItsRetryStartsFromTheSameState) {
  // Before: tokens, caches and the mel cache moved on before a joint failure, so the retry
  // repeated tokens and decoded as the next chunk.
  auto engine = make({.rules = {{0, 0, -1, 3}, {1, 0, -1, 6}, {1, 1, -1, -12, /*failuresFirst=*/1}}});
  engine->process(chunkAudio(1));
  // The second chunk has already emitted t6 when the joint fails at the next step. That token must
  // not show in the partial transcript, and the whole chunk must stay in the buffer.
  EXPECT_THROW(engine->process(chunkAudio(2)), Error);
  EXPECT_EQ(engine->bufferedSampleCount(), 17920u);
  EXPECT_EQ(engine->getPartialTranscript(), "t3");
  // No new audio is sent: the retry takes the buffered chunk. Had the mel cache moved on, position
  // 0 would hold the second chunk's frame 104, and 200 + 104 would read t1304 instead of t1204.
  engine->processBufferedAudio();
  EXPECT_EQ(engine->getPartialTranscript(), "t3 t6 t1204") << "chunk 1 once, with chunk 0's mel cache";
  EXPECT_EQ(engine->processedChunks(), 2);
}

TEST_F(NemotronTest, MissingAndMalformedOutputsFailCleanly) {
  struct Case {
    FixtureNemotronSpec spec;
    const char* message;
  };
  // These models all load; the fault appears when the first chunk reaches the stage concerned, and
  // the message names that stage.
  const std::vector<Case> cases = {
      {{.omitOutputs = {"mel"}}, "Preprocessor failed to produce mel output"},
      {{.melBands = 64}, "bands"},
      {{.omitOutputs = {"encoded"}}, "Encoder failed to produce output"},
      {{.omitOutputs = {"h_out"}}, "Decoder failed"},
      {{.omitOutputs = {"logits"}}, "Joint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto engine = make(c.spec);
    EXPECT_THAT([&] { engine->process(chunkAudio(1)); }, ::testing::ThrowsMessage<ASRError>(HasSubstr(c.message)));
    // The audio survives each failure in full, whichever stage raised it.
    EXPECT_EQ(engine->bufferedSampleCount(), 17920u);
  }

  // Without cache_len_out every chunk is fed the first cache length.
  auto stale = make({.rules = {{0, 0, -1, 3}, {1, 0, -1, 6}}, .omitOutputs = {"cache_len_out"}});
  // The fixture tells chunks apart by the cache length fed back to it. With that output absent,
  // the second chunk looks like the first and the rule for t6 does not fire, though decoding goes
  // on without an error.
  stale->process(chunkAudio(1, 2 * 17920));
  EXPECT_EQ(stale->getPartialTranscript(), "t3");

  // Metadata the recogniser cannot run with is refused at load.
  auto folder = dir_ / "bad";
  testing::writeFixtureNemotronModels(folder, {});
  std::ofstream(folder / "metadata.json") << R"({"chunk_mel_frames": 0})";
  StreamingNemotronAsrManager engine;
  EXPECT_THROW(engine.loadModels(folder), ASRError);
  // A refused load must not leave the refused values in place; the configuration is still the
  // default one.
  EXPECT_EQ(engine.config(), NemotronStreamingConfig{});
}

// Values that agree with each other are checked against the models they size work for: a
// chunk, total and cache of 2^20 frames together used to pass, and finish() padded 1.4 GB.
// Models laid out otherwise than the published ones load and transcribe.
TEST_F(NemotronTest, MetadataMustFitTheModelsItDescribes) {
  struct Case {
    nlohmann::json metadata;
    const char* needle;  // empty: accepted
    FixtureNemotronSpec spec = {};
  };
  const auto none = nlohmann::json::object();
  // A size of -1 in a model's shape leaves nothing to compare, so it is accepted. A logits output
  // of 6001 values has indices 0 to 6000, so blank 6001 is one too many. The row with 1 << 20
  // frames agrees with itself and passes validateForStreaming; only the model's audio input,
  // against 2^20 * 160 = 167772160 samples, gives it away.
  const Case cases[] = {
      {none, ""},
      // The blank is compared with every logit value, not with the last dimension.
      {none, "", {.logitsShape = {1, 6001, 1}}},
      {none, "", {.logitsShape = {1, -1, 1}}},
      {{{"blank_idx", 6001}}, "blank_idx (6001) is beyond the joint's \"logits\" output [1, 6001, 1]",
       {.logitsShape = {1, 6001, 1}}},
      // A cache output is fed back as the next chunk's input, which here takes any frame count.
      {{{"cache_channel_shape", {1, 24, 71, 1024}}}, "", {.cacheChannelInput = {1, 24, -1, 1024}}},
      {{{"cache_channel_shape", {1, 24, 71, 1024}}},
       "cache_channel_shape ([1, 24, 71, 1024]) make [1, 24, 71, 1024], but the encoder's \"cache_channel_out\" "
       "output is [1, 24, 70, 1024]",
       {.cacheChannelInput = {1, 24, 71, 1024}}},
      {{{"chunk_mel_frames", 1 << 20}, {"total_mel_frames", 1 << 20}, {"pre_encode_cache", 0}, {"mel_features", 64}},
       "chunk_mel_frames (1048576) make [1, 167772160], but the preprocessor's \"audio\" input is [1, 17920]"},
      {{{"chunk_mel_frames", 56}}, "chunk_mel_frames (56)"},
      {{{"total_mel_frames", 122}}, "mel_features (128) and total_mel_frames (122) make [1, 128, 122], but the encoder's"},
      {{{"mel_features", 64}}, "mel_features (64)"},
      {{{"cache_channel_shape", {1, 24, 71, 1024}}}, "cache_channel_shape ([1, 24, 71, 1024])"},
      {{{"cache_time_shape", {1, 24, 1024}}}, "cache_time_shape ([1, 24, 1024])"},
      {{{"decoder_hidden", 641}}, "decoder_hidden (641) make [2, 1, 641], but the decoder's \"h_in\" input is [2, 1, 640]"},
      {{{"decoder_layers", 3}}, "decoder_layers (3)"},
      {{{"blank_idx", 6001}}, "blank_idx (6001) is beyond the joint's \"logits\" output [1, 1, 1, 6001]"},
  };
  // Copied by value because the table is const and each row's spec still needs its rules.
  for (auto c : cases) {
    SCOPED_TRACE(c.metadata.dump() + " " + ::testing::PrintToString(c.spec.logitsShape) + " " +
                 ::testing::PrintToString(c.spec.cacheChannelInput));
    const auto folder = dir_ / ("m" + std::to_string(++n_));
    c.spec.rules = {{0, 0, -1, 3}, {1, 0, -1, 6}};
    testing::writeFixtureNemotronModels(folder, c.spec);
    nlohmann::json metadata = nlohmann::json::parse(testing::readFile(folder / "metadata.json"));
    // update() replaces whole top-level keys, so a row changes just the values it names and the
    // rest still describe the fixture models.
    metadata.update(c.metadata);
    std::ofstream(folder / "metadata.json") << metadata.dump();
    StreamingNemotronAsrManager engine;
    if (std::string(c.needle).empty()) {
      // Two chunks are needed: the second is fed the caches the first returned. In the row with a
      // free frame count, the first input has 71 cache frames and the second the 70 that came out.
      EXPECT_NO_THROW({
        engine.loadModels(folder);
        engine.process(chunkAudio(1, 2 * 17920));
        EXPECT_EQ(engine.finish(), "t3 t6");
      });
      continue;
    }
    EXPECT_THAT([&] { engine.loadModels(folder); }, ::testing::ThrowsMessage<ASRError>(HasSubstr(c.needle)));
    EXPECT_EQ(engine.config(), NemotronStreamingConfig{});
  }
}

TEST_F(NemotronTest, LoadDownloadsOnlyWhenTheEncoderIsMissing) {
  testing::TempDir data;
  // The data folder and the registry address are both redirected, so downloads come from the local
  // hub and land in a temporary folder, which the second half of the test edits.
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  testing::FakeHub hub;
  testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  testing::TempDir served;
  // Sizes of the 560 ms variant, which must agree with each other: 56 chunk frames + 9 cache
  // frames = 65 total, and the preprocessor gives one frame more than the chunk, 57.
  testing::writeFixtureNemotronModels(served / "nemotron_coreml_560ms",
                                      {.chunkMelFrames = 56, .totalMelFrames = 65, .chunkMs = 560,
                                       .preprocessorFrames = 57, .encoderFrames = 7, .rules = {{0, 0, -1, 3}}});
  hub.addRepository("Tessaro/nemotron-speech-streaming-en-0.6b-coreml", served.path());

  StreamingNemotronAsrManager engine(ModelConfiguration{}, NemotronChunkSize::ms560);
  engine.loadModels();
  EXPECT_GT(hub.fileRequestCount(), 0u);
  EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (560ms)");
  EXPECT_EQ(engine.config().chunkSamples(), 8960);
  // 8960 samples are one full chunk here, so process() decodes it and finish() finds an empty
  // buffer and just returns the text.
  engine.process(chunkAudio(1, 8960));
  EXPECT_EQ(engine.finish(), "t3");

  // The encoder is there but another model is not: no download, and the load fails.
  const auto folder = data.path() / "Vornic" / "Models" / "nemotron-streaming" / "560ms";
  fs::remove_all(folder / "joint.mlmodelc");
  // Clears the count from the first load, so the zero checked below speaks for the second load
  // alone.
  hub.clearRequests();
  StreamingNemotronAsrManager again(ModelConfiguration{}, NemotronChunkSize::ms560);
  // The encoder's presence alone decides against a download, so a folder with another model
  // removed is loaded as it stands. The exception type is left open.
  EXPECT_ANY_THROW(again.loadModels());
  EXPECT_EQ(hub.requestCount(), 0u);
}

// ---- Catalogue and the shared interface ----

TEST(StreamingModelVariantTest, Table) {
  using V = StreamingModelVariant;
  struct Row {
    V variant;
    const char* raw;
    const char* name;
    V::EngineFamily::Case family;
    Repo repo;
  };
  // The order matters as well as the contents: each row is compared with the entry of allCases()
  // at the same index.
  const std::vector<Row> rows = {
      {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", V::EngineFamily::parakeetEou,
       Repo::parakeetEou160},
      {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", V::EngineFamily::parakeetEou,
       Repo::parakeetEou320},
      {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", V::EngineFamily::parakeetEou,
       Repo::parakeetEou1280},
      {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", V::EngineFamily::nemotron,
       Repo::nemotronStreaming560},
      {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", V::EngineFamily::nemotron,
       Repo::nemotronStreaming1120},
  };
  // Fatal on purpose, since the loop indexes allCases() by row and would read past its end if it
  // were shorter.
  ASSERT_EQ(V::allCases().size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(V::allCases()[i], r.variant);
    EXPECT_EQ(r.variant.rawValue(), r.raw);
    EXPECT_EQ(V::fromRawValue(r.raw), r.variant);
    EXPECT_EQ(r.variant.displayName(), r.name);
    EXPECT_EQ(r.variant.engineFamily(), r.family);
    EXPECT_EQ(r.variant.repo(), r.repo);
    // A variant carries the chunk size of its own family and none for the other, so code that asks
    // for the wrong kind gets an empty optional.
    EXPECT_EQ(r.variant.eouChunkSize().has_value(), r.family == V::EngineFamily::parakeetEou);
    EXPECT_EQ(r.variant.nemotronChunkSize().has_value(), r.family == V::EngineFamily::nemotron);
  }
  // Raw values match exactly: a capital letter or a dropped hyphen gives no variant.
  EXPECT_FALSE(V::fromRawValue("Nemotron-1120ms"));
  EXPECT_FALSE(V::fromRawValue("nemotron1120ms"));
  EXPECT_EQ(V::EngineFamily::fromRawValue("parakeet-eou"), V::EngineFamily::parakeetEou);
  EXPECT_FALSE(V::EngineFamily::fromRawValue("Nemotron"));

  auto engine = V(V::parakeetEou320ms).createManager();
  // The manager's own name is not the variant's: it says 630ms where the table above has 320ms, so
  // the two strings are not interchangeable.
  EXPECT_EQ(engine->displayName(), "Parakeet EOU 120M (630ms)");
  // The interface does not expose the debounce and debug settings, so the concrete type is needed
  // to check what createManager chose.
  auto* eou = dynamic_cast<StreamingEouAsrManager*>(engine.get());
  ASSERT_NE(eou, nullptr);
  EXPECT_EQ(eou->eouDebounceMs(), 1280);
  EXPECT_FALSE(eou->debugFeatures());
  auto nemotron = V(V::nemotron560ms).createManager();
  ASSERT_NE(dynamic_cast<StreamingNemotronAsrManager*>(nemotron.get()), nullptr);
}

// Both engines honour one contract through the interface: chunked decoding, a partial
// callback that may call back in, finish() returning and clearing the text, reset().
TEST(StreamingAsrManagerContractTest, BothEnginesThroughTheInterface) {
  testing::TempDir dir;
  testing::FixtureEouSpec eouSpec;
  eouSpec.melFrames = 129;
  eouSpec.encoderFrames = 16;
  eouSpec.rules = {{0, 0, -1, 3}, {1, 0, -1, 6}};
  testing::writeFixtureEouModels(dir / "eou", eouSpec);
  testing::writeFixtureNemotronModels(dir / "nemotron", {.rules = {{0, 0, -1, 3}, {1, 0, -1, 6}}});

  auto eou = std::make_shared<StreamingEouAsrManager>(ModelConfiguration{}, StreamingChunkSize::ms1280);
  eou->loadModels(dir / "eou");
  auto nemotron = std::make_shared<StreamingNemotronAsrManager>();
  nemotron->loadModels(dir / "nemotron");

  // Each engine comes with its own chunk length at 16000 Hz: 20480 samples are 1280 ms and 17920
  // are 1120 ms.
  for (const auto& [engine, chunk] : {std::pair<std::shared_ptr<StreamingAsrManager>, size_t>{eou, 20480},
                                      std::pair<std::shared_ptr<StreamingAsrManager>, size_t>{nemotron, 17920}}) {
    SCOPED_TRACE(engine->displayName());
    EXPECT_EQ(engine->getPartialTranscript(), "");
    std::vector<std::string> seen;
    // Reading the transcript from inside the callback would hang an engine that held a
    // non-recursive lock during the call. The raw pointer avoids a cycle, since an engine storing
    // a callback that owned the engine would keep itself alive.
    engine->setPartialTranscriptCallback([&, e = engine.get()](const std::string& t) {
      seen.push_back(t + "|" + e->getPartialTranscript());
    });
    // Ten samples more than a chunk: the first pass decodes one chunk and reports once, and
    // finish() pads the ten samples into the chunk that yields t6.
    engine->appendAudio(AudioPCMBuffer::fromMonoFloats(std::vector<float>(chunk + 10, 1.0f), 16000));
    engine->processBufferedAudio();
    EXPECT_THAT(seen, ElementsAre("t3|t3"));
    EXPECT_EQ(engine->finish(), "t3 t6");
    EXPECT_EQ(engine->getPartialTranscript(), "");
    engine->reset();
    // Exactly one chunk after reset(): the answer is t3 and not t6, so the caches and chunk
    // position went back to the start, and no padded chunk follows when nothing is left over.
    engine->appendAudio(AudioPCMBuffer::fromMonoFloats(std::vector<float>(chunk, 1.0f), 16000));
    EXPECT_EQ(engine->finish(), "t3") << "reset starts again from the first chunk";
    // The transcript can still be read after cleanup() and is empty.
    engine->cleanup();
    EXPECT_EQ(engine->getPartialTranscript(), "");
  }
}

}  // namespace
}  // namespace vornic
