#include "vornic/tts/pocket/pocket_tts_synthesizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/fixture_pocket.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/tts/pocket/pocket_test_support.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
namespace S = PocketTtsSynthesizer;
using testing::TempDir;

std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

struct RngReference {
  uint64_t seed;
  uint64_t next[4];
  uint32_t bounded[3];
  float gaussian[3];
};
const RngReference kRngReference[] = {
#include "tests/tts/pocket/data/rng_reference.inc"
};

TEST(SeededRNGTest, MatchesTheIndependentReference) {
  for (const auto& ref : kRngReference) {
    SeededRNG a(ref.seed);
    for (uint64_t expected : ref.next) EXPECT_EQ(a.next(), expected) << ref.seed;
    SeededRNG b(ref.seed);
    for (uint32_t expected : ref.bounded) EXPECT_EQ(b.next(16777217u), expected) << ref.seed;
    SeededRNG c(ref.seed);
    for (float expected : ref.gaussian) EXPECT_NEAR(c.nextGaussian(), expected, 2e-6f) << ref.seed;
  }
  EXPECT_EQ(std::bit_cast<uint32_t>(6.283185f), 0x40C90FDAu);
  SeededRNG r(42);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_LT(r.next(7), 7u);
    const float u = r.nextFloat(0.0f, 1.0f);
    EXPECT_TRUE(u >= 0.0f && u <= 1.0f);
  }
}

// One repository with the fixture models shared by the tests of this file.
class PocketTtsSynthesizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir("pocket-synth");
    testing::writePocketRepository(repo(), {"alba", "bob"}, 4);
  }
  static void TearDownTestSuite() { delete dir; }
  static fs::path repo() { return dir->path() / "Models" / "pocket-tts"; }
  static inline TempDir* dir = nullptr;

  // A store over the shared repository, with end of speech at the given step of a chunk whose
  // prefill reaches `prefill` positions.
  std::shared_ptr<PocketTtsModelStore> storeWithEos(int prefill, int eosStep) {
    testing::writePocketBos(repo(), static_cast<float>(prefill + eosStep) + 3.5f);
    auto store = std::make_shared<PocketTtsModelStore>(dir->path());
    store->loadIfNeeded();
    return store;
  }
  std::shared_ptr<PocketTtsModelStore> storeWithoutEos() { return storeWithEos(1000000, 0); }

  int prefillOf(const std::shared_ptr<PocketTtsModelStore>& store, const std::string& text, int voiceFrames = 4) {
    auto norm = S::normalizeText(text);
    return voiceFrames + static_cast<int>(store->constants()->tokenizer.encode(norm.text).size());
  }
};

TEST_F(PocketTtsSynthesizerTest, KeyValueCacheStatesPrefillAndClones) {
  auto store = storeWithoutEos();
  auto fresh = S::emptyKVCacheState();
  ASSERT_EQ(fresh.caches.size(), 6u);
  EXPECT_EQ(fresh.caches[5].shape(), (std::vector<int64_t>{2, 1, 512, 16, 64}));
  EXPECT_EQ(fresh.position(), 0);
  EXPECT_EQ(fresh.caches[0].floatAt(12345), 0.0f);

  auto voice = store->voiceData("alba");
  auto embeddings = S::embedTokens({7, 9}, *store->constants());
  testing::LogRecorder log;
  auto state = S::prefillKVCache(voice, embeddings, *store->condStep());
  EXPECT_EQ(state.position(), 6);
  EXPECT_TRUE(log.contains("KV cache prefilled to position 6"));
  // Layer 0 holds voice frame 2 at position 2 and token 9's row at position 5.
  EXPECT_FLOAT_EQ(state.caches[0].floatAt({0, 0, 2, 0, 3}), voice.audioPrompt[2 * 1024 + 3]);
  EXPECT_FLOAT_EQ(state.caches[0].floatAt({0, 0, 5, 1, 0}), 9.0f + 64 * 1e-4f);

  auto clone = S::cloneKVCacheState(state);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(clone.caches[i].sameObject(state.caches[i]));
  S::runCondStep(MultiArray({1, 1, 1024}, MultiArrayDataType::Float32), clone, *store->condStep());
  EXPECT_EQ(clone.position(), 7);
  EXPECT_EQ(state.position(), 6);

  // Voice data shorter than its prompt length, or more than the cache holds: refused first.
  PocketTtsVoiceData shortVoice{std::vector<float>(1024 * 2), 3};
  EXPECT_EQ(messageOf([&] { S::prefillKVCache(shortVoice, {}, *store->condStep()); }).rfind("Processing failed: Voice data holds 2048", 0), 0u);
  PocketTtsVoiceData big{std::vector<float>(1024 * 250), 250};
  std::vector<std::vector<float>> many(263, std::vector<float>(1024));
  EXPECT_NE(messageOf([&] { S::prefillKVCache(big, many, *store->condStep()); }).find("513 key-value cache positions"),
            std::string::npos);
}

