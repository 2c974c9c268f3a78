// The step-model engine, its streaming session, the compiled-model cache and descriptors.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "tests/support/audio_fixtures.h"
#include "tests/support/fake_hub.h"
#include "tests/support/fixture_lseend.h"
#include "tests/support/password_entry.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/lseend/lseend_inference.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::LSEENDFixtureSpec;
using testing::TempDir;

// Columns of the counter fixture's cropped rows: [decode, sum, step, rest].
constexpr int kDecode = 0, kStep = 2;

std::vector<float> noise(size_t count, unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.2f);
  std::vector<float> v(count);
  for (auto& x : v) x = normal(rng);
  return v;
}

struct Engine {
  explicit Engine(LSEENDFixtureSpec spec = {}) {
    const auto paths = testing::writeLSEENDFixture(dir.path(), spec);
    engine = LSEENDInferenceHelper::create({ModelNames::LSEEND::Variant::ami, paths.model, paths.metadata});
  }
  TempDir dir;
  std::shared_ptr<LSEENDInferenceHelper> engine;
};

TEST(LSEENDEngineTest, LoadsTheModelAndItsSettings) {
  Engine e;
  EXPECT_EQ(e.engine->targetSampleRate(), 8000);
  EXPECT_EQ(e.engine->decodeMaxSpeakers(), 6);
  EXPECT_DOUBLE_EQ(e.engine->modelFrameHz(), 10.0);
  EXPECT_EQ(e.engine->featureConfig().subsampling, 10);
  EXPECT_EQ(e.engine->initialState().tensors.size(), 6u);
}

TEST(LSEENDEngineTest, CommitsAfterTheDelayAndPreviewsTheRest) {
  Engine e;  // conv_delay 3
  const auto audio = noise(4000);
  {
    auto session = e.engine->createSession(8000);
    // 1600 samples give two feature frames: both held back by the delay.
    auto u = session->pushAudio(std::span(audio).first(1600));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->probabilities.rows(), 0);
    EXPECT_EQ(u->previewStartFrame, 0);
    ASSERT_EQ(u->previewLogits.rows(), 2);
    EXPECT_EQ(u->previewLogits.columns(), 4);
    // The preview continues from the two real steps, on a copy of the state.
    EXPECT_EQ(u->previewLogits(0, kStep), 2.0f);
    EXPECT_EQ(u->previewLogits(1, kStep), 3.0f);
    EXPECT_EQ(session->snapshot().fullLogits.rows(), 0);
    EXPECT_EQ(session->totalFeatureFrames(), 2);
  }
  auto session = e.engine->createSession(8000);
  // 4000 samples give five feature frames: frames 0 and 1 committed, 2 to 4 previewed.
  auto u = session->pushAudio(audio);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->startFrame, 0);
  ASSERT_EQ(u->logits.rows(), 2);
  EXPECT_EQ(u->logits(0, kStep), 3.0f);
  EXPECT_EQ(u->logits(0, kDecode), 1.0f);
  EXPECT_EQ(u->previewStartFrame, 2);
  ASSERT_EQ(u->previewLogits.rows(), 3);
  EXPECT_EQ(u->previewLogits(0, kStep), 5.0f);
  EXPECT_FLOAT_EQ(u->probabilities(0, kDecode), 1.0f / (1.0f + std::exp(-1.0f)));
  EXPECT_EQ(u->totalEmittedFrames, 2);
  EXPECT_DOUBLE_EQ(u->durationSeconds, 0.5);
  // The committed full logits keep the ingest column.
  EXPECT_EQ(session->snapshot().fullLogits(0, 0), 1.0f);

  // finalize flushes the three held-back frames with ingest 0.
  auto f = session->finalize();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->startFrame, 2);
  EXPECT_EQ(f->logits.rows(), 3);
  EXPECT_EQ(f->previewLogits.rows(), 0);
  const auto snap = session->snapshot();
  EXPECT_EQ(snap.fullLogits.rows(), 5);
  EXPECT_EQ(snap.fullLogits(4, 0), 0.0f);
  EXPECT_EQ(snap.fullLogits(4, 3), 7.0f);
  EXPECT_DOUBLE_EQ(snap.durationSeconds, 0.5);
  EXPECT_FALSE(session->finalize());
  try {
    session->pushAudio(audio);
    FAIL();
  } catch (const LSEENDError& err) {
    EXPECT_EQ(err.kind(), LSEENDError::Kind::unsupportedAudio);
    EXPECT_EQ(err.message(), "Streaming session already finalized.");
  }
}

