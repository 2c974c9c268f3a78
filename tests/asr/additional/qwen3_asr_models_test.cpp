/*
 * Exercises how the Qwen3 model files are found, compiled, read and downloaded. The embedding
 * table and the vocabulary are tested as single files first, then whole folders, including
 * packages that a first load compiles in place under temporary names. Several loads may share one
 * folder, so threads, an ended child process and a process in another pid namespace each check
 * that a load clears what was abandoned and leaves live work alone. The download tests point the
 * hub address and the data folder at private fixtures, so the order is always to serve the bundle,
 * fetch it, and then inspect the folder.
 */
#include "vornic/asr/additional/qwen3_asr_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fake_hub.h"
#include "tests/support/fixture_qwen3.h"
#include "tests/support/guarded_child.h"
#include "tests/support/shared_cache.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/core/temporary_names.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Turns a call into its error text, with "" standing for success; only exceptions derived from
// std::exception are caught.
std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Qwen3EmbeddingWeightsTest, SparseTableReadsRowsAndZerosOutsideIt) {
  TempDir dir("qwen3-emb");
  const fs::path file = dir / "qwen3_asr_embeddings.bin";
  // Only these three rows are given values. A row holds its id divided by 1024, the remainder, and
  // then 0.5, so each id can be recognised from its row.
  testing::writeFixtureQwen3Embeddings(file, {0, 1000, 151935});
  EmbeddingWeights weights(file);
  EXPECT_EQ(weights.vocabSize(), 151936);
  EXPECT_EQ(weights.hiddenSize(), 1024);
  const auto row = weights.embedding(151935);
  ASSERT_EQ(row.size(), 1024u);
  EXPECT_EQ(row[0], 148.0f);  // 151935 / 1024
  EXPECT_EQ(row[1], 383.0f);  // 151935 % 1024
  // The 0.5 tells the row of id 0, whose first two values are zero, from a row of zeros returned
  // for an id outside the table.
  EXPECT_EQ(row[2], 0.5f);
  // One past the last row and one before the first: both give a full-width row of zeros instead of
  // an error.
  for (int64_t outside : {int64_t{151936}, int64_t{-1}}) {
    const auto zeros = weights.embedding(outside);
    ASSERT_EQ(zeros.size(), 1024u);
    EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](float v) { return v == 0.0f; })) << outside;
  }
  // The id outside the table sits in the middle, so leaving it out, and not filling in zeros,
  // would shift the row of id 0 and shorten the result.
  const std::vector<int32_t> ids = {1000, -1, 0};
  const auto rows = weights.embeddings(ids);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1], 1000.0f);
  EXPECT_EQ(rows[1][2], 0.0f);
  EXPECT_EQ(rows[2][2], 0.5f);
}

TEST(Qwen3EmbeddingWeightsTest, BadFilesNameWhatIsWrongHeaderFirst) {
  TempDir dir("qwen3-emb-bad");
  const fs::path file = dir / "e.bin";
  // The expected size is an 8-byte header plus two bytes per value: 8 + 151936 * 1024 * 2 =
  // 311164936. One byte less or more is refused.
  testing::writeFixtureQwen3Embeddings(file, {}, -1);
  // The braces matter: with parentheses the statement would declare a new variable called file and
  // never open the path.
  EXPECT_EQ(errorOf([&] { EmbeddingWeights{file}; }),
            "Generation failed: Embedding file size mismatch: expected 311164936, got 311164935");
  testing::writeFixtureQwen3Embeddings(file, {}, +1);
  EXPECT_EQ(errorOf([&] { EmbeddingWeights{file}; }),
            "Generation failed: Embedding file size mismatch: expected 311164936, got 311164937");
  // Both the size and the vocabulary count are wrong here, and the count is what gets reported, so
  // the header is checked before the length.
  testing::writeFixtureQwen3Embeddings(file, {}, -5, 151935);
  EXPECT_EQ(errorOf([&] { EmbeddingWeights{file}; }), "Generation failed: Embedding vocab size 151935 != config 151936");
  testing::writeFixtureQwen3Embeddings(file, {}, 0, 151936, 896);
  EXPECT_EQ(errorOf([&] { EmbeddingWeights{file}; }), "Generation failed: Embedding hidden size 896 != config 1024");
  // Four bytes cannot hold the 8-byte header, so there are no sizes to compare and the general
  // error is given.
  testing::writeFile(file, "abcd");
  EXPECT_EQ(errorOf([&] { EmbeddingWeights{file}; }), "Invalid vocabulary file");
  EXPECT_NE(errorOf([&] { EmbeddingWeights{dir / "missing.bin"}; }), "");
}