TEST_F(PocketTtsSynthesizerTest, FlowDecodingIsSeededAndFollowsTheVelocity) {
  TempDir other{"pocket-flow"};
  testing::PocketFixtureOptions negative;
  negative.velocity = testing::PocketFixtureOptions::Velocity::negativeLatent;
  testing::writePocketSynthesisModels(other.path(), negative);
  auto negativeModel = Model::load(other.path() / "flow_decoder.mlmodelc");
  auto store = storeWithoutEos();
  MultiArray transformer({1, 1, 1024}, MultiArrayDataType::Float32);

  // Temperature 0: no noise, eight steps of v = 1 reach exactly 1.
  SeededRNG rng(3);
  auto x = S::flowDecode(transformer, 8, 0.0f, *store->flowDecoder(), rng);
  for (float v : x) EXPECT_EQ(v, 1.0f);
  // No steps: the scaled noise itself, the same for the same seed.
  SeededRNG a(5), b(5), noise(5);
  auto x0 = S::flowDecode(transformer, 0, 0.49f, *store->flowDecoder(), a);
  EXPECT_EQ(x0, S::flowDecode(transformer, 0, 0.49f, *store->flowDecoder(), b));
  EXPECT_FLOAT_EQ(x0[0], std::sqrt(0.49f) * noise.nextGaussian());
  // v = -x: each step multiplies by 7/8.
  SeededRNG c(5);
  auto decayed = S::flowDecode(transformer, 8, 0.49f, *negativeModel, c);
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(decayed[i], x0[i] * std::pow(0.875f, 8), 1e-5f);
}