TEST(LSEENDEngineTest, PiecesCommitWhatOnePieceCommits) {
  Engine e;
  const auto audio = noise(9 * 800 + 123, 9);
  auto whole = e.engine->createSession(8000);
  whole->pushAudio(audio);
  auto pieces = e.engine->createSession(8000);
  EXPECT_FALSE(pieces->pushAudio({}));
  EXPECT_EQ(pieces->snapshot().fullLogits.rows(), 0);
  for (size_t at = 0; at < audio.size(); at += 700)
    pieces->pushAudio(std::span(audio).subspan(at, std::min<size_t>(700, audio.size() - at)));
  EXPECT_EQ(pieces->snapshot().fullLogits, whole->snapshot().fullLogits);
  whole->finalize();
  pieces->finalize();
  EXPECT_EQ(pieces->snapshot().fullLogits, whole->snapshot().fullLogits);
  // Every feature frame has one committed frame; the signal is 9.15 s of 10 Hz frames.
  EXPECT_EQ(whole->snapshot().fullLogits.rows(), 9);
  EXPECT_EQ(whole->totalFeatureFrames(), 9);

  // infer runs the same stream.
  EXPECT_EQ(e.engine->infer(audio, 8000).fullLogits, whole->snapshot().fullLogits);
}

TEST(LSEENDEngineTest, SessionsOnOneEngineRunSideBySide) {
  // The engine's input arrays are shared: its lock keeps the sessions' steps apart.
  Engine e;
  const auto a = noise(8000 * 3, 1), b = noise(8000 * 3, 2);
  const auto expectedA = e.engine->infer(a, 8000).fullLogits;
  const auto expectedB = e.engine->infer(b, 8000).fullLogits;
  LSEENDMatrix gotA, gotB;
  {
    std::jthread first([&] { gotA = e.engine->infer(a, 8000).fullLogits; });
    std::jthread second([&] { gotB = e.engine->infer(b, 8000).fullLogits; });
  }
  EXPECT_EQ(gotA, expectedA);
  EXPECT_EQ(gotB, expectedB);
}

TEST(LSEENDEngineTest, BadRatesAndEmptySessions) {
  Engine e;
  try {
    e.engine->createSession(16000);
    FAIL();
  } catch (const LSEENDError& err) {
    EXPECT_EQ(err.message(), "Stateful LS-EEND streaming expects 8000 Hz audio, received 16000 Hz.");
  }
  try {
    e.engine->infer(noise(100), 0);
    FAIL();
  } catch (const LSEENDError& err) {
    EXPECT_EQ(err.kind(), LSEENDError::Kind::unsupportedAudio);
    EXPECT_EQ(err.message().rfind("Invalid sample rate ", 0), 0u);
  }
  auto session = e.engine->createSession(8000);
  EXPECT_FALSE(session->finalize());
  EXPECT_FALSE(session->finalize());
  EXPECT_EQ(e.engine->infer(std::vector<float>{}, 8000).fullLogits.rows(), 0);
  // Another rate is converted first: 1 s at 16 kHz is 10 frames at 8 kHz.
  EXPECT_EQ(e.engine->infer(noise(16000), 16000).fullLogits.rows(), 10);
}