TEST(Qwen3AsrModelsTest, VocabularyMustBeAnObjectOfIntegers) {
  TempDir dir("qwen3-vocab");
  // A missing file is named in its own error, apart from the one for a file with the wrong
  // content.
  EXPECT_EQ(errorOf([&] { Qwen3AsrModels::loadVocabulary(dir.path()); }), "Qwen3-ASR model not found: vocab.json");
  const std::pair<const char*, const char*> bad[] = {{"[\"a\", \"b\"]", "a list"}, {"{\"a\": \"1\"}", "a string id"},
                                                     {"{\"a\": 1.5}", "a fraction"}};
  for (auto [json, what] : bad) {
    testing::writeFile(dir / "vocab.json", json);
    EXPECT_EQ(errorOf([&] { Qwen3AsrModels::loadVocabulary(dir.path()); }), "Invalid vocabulary file") << what;
  }
  // Ids name rows of the embedding table and columns of the logits; one that wrapped (2^64 - 1 read as -1) or
  // lay outside them used to be kept.
  const std::pair<const char*, bool> ids[] = {{"0", true},       {"-1", false},      {"151935", true},
                                              {"151936", false}, {"18446744073709551615", false}};
  // Valid ids run from 0 to 151935, one for each row of the table; the loop tries both ends and
  // the first value beyond each.
  for (auto [id, accepted] : ids) {
    testing::writeFile(dir / "vocab.json", std::string("{\"a\": ") + id + "}");
    EXPECT_EQ(errorOf([&] { Qwen3AsrModels::loadVocabulary(dir.path()); }), accepted ? "" : "Invalid vocabulary file")
        << id;
  }
  testing::writeFile(dir / "vocab.json", "{not json");
  // For text that is not JSON just the failure is required, not its wording.
  EXPECT_NE(errorOf([&] { Qwen3AsrModels::loadVocabulary(dir.path()); }), "");
  // The file maps pieces to ids and the result maps ids to pieces. The doubled backslash leaves
  // the escape for the JSON parser to decode.
  testing::writeFile(dir / "vocab.json", "{\"\\u0120the\": 279, \"a\": 64}");
  const auto vocabulary = Qwen3AsrModels::loadVocabulary(dir.path());
  ASSERT_EQ(vocabulary.size(), 2u);
  EXPECT_EQ(vocabulary.at(279), "\u0120the");
  EXPECT_EQ(vocabulary.at(64), "a");
}