TEST_F(PocketTtsSynthesizerTest, MimiInitialStateFromTheManifest) {
  TempDir other{"pocket-mimi"};
  const fs::path constants = other.path() / "constants_bin";
  fs::create_directories(constants / "mimi_init_state");
  auto manifest = [&](const std::string& text) { testing::writeFile(constants / "manifest.json", text); };

  manifest(R"({"other": 1})");
  EXPECT_EQ(messageOf([&] { S::loadMimiInitialState(other.path()); }),
            "Processing failed: Failed to parse mimi_init_state from manifest.json");
  manifest(R"({"mimi_init_state": []})");
  EXPECT_EQ(messageOf([&] { S::loadMimiInitialState(other.path()); }),
            "Processing failed: Failed to parse mimi_init_state from manifest.json");
  manifest(R"({"mimi_init_state": {}})");
  auto empty = S::loadMimiInitialState(other.path());
  EXPECT_EQ(empty.tensors.size(), 4u);
  EXPECT_EQ(empty.tensors.at("attn1_end_offset").floatAt(0), 0.0f);
  // Names become file names: anything but letters, digits and "_" fails the load.
  manifest(R"({"mimi_init_state": {"../x": {"shape": [1], "bytes": 4}}})");
  EXPECT_EQ(messageOf([&] { S::loadMimiInitialState(other.path()); }),
            "Processing failed: Failed to parse mimi_init_state from manifest.json");
  // Zero bytes or a zero dimension: zeros, and no file is opened (none exists).
  manifest(R"({"mimi_init_state": {"a": {"shape": [2, 3], "bytes": 0}, "b": {"shape": [0, 4], "bytes": 16},
              "skipped": {"shape": "x", "bytes": 4}, "attn0_offset": {"shape": [1], "bytes": 4}}})");
  float seven = 7.0f;
  testing::writeFile(constants / "mimi_init_state" / "attn0_offset.bin", std::string(reinterpret_cast<char*>(&seven), 4));
  auto state = S::loadMimiInitialState(other.path());
  EXPECT_EQ(state.tensors.at("a").shape(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(state.tensors.at("b").count(), 0);
  EXPECT_FALSE(state.tensors.count("skipped"));
  EXPECT_EQ(state.tensors.at("attn0_offset").floatAt(0), 7.0f);
  // A file shorter than its byte count, or a count beyond the tensor.
  manifest(R"({"mimi_init_state": {"a": {"shape": [4], "bytes": 16}}})");
  testing::writeFile(constants / "mimi_init_state" / "a.bin", std::string(8, '\0'));
  EXPECT_EQ(messageOf([&] { S::loadMimiInitialState(other.path()); }).rfind("Model Mimi state a", 0), 0u);
  manifest(R"({"mimi_init_state": {"a": {"shape": [1], "bytes": 8}}})");
  EXPECT_EQ(messageOf([&] { S::loadMimiInitialState(other.path()); }).rfind("Model Mimi state a", 0), 0u);

  // Against the decoder's own inputs: a shape it does not take is refused before any tensor
  // is made; entries it has no input for, and flexible dimensions, are left as they are.
  ModelDescription decoder;
  FeatureDescription a{.name = "a", .shape = {2, 3}};
  FeatureDescription b{.name = "b", .shape = {1, -1}};
  decoder.inputs = {a, b};
  struct Case {
    const char* manifest;
    const char* error;  // empty: loads
  };
  const Case cases[] = {
      {R"({"mimi_init_state": {"a": {"shape": [2, 3], "bytes": 0}, "b": {"shape": [1, 9], "bytes": 0}}})", ""},
      {R"({"mimi_init_state": {"c": {"shape": [5], "bytes": 0}}})", ""},
      {R"({"mimi_init_state": {"a": {"shape": [2, 4], "bytes": 0}}})",
       "Model Mimi state a (shape [2, 4], the Mimi decoder's input takes [2, 3])"},
      {R"({"mimi_init_state": {"b": {"shape": [2, 9], "bytes": 0}}})",
       "Model Mimi state b (shape [2, 9], the Mimi decoder's input takes [1, -1])"},
      {R"({"mimi_init_state": {"a": {"shape": [4096, 4096], "bytes": 0}}})",
       "Model Mimi state a (shape [4096, 4096], the Mimi decoder's input takes [2, 3])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    manifest(c.manifest);
    if (std::string(c.error).empty()) {
      EXPECT_NO_THROW(S::loadMimiInitialState(other.path(), &decoder));
    } else {
      EXPECT_EQ(messageOf([&] { S::loadMimiInitialState(other.path(), &decoder); }).rfind(c.error, 0), 0u)
          << messageOf([&] { S::loadMimiInitialState(other.path(), &decoder); });
    }
  }
}

TEST_F(PocketTtsSynthesizerTest, HostileManifestEntriesAreRefusedBeforeAllocating) {
  // Before, a tensor's zeros were allocated before its byte count or file was looked at.
  TempDir other{"pocket-mimi-hostile"};
  const fs::path constants = other.path() / "constants_bin";
  fs::create_directories(constants / "mimi_init_state");
  testing::writeFile(constants / "mimi_init_state" / "big.bin", std::string(8, '\0'));
  struct Case {
    std::string entry;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"shape": [1073741824], "bytes": 4})", "Model Mimi state big (more than 16777216 values) is corrupted"},
      {R"({"shape": [1048576, 1048576], "bytes": 0})", "Model Mimi state big (more than 16777216 values) is corrupted"},
      {R"({"shape": [0, 4611686018427387904], "bytes": 0})",
       "Model Mimi state big (more than 16777216 values) is corrupted"},
      {R"({"shape": [4096, 4096], "bytes": 1073741824})",
       "Model Mimi state big (1073741824 bytes for 16777216 values) is corrupted"},
      {R"({"shape": [4096, 4096], "bytes": 64})", "Model Mimi state big (file of 8 bytes, 64 expected) is corrupted"},
      {R"({"shape": [4], "bytes": 12})", "Model Mimi state big (file of 8 bytes, 12 expected) is corrupted"},
      // A byte count is a whole number of at least 0: before, -16 and 2^64-1 read as "no data"
      // and a fraction skipped the entry.
      {R"({"shape": [4], "bytes": -16})", "Model Mimi state big (byte count -16) is corrupted"},
      {R"({"shape": [4], "bytes": 18446744073709551615})",
       "Model Mimi state big (byte count 18446744073709551615) is corrupted"},
      {R"({"shape": [4], "bytes": 9.5})", "Model Mimi state big (byte count 9.5) is corrupted"},
      {R"({"shape": [4], "bytes": 1e300})", "Model Mimi state big (byte count 1e+300) is corrupted"},
      // Values that no file fills are zeros made from nothing: bounded for the whole state.
      {R"({"shape": [4096, 4096], "bytes": 0})",
       "Model Mimi state big (more than 4194304 values without data in the state) is corrupted"},
      {R"({"shape": [4096, 4096], "bytes": -16})", "Model Mimi state big (byte count -16) is corrupted"},
      {R"({"shape": [4096, 4096], "bytes": 8})",
       "Model Mimi state big (more than 4194304 values without data in the state) is corrupted"},
      {R"({"shape": [4194304], "bytes": 0})", "(no error)"},
      {R"({"shape": [2], "bytes": 8.0})", "(no error)"},
  };
  for (const auto& c : cases) {
    testing::writeFile(constants / "manifest.json", R"({"mimi_init_state": {"big": )" + c.entry + "}}");
    EXPECT_EQ(testing::messageWithMemoryCap(size_t{32} << 20, [&] { S::loadMimiInitialState(other.path()); }),
              c.message)
        << c.entry;
  }
  // Many entries within the cap each: the whole state is capped too (sparse files, never read).
  nlohmann::json many = nlohmann::json::object();
  for (int i = 0; i < 5; ++i) {
    many["s" + std::to_string(i)] = {{"shape", {16777216}}, {"bytes", 67108864}};
    testing::writeSparseFile((constants / "mimi_init_state" / ("s" + std::to_string(i) + ".bin")).string(), 67108864);
  }
  testing::writeFile(constants / "manifest.json", nlohmann::json{{"mimi_init_state", many}}.dump());
  EXPECT_EQ(messageOf([&] { S::loadMimiInitialState(other.path()); }),
            "Model Mimi state s4 (the state exceeds 67108864 values in all) is corrupted");
  // So is the number of entries: before, 200,000 empty ones were accepted and each one then
  // went to the decoder on every frame.
  for (const int entries : {1024, 1025}) {
    nlohmann::json empty = nlohmann::json::object();
    for (int i = 0; i < entries; ++i) empty["e" + std::to_string(i)] = {{"shape", {0}}, {"bytes", 0}};
    testing::writeFile(constants / "manifest.json", nlohmann::json{{"mimi_init_state", empty}}.dump());
    EXPECT_EQ(messageOf([&] { S::loadMimiInitialState(other.path()); }),
              entries == 1024 ? "(no error)" : "Model manifest.json (1025 state entries, more than 1024) is corrupted");
  }
  // A sparse manifest of 3 GiB is refused by its size.
  testing::writeSparseFile((constants / "manifest.json").string(), uint64_t{3} << 30);
  EXPECT_EQ(testing::messageWithMemoryCap(size_t{32} << 20, [&] { S::loadMimiInitialState(other.path()); }),
            "Model manifest.json (3221225472 bytes) is corrupted");
}