TEST(LSEENDEngineTest, TwoTrackModelGivesNoUpdates) {
  LSEENDFixtureSpec spec;
  spec.maxNspks = 2;
  spec.realOutputDim = 0;
  Engine e(spec);
  auto session = e.engine->createSession(8000);
  EXPECT_FALSE(session->pushAudio(noise(8000)));
  EXPECT_FALSE(session->finalize());
  const auto snap = session->snapshot();
  EXPECT_TRUE(snap.logits.isEmpty());
  EXPECT_TRUE(snap.probabilities.isEmpty());
  EXPECT_EQ(snap.fullLogits.columns(), 2);
  EXPECT_EQ(snap.fullLogits.rows(), 10);
}

TEST(LSEENDEngineTest, MissingOutputsAreNamed) {
  for (auto [form, name] : {std::pair{LSEENDFixtureSpec::Form::missingLogits, "full_logits"},
                            {LSEENDFixtureSpec::Form::missingStateOutput, "top_buffer_out"}}) {
    LSEENDFixtureSpec spec;
    spec.form = form;
    Engine e(spec);
    auto session = e.engine->createSession(8000);
    try {
      session->pushAudio(noise(1600));
      ADD_FAILURE() << name;
    } catch (const LSEENDError& err) {
      EXPECT_EQ(err.kind(), LSEENDError::Kind::missingFeature);
      EXPECT_EQ(err.message(), name);
    }
  }
}

TEST(LSEENDEngineTest, HostileMetadataIsRefusedBeforeAllocating) {
  TempDir dir;
  LSEENDFixtureSpec spec;
  const auto paths = testing::writeLSEENDFixture(dir.path(), spec);
  auto huge = testing::lseendFixtureMetadata(spec);
  huge["state_shapes"]["dec_ret_kv"] = {int64_t{1} << 31, int64_t{1} << 31, 4};
  // A frame rate above what hop and subsampling give: the end of 10 s of audio was padded
  // with 1.5 GB and the model run over all of it.
  auto fast = testing::lseendFixtureMetadata(spec);
  fast["frame_hz"] = 10000.0;
  for (const auto& metadata : {huge, fast}) {
    testing::writeFile(paths.metadata, metadata.dump());
    try {
      LSEENDInferenceHelper::create({ModelNames::LSEEND::Variant::ami, paths.model, paths.metadata});
      ADD_FAILURE() << metadata.dump();
    } catch (const LSEENDError& err) {
      EXPECT_EQ(err.kind(), LSEENDError::Kind::invalidMetadata);
    }
  }
}