TEST(Qwen3AsrModelsTest, LoadsTheFourItemsAndNamesWhatIsMissing) {
  TempDir dir("qwen3-load");
  testing::writeFixtureQwen3Models(dir.path(), {}, "{\"a\": 64}");
  testing::LogRecorder log;
  const auto models = Qwen3AsrModels::load(dir.path(), ComputeUnits::cpuOnly);
  ASSERT_TRUE(models.audioEncoder && models.decoderStateful && models.embeddingWeights);
  // The requested compute units must reach the loaded model and not stop at the loader's argument.
  EXPECT_EQ(models.decoderStateful->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_EQ(models.vocabulary.at(64), "a");
  EXPECT_TRUE(log.contains(AppLogger::Level::info, "Loaded vocabulary: 1 tokens"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.subsystem, "Vornic");
    EXPECT_EQ(line.category, "Qwen3AsrModels");
  }

  // Items are removed one after another and not put back, so each new error shows which is looked
  // for first: the decoder before the embeddings, and those before the vocabulary.
  fs::remove(dir / "vocab.json");
  EXPECT_EQ(errorOf([&] { Qwen3AsrModels::load(dir.path()); }), "Qwen3-ASR model not found: vocab.json");
  fs::remove(dir / "qwen3_asr_embeddings.bin");
  EXPECT_EQ(errorOf([&] { Qwen3AsrModels::load(dir.path()); }), "Qwen3-ASR model not found: qwen3_asr_embeddings.bin");
  fs::remove_all(dir / "qwen3_asr_decoder_stateful.mlmodelc");
  EXPECT_EQ(errorOf([&] { Qwen3AsrModels::load(dir.path()); }), "Qwen3-ASR model not found: qwen3_asr_decoder_stateful");
  EXPECT_FALSE(Qwen3AsrModels::modelsExist(dir.path()));
}

TEST(Qwen3AsrModelsTest, PackageOnlyFolderIsCompiledOnceAndThenReused) {
  TempDir dir("qwen3-package");
  testing::FixtureQwen3Spec spec;
  spec.asPackages = true;
  testing::writeFixtureQwen3Models(dir.path(), spec);
  // Packages alone do not count as present; the same check turns true once a load has compiled
  // them.
  EXPECT_FALSE(Qwen3AsrModels::modelsExist(dir.path()));

  testing::LogRecorder log;
  (void)Qwen3AsrModels::load(dir.path());
  EXPECT_TRUE(log.contains(AppLogger::Level::info, "Compiling qwen3_asr_audio_encoder_v2.mlpackage -> .mlmodelc ..."));
  EXPECT_TRUE(fs::is_regular_file(dir / "qwen3_asr_audio_encoder_v2.mlmodelc" / "model.pt"));
  // Compiling adds the compiled folder beside the package and must not use the package up.
  EXPECT_TRUE(fs::is_directory(dir / "qwen3_asr_audio_encoder_v2.mlpackage"));
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(dir.path()));

  // Without this, the lines of the first load would still be in the recorder and the check below
  // would fail.
  log.clear();
  (void)Qwen3AsrModels::load(dir.path());
  EXPECT_FALSE(log.contains("Compiling"));
}

// Hidden entries a load left in the model folder (half-made copies under temporary names).
std::vector<std::string> hiddenEntries(const fs::path& folder) {
  // Directory entries come in no fixed order, so callers must compare the result without regard to
  // order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().front() == '.') names.push_back(entry.path().filename().string());
  return names;
}