TEST(PocketTtsKVCacheTest, PositionsOutsideTheIntegersAreClampedAndBadOnesReadAsFull) {
  // Before, a position beyond int's range was converted without a check (undefined behaviour),
  // and minus infinity or a negative position read as an empty cache, so the limit never fired.
  auto state = S::emptyKVCacheState();
  constexpr int full = PocketTtsConstants::kvCacheMaxLen;
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, int>> cases = {
      {std::nanf(""), full}, {inf, full},    {-inf, full},
      {-1.0f, full},         {-0.5f, full},  {-1e30f, full},
      {1e30f, std::numeric_limits<int>::max()}, {2147483648.0f, std::numeric_limits<int>::max()},
      {2147483520.0f, 2147483520},            {12.75f, 12},
      {-0.0f, 0},
  };
  for (const auto& [value, expected] : cases) {
    state.positions[0].data<float>()[0] = value;
    EXPECT_EQ(state.position(), expected) << value;
  }
}

TEST_F(PocketTtsSynthesizerTest, MimiDecoderStepsAndMissingOutputs) {
  auto store = storeWithoutEos();
  auto state = S::loadMimiInitialState(repo());
  std::vector<float> latent(32, 0.5f);
  auto first = S::runMimiDecoder(latent, state, *store->mimiDecoder());
  ASSERT_EQ(first.size(), 1920u);
  EXPECT_EQ(first[0], 1.5f);
  EXPECT_EQ(S::runMimiDecoder(latent, state, *store->mimiDecoder())[1919], 2.5f);  // the counter moved

  TempDir other{"pocket-mimi-models"};
  testing::PocketFixtureOptions half;
  half.mimiFloat16 = true;
  testing::writePocketSynthesisModels(other.path(), half);
  auto fresh = S::loadMimiInitialState(repo());
  EXPECT_EQ(S::runMimiDecoder(latent, fresh, *Model::load(other.path() / "mimi_decoder_v2.mlmodelc")), first);

  TempDir broken{"pocket-mimi-broken"};
  testing::PocketFixtureOptions missing;
  missing.mimiWithoutNewEndOffset = true;
  missing.flowlmWithoutEos = true;
  testing::writePocketSynthesisModels(broken.path(), missing);
  auto again = S::loadMimiInitialState(repo());
  EXPECT_EQ(messageOf([&] { S::runMimiDecoder(latent, again, *Model::load(broken.path() / "mimi_decoder_v2.mlmodelc")); }),
            "Processing failed: Missing Mimi state output: new_end_offset (for attn1_end_offset)");
  auto kv = S::emptyKVCacheState();
  EXPECT_EQ(messageOf([&] {
              S::runFlowLMStep(S::createNaNSequence(), S::createBosEmbedding(std::vector<float>(32)), kv,
                               *Model::load(broken.path() / "flowlm_step.mlmodelc"));
            }),
            "Processing failed: Missing flowlm_step EOS logit");
}