TEST(LSEENDEngineTest, MetadataMustFitTheModelItDescribes) {
  // The fixture model takes frames of 345, states of the default shapes and gives six logits.
  // An input_dim of 2^20 with nothing else changed used to pass every check: 60 s of audio then
  // built gigabytes of spliced frames before the model refused the first.
  const nlohmann::json stateShapes = testing::lseendFixtureMetadata({})["state_shapes"];
  auto states = [&](const char* name, std::vector<int64_t> shape) {
    nlohmann::json s = stateShapes;
    s[name] = shape;
    return nlohmann::json{{"state_shapes", s}};
  };
  struct Case {
    const char* name;
    nlohmann::json metadata;
    const char* needle;  // empty: accepted
  };
  const Case cases[] = {
      {"as described", nlohmann::json::object(), ""},
      {"fewer tracks than the logits hold", {{"max_nspks", 5}, {"full_output_dim", 5}, {"real_output_dim", 3}}, ""},
      {"input_dim 2^20", {{"input_dim", 1 << 20}}, "input_dim (1048576) does not fit the model's \"frame\" input ([1, 1, 345])"},
      {"input_dim one over", {{"input_dim", 346}}, "input_dim (346)"},
      {"a state of another shape", states("dec_ret_kv", {2, 3}),
       "state shape dec_ret_kv ([2, 3]) does not fit the model's \"dec_ret_kv\" input ([2, 2])"},
      {"a state of another rank", states("top_buffer", {1, 2, 1}), "state shape top_buffer ([1, 2, 1])"},
      {"more tracks than the logits hold", {{"max_nspks", 7}, {"full_output_dim", 7}},
       "full_output_dim (7) is more than the 6 values of the model's \"full_logits\" output ([1, 1, 6])"},
      // Agrees with itself (8000 x 1 x 1 = 8000 Hz) but steps the model 800 times as often.
      {"a step per sample", {{"hop_length", 1}, {"subsampling", 1}, {"frame_hz", 8000.0}}, "frame_hz (8000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto paths = testing::writeLSEENDFixture(dir.path());
    LSEENDFixtureSpec spec;
    spec.extraMetadata = c.metadata;
    testing::writeFile(paths.metadata, testing::lseendFixtureMetadata(spec).dump());
    const LSEENDModelDescriptor descriptor{ModelNames::LSEEND::Variant::ami, paths.model, paths.metadata};
    if (std::string(c.needle).empty()) {
      EXPECT_NO_THROW(LSEENDInferenceHelper::create(descriptor)->infer(noise(8000), 8000));
      continue;
    }
    try {
      LSEENDInferenceHelper::create(descriptor);
      ADD_FAILURE() << "accepted";
    } catch (const LSEENDError& err) {
      EXPECT_EQ(err.kind(), LSEENDError::Kind::invalidMetadata) << err.what();
      EXPECT_NE(std::string(err.what()).find(c.needle), std::string::npos) << err.what();
    }
  }
}

TEST(LSEENDEngineTest, SimulatedStreamingRecordsEveryChunk) {
  Engine e;
  TempDir dir;
  testing::SineSpec tone;
  tone.sampleRate = 8000;
  tone.frames = 8000;
  ASSERT_TRUE(testing::writeSineFile(dir / "tone.wav", tone));
  const auto sim = e.engine->simulateStreaming(dir / "tone.wav", 0.3);
  ASSERT_EQ(sim.updates.size(), 5u);  // four chunks of 2400 samples or less, then the flush
  EXPECT_EQ(sim.updates[0].chunkIndex, 1);
  EXPECT_DOUBLE_EQ(sim.updates[0].bufferSeconds, 0.3);
  EXPECT_DOUBLE_EQ(sim.updates[3].bufferSeconds, 1.0);
  EXPECT_FALSE(sim.updates[3].flush);
  EXPECT_TRUE(sim.updates[4].flush);
  EXPECT_EQ(sim.updates[4].chunkIndex, 5);
  EXPECT_EQ(sim.updates[4].totalFramesEmitted, 10);
  int64_t sum = 0;
  for (const auto& u : sim.updates) sum += u.numFramesEmitted;
  EXPECT_EQ(sum, 10);
  EXPECT_EQ(sim.result.fullLogits, e.engine->infer(dir / "tone.wav").fullLogits);
}

TEST(LSEENDCompiledCacheTest, UncompiledModelsCompileOnceIntoTheCache) {
  TempDir cache;
  testing::ScopedEnv xdg("XDG_CACHE_HOME", cache.path().c_str());
  TempDir dir;
  const auto paths = testing::writeLSEENDFixture(dir.path());
  const fs::path package = dir / "ls_eend_fixture_step.mlpackage";
  fs::rename(paths.model, package);
  const fs::path folder = cache / "LS-EENDCompiledModels";

  const auto first = LSEENDInferenceHelper::compiledModelURL(package);
  EXPECT_EQ(first.parent_path(), folder);
  EXPECT_EQ(first.filename().string(),
            "ls_eend_fixture_step-" + LSEENDInferenceHelper::cacheFingerprint(package) + ".mlmodelc");
  EXPECT_TRUE(fs::exists(first / "model.pt"));
  // The copy went in under a temporary name that is gone now.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(LSEENDInferenceHelper::compiledModelURL(package), first);

  auto engine = LSEENDInferenceHelper::create({ModelNames::LSEEND::Variant::ami, package, paths.metadata});
  EXPECT_EQ(engine->model()->url(), first);
  EXPECT_EQ(LSEENDInferenceHelper::compiledModelURL(paths.metadata.parent_path() / "x.mlmodelc"),
            paths.metadata.parent_path() / "x.mlmodelc");

  // A re-dated or resized model compiles into a new entry; the old one stays.
  const std::string before = LSEENDInferenceHelper::cacheFingerprint(package);
  fs::last_write_time(package / "model.pt", fs::last_write_time(package / "model.pt") - std::chrono::hours(1));
  const std::string redated = LSEENDInferenceHelper::cacheFingerprint(package);
  EXPECT_NE(redated, before);
  const auto second = LSEENDInferenceHelper::compiledModelURL(package);
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(first));
  std::ofstream(package / "coremldata.bin", std::ios::app) << " ";
  EXPECT_NE(LSEENDInferenceHelper::cacheFingerprint(package), redated);
  // Hidden files do not count.
  const std::string now = LSEENDInferenceHelper::cacheFingerprint(package);
  testing::writeFile(package / ".DS_Store", "x");
  EXPECT_EQ(LSEENDInferenceHelper::cacheFingerprint(package), now);
  EXPECT_EQ(now.size(), 16u);
  EXPECT_THROW(LSEENDInferenceHelper::cacheFingerprint(dir / "missing"), fs::filesystem_error);
}