// Before: both loaders copied under one fixed temporary name, so one removed or moved the
// other's half-made copy; a load failed with "Model file missing", or a compiled folder
// without its model.pt was left in place for good.
TEST(Qwen3AsrModelsTest, SideBySideFirstLoadsOfPackagesBothSucceed) {
  testing::FixtureQwen3Spec spec;
  spec.asPackages = true;
  // Whether the two loads overlap depends on timing, so one round proves little. Each round takes
  // a new folder, because a compiled one would leave nothing to compete for.
  for (int round = 0; round < 20; ++round) {
    TempDir dir("qwen3-race");
    testing::writeFixtureQwen3Models(dir.path(), spec);
    // Neither thread passes the latch until both have arrived, which puts the two loads as close
    // together as possible.
    std::latch start(2);
    // Each thread writes its own slot, and the slots are read only after the joins, so no lock is
    // needed.
    std::string errors[2];
    std::vector<std::thread> loaders;
    for (int k = 0; k < 2; ++k)
      loaders.emplace_back([&, k] {
        start.arrive_and_wait();
        // The error has to be caught inside the thread, since an exception that leaves a thread
        // function ends the whole process.
        errors[k] = errorOf([&] { (void)Qwen3AsrModels::load(dir.path()); });
      });
    for (auto& t : loaders) t.join();
    EXPECT_EQ(errors[0], "") << "round " << round;
    EXPECT_EQ(errors[1], "") << "round " << round;
    for (const char* name : {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc"})
      EXPECT_TRUE(fs::is_regular_file(dir / name / "model.pt")) << name << ", round " << round;
    EXPECT_THAT(hiddenEntries(dir.path()), ::testing::IsEmpty()) << "round " << round;
  }
}

// Before: a compiled folder without its model.pt counted as compiled, and every load failed on it.
TEST(Qwen3AsrModelsTest, CompiledFolderWithoutItsModelIsCompiledAgain) {
  TempDir dir("qwen3-broken");
  testing::FixtureQwen3Spec spec;
  spec.asPackages = true;
  testing::writeFixtureQwen3Models(dir.path(), spec);
  const fs::path compiled = dir / "qwen3_asr_audio_encoder_v2.mlmodelc";
  fs::create_directory(compiled);
  // The folder exists and has one of its files but no model.pt, so a check for the folder alone
  // would take it as compiled.
  fs::copy_file(dir / "qwen3_asr_audio_encoder_v2.mlpackage" / "coremldata.bin", compiled / "coremldata.bin");
  // A copy whose loader is gone (a process that ended, its lock with it) is cleared away, with
  // its lock file.
  const std::string gone = testing::runInChild([&] {
    TemporaryNames::Claim claim = TemporaryNames::Claim::make(dir.path(), ".qwen3_asr_audio_encoder_v2.mlmodelc.partial-");
    fs::create_directory(claim.path());
    return claim.path().filename().string();
  });
  // Makes sure that the copy outlived the child; otherwise the last check would pass without the
  // load having cleared anything.
  ASSERT_TRUE(fs::is_directory(dir / gone)) << gone;
  // Copies named in the older form, without a lock a process elsewhere could see, are left alone
  // whatever their process id says (none has a number above pid_max here, 1 runs).
  std::ifstream pidMax("/proc/sys/kernel/pid_max");
  long maxPid = 0;
  pidMax >> maxPid;
  // A failed read leaves 0 here, and the name built below would then carry process id 1, the same
  // as the live one.
  ASSERT_GT(maxPid, 0);
  const std::string older = ".qwen3_asr_audio_encoder_v2.mlmodelc.partial-" + std::to_string(maxPid + 1) + "-00000000-0";
  const std::string live = ".qwen3_asr_audio_encoder_v2.mlmodelc.partial-1-00000000-0";
  fs::create_directory(dir / older);
  fs::create_directory(dir / live);

  testing::LogRecorder log;
  (void)Qwen3AsrModels::load(dir.path());
  EXPECT_TRUE(log.contains(AppLogger::Level::info, "Compiling qwen3_asr_audio_encoder_v2.mlpackage -> .mlmodelc ..."));
  EXPECT_TRUE(fs::is_regular_file(compiled / "model.pt"));
  // The match is exact: the abandoned copy, its lock file and this load's own temporary names must
  // be gone, while both older names remain.
  EXPECT_THAT(hiddenEntries(dir.path()), ::testing::UnorderedElementsAre(older, live));
}

// Before: a first load's copy carried its loader's process id but no lock: a load in another
// pid namespace sharing the folder (two containers on one host) had its half-made copy removed
// by this one's as "a loader that is gone", and failed.
TEST(Qwen3AsrModelsTest, FirstLoadInAnotherPidNamespaceKeepsItsCopy) {
  // The other load runs in a separate process, so the lambda captures nothing and takes the folder
  // from an environment variable that the parent sets below.
  testing::answerGuardedChild("load", [] {
    (void)Qwen3AsrModels::load(std::getenv("VORNIC_TEST_QWEN3"));
    return std::string("loaded");
  });
  if (!testing::pidNamespacesPermitted()) GTEST_SKIP() << "this process may not make a pid namespace";
  TempDir dir("qwen3-namespaces");
  testing::FixtureQwen3Spec spec;
  spec.asPackages = true;
  testing::writeFixtureQwen3Models(dir.path(), spec);
  // The marker gets a folder of its own, so that it never appears among the entries of the model
  // folder.
  TempDir signals("qwen3-hold");
  const fs::path held = signals / "held";
  // The other load waits with its encoder copy half-made: a folder holding its first file.
  testing::ChildOptions options{testing::holdEnvironment(".mlmodelc.partial-*/", held.string())};
  options.environment.push_back("VORNIC_TEST_QWEN3=" + dir.path().string());
  options.newPidNamespace = true;
  auto other = testing::startGuardedChild("load", options);
  // Until the marker exists the other load may not have begun its copy, and loading now would test
  // nothing.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(held); }, std::chrono::seconds(120))) << other.wait(std::chrono::seconds(1)).log;
  // The marker holds the path of the file being written; the folder around that file is the
  // half-made copy.
  const std::string copy = fs::path(testing::readFile(held)).parent_path().filename().string();
  ASSERT_EQ(copy.rfind(".qwen3_asr_audio_encoder_v2.mlmodelc.partial-", 0), 0u) << copy;

  // This load has to finish while the other is still held, so it can neither wait for that copy
  // nor remove it.
  EXPECT_EQ(errorOf([&] { (void)Qwen3AsrModels::load(dir.path()); }), "");
  EXPECT_TRUE(fs::is_directory(dir / copy)) << "the other load's copy was removed";

  // Taking the marker away lets the held load go on, so it must happen before waiting for the
  // result.
  fs::remove(held);
  const auto result = other.wait();
  EXPECT_EQ(result.report, "loaded") << result.log;
  EXPECT_THAT(hiddenEntries(dir.path()), ::testing::IsEmpty());
}

TEST(Qwen3AsrModelsTest, PrivateTemporaryRootIsRefusedWhenOpenOrALink) {
  TempDir tmp("qwen3-tmp");
  const unsigned uid = static_cast<unsigned>(::getuid());
  const fs::path mine = tmp / ("vornic-" + std::to_string(uid));
  // The call also creates the folder named after the user id; the models root it returns lies two
  // levels below.
  EXPECT_EQ(Qwen3AsrModels::privateTemporaryRoot(tmp.path(), uid), mine / "Vornic" / "Models");
  struct stat info {};
  // lstat describes the entry itself and does not follow a link, so the mode is that of the folder
  // just made.
  ASSERT_EQ(::lstat(mine.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(mine.c_str(), 0755);
  // A folder that already exists with mode 0755 is refused; its permissions are not tightened and
  // then accepted.
  EXPECT_NE(errorOf([&] { Qwen3AsrModels::privateTemporaryRoot(tmp.path(), uid); }).find("not private"),
            std::string::npos);
  fs::remove_all(mine);
  fs::create_directories(tmp / "elsewhere");
  // The link leads to a folder that the same user made, yet it is still refused.
  fs::create_directory_symlink(tmp / "elsewhere", mine);
  EXPECT_NE(errorOf([&] { Qwen3AsrModels::privateTemporaryRoot(tmp.path(), uid); }).find("not private"),
            std::string::npos);

  // Without any data folder the root falls back to that private folder, never to a shared one.
  TempDir other("qwen3-tmpdir");
  testing::ScopedEnv xdg("XDG_DATA_HOME", nullptr), home("HOME", nullptr), tmpdir("TMPDIR", other.path().c_str());
  // Checked only when the user has no passwd entry, which is another place where a home folder
  // could be found.
  if (::getpwuid(::getuid()) == nullptr) {
    EXPECT_EQ(Qwen3AsrModels::modelsRootDirectory(), other / ("vornic-" + std::to_string(uid)) / "Vornic" / "Models");
  }
}

// The fixture bundle served by a fake hub, with the models root under a private data folder.
class Qwen3DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path f32 = repo_ / "f32";
    // The bundle lies under "f32" because the repository keeps each variant in a subfolder.
    testing::writeFixtureQwen3Encoder(f32 / "qwen3_asr_audio_encoder_v2.mlmodelc");
    testing::writeFixtureQwen3Decoder(f32 / "qwen3_asr_decoder_stateful.mlmodelc", {});
    // Small: the download does not check the table, and the fake hub serves from memory.
    testing::writeFile(f32 / "qwen3_asr_embeddings.bin", "table");
    testing::writeFile(f32 / "vocab.json", "{\"a\": 64}");
    hub_.addRepository("Tessaro/qwen3-asr-0.6b-coreml", repo_.path());
  }
  fs::path defaultFolder() const { return data_.path() / "Vornic" / "Models" / "qwen3-asr-0.6b" / "f32"; }

  // Members are initialised in the order declared, so data_ and hub_ must stay ahead of the
  // environment settings that read their path and address.
  TempDir data_{"qwen3-data"};
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().c_str()};
  TempDir repo_{"qwen3-repo"};
  testing::FakeHub hub_;
  testing::ScopedEnv hubAddress_{"REGISTRY_URL", hub_.baseURL().c_str()};
};

TEST_F(Qwen3DownloadTest, DownloadsOnceAndForceFetchesAgain) {
  EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(), defaultFolder());
  testing::LogRecorder log;
  EXPECT_EQ(Qwen3AsrModels::download(), defaultFolder());
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(defaultFolder()));
  EXPECT_GT(hub_.fileRequestCount(), 0u);
  EXPECT_TRUE(log.contains("Downloading Qwen3-ASR f32 models from HuggingFace..."));
  EXPECT_TRUE(log.contains("Successfully downloaded Qwen3-ASR f32 models"));

  // Clearing the count first means that zero below speaks for the second call alone: a complete
  // folder needs no request.
  hub_.clearRequests();
  EXPECT_EQ(Qwen3AsrModels::download(), defaultFolder());
  EXPECT_EQ(hub_.requestCount(), 0u);
  EXPECT_TRUE(log.contains("Qwen3-ASR f32 models already present at: " + defaultFolder().string()));

  // A changed file shows whether force really replaces the content; without force, an item that
  // exists is kept as it is.
  testing::writeFile(defaultFolder() / "qwen3_asr_embeddings.bin", "stale");
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, /*force=*/true), defaultFolder());
  EXPECT_GT(hub_.fileRequestCount(), 0u);
  EXPECT_EQ(testing::readFile(defaultFolder() / "qwen3_asr_embeddings.bin"), "table");
}