TEST_F(PocketTtsSynthesizerTest, FrameCountsFollowEndOfSpeechAndTheBudget) {
  EXPECT_EQ(messageOf([] { S::synthesize("hello", "alba"); }),
            "Processing failed: PocketTtsSynthesizer requires a model store context.");
  struct Case {
    std::string text;
    int eosStep;  // -1: never
    int frames;
  };
  std::vector<Case> cases = {
      {"the cat sat on", 40, 45},      // four words: five frames from end of speech on
      {"the cat sat on the mat", 40, 43},  // five or more: three
      {"one two three", -1, 62},       // the budget of three words
      {"", -1, 25},                    // one empty chunk: eight spaces, 25 frames
      // Line breaks and tabs separated no words: three words on three lines had one word's
      // budget, 37 frames.
      {"one\ntwo\nthree", -1, 62},
      {"one\ttwo\tthree", -1, 62},
  };
  for (const auto& c : cases) {
    auto probe = storeWithoutEos();
    auto store = c.eosStep < 0 ? probe : storeWithEos(prefillOf(probe, c.text), c.eosStep);
    auto result = S::withModelStore(store, [&] { return S::synthesize(c.text, "alba", 0.0f, 1, false); });
    EXPECT_EQ(result.frameCount, c.frames) << c.text;
    EXPECT_EQ(result.samples.size(), static_cast<size_t>(c.frames) * 1920);
    EXPECT_EQ(result.eosStep, c.eosStep < 0 ? std::nullopt : std::optional<int>(c.eosStep)) << c.text;
    // Without de-essing the samples are the decoder's: counter + latent (1 at temperature 0).
    EXPECT_EQ(result.samples[0], 2.0f);
    EXPECT_EQ(result.samples.back(), static_cast<float>(c.frames) + 1.0f);
    EXPECT_EQ(result.audio.size(), 44 + 2 * result.samples.size());
  }
  EXPECT_EQ(S::boundModelStore(), nullptr);  // the binding ends with the call
}