// Before: without XDG_CACHE_HOME and HOME the cache fell back to a fixed folder in the shared
// temporary folder and loaded whatever model another user had planted there.
TEST(LSEENDCompiledCacheTest, WithoutACacheFolderNothingSharedIsTrusted) {
  TempDir shared;  // stands for /tmp
  testing::ScopedEnv tmp("TMPDIR", shared.path().c_str());
  testing::ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
  testing::ScopedEnv home("HOME", nullptr);
  testing::ScopedPasswordEntry noEntry(std::nullopt);
  TempDir dir;
  const auto paths = testing::writeLSEENDFixture(dir.path());
  const fs::path package = dir / "ls_eend_fixture_step.mlpackage";
  fs::rename(paths.model, package);
  const std::string name = "ls_eend_fixture_step-" + LSEENDInferenceHelper::cacheFingerprint(package) + ".mlmodelc";
  const fs::path planted = shared / "LS-EENDCompiledModels" / name;
  testing::writeFile(planted / "model.pt", "planted");

  for (int load = 0; load < 2; ++load) {
    const auto compiled = LSEENDInferenceHelper::compiledModelURL(package);
    EXPECT_NE(compiled, planted);
    EXPECT_EQ(compiled.filename(), name);
    EXPECT_EQ(testing::readFile(compiled / "model.pt"), testing::readFile(package / "model.pt"));
    // The folder belongs to this process alone.
    const auto permissions = fs::status(compiled.parent_path()).permissions();
    EXPECT_EQ(permissions & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
  auto engine = LSEENDInferenceHelper::create({ModelNames::LSEEND::Variant::ami, package, paths.metadata});
  EXPECT_NE(engine->model()->url(), planted);
  EXPECT_EQ(testing::readFile(planted / "model.pt"), "planted");
}

// Before: the cache looked at the environment alone, so with HOME unset (or relative) and a
// password entry it compiled into a new private folder in every process, or below the working
// folder, while every other root used the entry's home.
TEST(LSEENDCompiledCacheTest, TheCacheHasTheSameHomeAsTheModelStore) {
  testing::ScopedEnv xdgCache("XDG_CACHE_HOME", nullptr), xdgData("XDG_DATA_HOME", nullptr);
  TempDir entryHome, working, dir;
  testing::ScopedWorkingFolder inWorking(working.path());
  testing::ScopedPasswordEntry entry(entryHome.path().string());
  const auto paths = testing::writeLSEENDFixture(dir.path());
  const fs::path package = dir / "ls_eend_fixture_step.mlpackage";
  fs::rename(paths.model, package);
  for (const char* home : {static_cast<const char*>(nullptr), "rel"}) {
    SCOPED_TRACE(home ? home : "HOME unset");
    testing::ScopedEnv variable("HOME", home);
    EXPECT_EQ(UserFolders::modelStoreDirectory(), entryHome / ".local/share/Vornic/Models");
    const auto compiled = LSEENDInferenceHelper::compiledModelURL(package);
    EXPECT_EQ(compiled.parent_path(), entryHome / ".cache/LS-EENDCompiledModels");
    EXPECT_EQ(LSEENDInferenceHelper::compiledModelURL(package), compiled) << "cached, not compiled again";
    EXPECT_FALSE(fs::exists(working / "rel"));
  }
}

TEST(LSEENDDescriptorTest, FindsCachedFilesWithoutTheNetworkAndDownloadsMissingOnes) {
  testing::FakeHub hub;
  testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  TempDir source;
  const auto variant = ModelNames::LSEEND::Variant::dihard2;
  testing::writeLSEENDFixture(source / "DIHARD II", {}, "ls_eend_dih2_step");
  hub.addRepository(Repo(Repo::lseend).remotePath(), source.path());

  TempDir cache;
  const auto d = LSEENDModelDescriptor::loadFromHuggingFace(variant, cache.path());
  EXPECT_GT(hub.fileRequestCount(), 0u);
  EXPECT_EQ(d.modelURL, cache / "ls-eend" / "DIHARD II" / "ls_eend_dih2_step.mlmodelc");
  EXPECT_EQ(d.metadataURL, cache / "ls-eend" / "DIHARD II" / "ls_eend_dih2_step.json");
  EXPECT_TRUE(fs::exists(d.modelURL / "model.pt"));
  EXPECT_TRUE(fs::exists(d.metadataURL));
  EXPECT_EQ(d.displayName(), "DIHARD II");

  hub.clearRequests();
  const auto again = LSEENDModelDescriptor::loadFromHuggingFace(variant, cache.path());
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(again.modelURL, d.modelURL);
  auto engine = LSEENDInferenceHelper::create(again);
  EXPECT_EQ(engine->descriptor().variant, variant);
}

// Before: a first download cut during the model folder's last file left a cache that every later
// start took for complete, and the engine failed on ".../ls_eend_dih2_step.mlmodelc/model.pt".
TEST(LSEENDDescriptorTest, AFirstDownloadCutAtAnyFileIsCompletedByTheNextStart) {
  testing::FakeHub hub;
  testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  TempDir source;
  const auto variant = ModelNames::LSEEND::Variant::dihard2;
  testing::writeLSEENDFixture(source / "DIHARD II", {}, "ls_eend_dih2_step");
  hub.addRepository(Repo(Repo::lseend).remotePath(), source.path());
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(source.path()))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), source.path()).string());
  ASSERT_GE(files.size(), 3u);

  for (const auto& file : files) {
    SCOPED_TRACE(file);
    TempDir cache;
    hub.injectFault(testing::FakeHub::filePath(Repo(Repo::lseend).remotePath(), file),
                    testing::FakeHub::Fault::truncatedBody());
    EXPECT_ANY_THROW(LSEENDModelDescriptor::loadFromHuggingFace(variant, cache.path()));
    const fs::path cached = cache / "ls-eend" / file;
    EXPECT_FALSE(fs::exists(cached));
    size_t present = 0;
    for (const auto& other : files) present += fs::exists(cache / "ls-eend" / other) ? 1 : 0;

    // The next start, with the network back, fetches the file that was cut and nothing present.
    hub.clearFaults();
    hub.clearRequests();
    const auto d = LSEENDModelDescriptor::loadFromHuggingFace(variant, cache.path());
    EXPECT_TRUE(fs::exists(cached));
    try {
      EXPECT_EQ(LSEENDInferenceHelper::create(d)->descriptor().variant, variant);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(hub.fileRequestCount(), files.size() - present) << "files already there are not fetched again";
    hub.clearRequests();
    LSEENDModelDescriptor::loadFromHuggingFace(variant, cache.path());
    EXPECT_EQ(hub.fileRequestCount(), 0u);
  }
}

}  // namespace
}  // namespace vornic