// Before: force deleted the target folder whatever it held, ignoring failures.
TEST_F(Qwen3DownloadTest, ForceRemovesOnlyAFolderOfTheBundlesItems) {
  Qwen3AsrModels::download();
  testing::writeFile(defaultFolder() / "notes.txt.wav", "mine");
  hub_.clearRequests();
  EXPECT_NE(errorOf([&] { Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, true); })
                .find("it holds 'notes.txt.wav', which is not part of the models"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(defaultFolder() / "notes.txt.wav"));
  // The refusal comes before the first deletion and before any request, so the bundle is still
  // complete.
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(defaultFolder()));
  EXPECT_EQ(hub_.requestCount(), 0u);
}

// Before: a custom folder's download went to the models root while the custom folder was
// returned, so the following load found nothing there.
TEST_F(Qwen3DownloadTest, CustomFolderReceivesTheDownloadItReturns) {
  // Neither level of this path exists yet, so the download has to create both.
  const fs::path custom = data_.path() / "elsewhere" / "qwen";
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, custom), custom);
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(custom));
  EXPECT_FALSE(fs::exists(defaultFolder()));
  // Comparing rfind at position 0 with 0 tests for a prefix: no staging folder may stay behind in
  // the target.
  for (const auto& entry : fs::directory_iterator(custom))
    EXPECT_NE(entry.path().filename().string().rfind(".download-", 0), 0u) << entry.path();

  // Items already in the folder are kept; only the missing ones are fetched into it.
  fs::remove(custom / "vocab.json");
  // The content differs from what the hub serves, so fetching this file again would be noticed.
  testing::writeFile(custom / "qwen3_asr_embeddings.bin", "kept");
  Qwen3AsrModels::download(Qwen3AsrVariant::f32, custom);
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(custom));
  EXPECT_EQ(testing::readFile(custom / "qwen3_asr_embeddings.bin"), "kept");
}

TEST_F(Qwen3DownloadTest, HubFailureReachesTheCallerAndLeavesNoStaging) {
  // The fault hits the listing of the variant's subfolder, so the download fails before it knows
  // which files to fetch.
  hub_.injectFault(testing::FakeHub::listingPath("Tessaro/qwen3-asr-0.6b-coreml", "f32"),
                   testing::FakeHub::Fault::status(404));
  const fs::path custom = data_.path() / "custom";
  EXPECT_NE(errorOf([&] { Qwen3AsrModels::download(Qwen3AsrVariant::f32, custom); }), "");
  // is_empty throws for a path that does not exist, so the custom folder itself must remain, with
  // nothing in it.
  EXPECT_TRUE(fs::is_empty(custom));
}

}  // namespace
}  // namespace vornic