TEST_F(PocketTtsSynthesizerTest, SeedsDecideTheAudioAndRequestsMayRunTogether) {
  auto store = storeWithoutEos();
  auto run = [&](uint64_t seed) {
    return S::withModelStore(store, [&] { return S::synthesize("hello world", "bob", 0.7f, seed, true).samples; });
  };
  auto a = run(11);
  EXPECT_EQ(a, run(11));
  EXPECT_NE(a, run(12));
  std::vector<std::vector<float>> together(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { together[i] = run(11 + i % 2); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(together[0], a);
  EXPECT_EQ(together[2], a);
  EXPECT_NE(together[1], a);
}

TEST_F(PocketTtsSynthesizerTest, TokensAreClampedAndTheCacheLimitEndsAChunk) {
  auto store = storeWithoutEos();
  testing::LogRecorder log;
  auto rows = S::embedTokens({5000, -1, 3}, *store->constants());
  EXPECT_EQ(rows[0][0], 4000.0f);
  EXPECT_EQ(rows[1][0], 0.0f);
  EXPECT_EQ(rows[2][1], 3.0f + 1e-4f);
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Token ID 5000 out of range [0, 4001), clamping"));

  // A 250-frame voice and a long chunk (138 tokens: "The" has no piece, so letter by letter):
  // the text is cut to leave half the remaining 262 positions for frames, and generation stops
  // at the 512th position, frames kept.
  PocketTtsVoiceData voice{std::vector<float>(250 * 1024, 0.01f), 250};
  const std::string text = "the cat sat on the mat the cat sat on the mat the cat sat on the mat the cat sat "
                           "on the mat the cat sat on the mat the cat sat on the mat";
  ASSERT_EQ(prefillOf(store, text, 250), 250 + 138);
  auto result = S::withModelStore(store, [&] { return S::synthesize(text, voice, 0.0f, 1, false); });
  EXPECT_EQ(result.frameCount, 131);
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Chunk 1 has 138 tokens"));
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "key-value cache limit of 512"));
}

TEST_F(PocketTtsSynthesizerTest, TheTextStaysOutOfInfoLines) {
  auto store = storeWithoutEos();
  testing::LogRecorder log;
  S::withModelStore(store, [&] { return S::synthesize("secret words here", "alba", 0.0f, 1, false); });
  for (const auto& line : log.lines())
    if (line.level >= AppLogger::Level::info) {
      EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
    }
  EXPECT_TRUE(log.contains(AppLogger::Level::debug, "PocketTTS synthesizing: 'secret words here'"));
}

}  // namespace
}  // namespace vornic
