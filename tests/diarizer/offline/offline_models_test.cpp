/*
 * Runs the offline diarizer's model loading against folders built in a temporary directory. The
 * first test calls readPldaPsi directly on hand-written JSON and checks both the decoded values
 * and the exact error texts. The fixture tests load a whole repository through
 * OfflineDiarizerModels::load, with the registry variable set to a fake hub, so a fetch would show
 * up in its request list. The helpers at the top write a parameters file and turn a thrown
 * exception into its message, which keeps each case to a line or two.
 */
#include "vornic/diarizer/offline/offline_diarizer_models.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "tests/support/fake_hub.h"
#include "tests/support/offline_diarizer_fixtures.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/offline/offline_types.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
namespace vt = vornic::testing;

std::string psiError(const fs::path& directory) {
  try {
    OfflineDiarizerModels::readPldaPsi(directory);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The stream is a temporary, closed at the end of its statement, so the text is on disk before a
// test reads the file back.
void writeJson(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(OfflineDiarizerModelsTest, PldaPsiFile) {
  vt::TempDir dir;
  // 10 bytes: two floats, two bytes left over; characters outside the alphabet are skipped.
  std::string bytes;
  // Each float goes in low byte first: 1.5f is 0x3FC00000 and becomes 00 00 C0 3F.
  for (float f : {1.5f, -2.25f}) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int k = 0; k < 4; ++k) bytes += static_cast<char>((bits >> (8 * k)) & 0xFF);
  }
  std::string encoded = vt::base64(bytes + "ab");
  // The doubled backslashes put JSON escapes in the file, which the parser turns into a real
  // newline and tab. Position 4 is just after the first group of four base64 characters.
  encoded.insert(4, "\\n\\t ");
  writeJson(dir / "a/plda-parameters.json", R"({"tensors": {"psi": {"data_base64": ")" + encoded + R"("}}})");
  EXPECT_EQ(OfflineDiarizerModels::readPldaPsi(dir / "a"), (std::vector<double>{1.5, -2.25}));

  // Three bytes decode properly but don't fill one float, so the error is about an empty tensor,
  // not about decoding.
  writeJson(dir / "b/speaker-diarization/plda-parameters.json",
            R"({"tensors": {"psi": {"data_base64": ")" + vt::base64("abc") + R"("}}})");
  EXPECT_EQ(psiError(dir / "b"), "Processing failed: PLDA psi tensor is empty");
  // The base folder wins over the repository folder.
  vt::writePldaParameters(dir / "b/plda-parameters.json", {3.0f});
  EXPECT_EQ(OfflineDiarizerModels::readPldaPsi(dir / "b"), (std::vector<double>{3.0}));
  vt::writePldaParameters(dir / "c/speaker-diarization-offline/plda-parameters.json", {4.0f});
  EXPECT_EQ(OfflineDiarizerModels::readPldaPsi(dir / "c"), (std::vector<double>{4.0}));

  const std::string decodeFailure = "Processing failed: Failed to decode PLDA psi parameters";
  // Each entry is valid JSON with the wrong content: tensors as an array, no data_base64 key, a
  // number in its place, an array at the top, and five base64 characters, which is not a whole
  // number of groups of four.
  for (const char* json : {R"({"tensors": [1, 2]})", R"({"tensors": {"psi": {"data": "AAAA"}}})",
                           R"({"tensors": {"psi": {"data_base64": 5}}})", R"([1])",
                           R"({"tensors": {"psi": {"data_base64": "AAAAA"}}})"}) {
    writeJson(dir / "d/plda-parameters.json", json);
    EXPECT_EQ(psiError(dir / "d"), decodeFailure) << json;
  }
  writeJson(dir / "d/plda-parameters.json", "{not json");
  EXPECT_NE(psiError(dir / "d").find("parse"), std::string::npos);
  // Folder e is never created. The message names the base folder that was passed in, not the
  // subfolders also tried.
  EXPECT_EQ(psiError(dir / "e"), "Processing failed: PLDA parameters file not found in " + (dir / "e").string());

  // Before: a folder in the file's place was reported as malformed JSON.
  fs::create_directories(dir / "f/plda-parameters.json");
  try {
    OfflineDiarizerModels::readPldaPsi(dir / "f");
    ADD_FAILURE() << "a folder was read";
  } catch (const std::system_error& e) {
    // psiError would keep just the text, and this case also needs the exception's type and code.
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
    EXPECT_NE(std::string(e.what()).find((dir / "f/plda-parameters.json").string()), std::string::npos);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

// Members are initialised in the order declared, so hub has to stay above registry, which takes
// its URL.
class OfflineModelsLoadTest : public ::testing::Test {
 protected:
  vt::FakeHub hub;
  vt::ScopedEnv noCustomRegistry{"MODEL_REGISTRY_URL", nullptr};
  vt::ScopedEnv registry{"REGISTRY_URL", hub.baseURL().c_str()};
  vt::ScopedEnv proxy1{"https_proxy", nullptr};
  vt::ScopedEnv proxy2{"http_proxy", nullptr};
  vt::TempDir dir;
  vt::OfflineFixtureSpec spec{.windowSamples = 8000, .segmentationFrames = 20, .weightFrames = 30};
};

// The caller asks for cpuAndGPU, and each model still ends up with its own fixed setting: fbank on
// the CPU alone, the other three on all units.
TEST_F(OfflineModelsLoadTest, LoadsTheCachedRepositoryWithFixedComputeUnits) {
  vt::writeOfflineDiarizerRepository(dir / "speaker-diarization", spec);
  ModelConfiguration gpu;
  gpu.computeUnits = ComputeUnits::cpuAndGPU;
  const auto models = OfflineDiarizerModels::load(dir.path(), gpu);
  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, ComputeUnits::all);
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, ComputeUnits::all);
  EXPECT_EQ(models.pldaRhoModel->configuration().computeUnits, ComputeUnits::all);
  EXPECT_EQ(models.fbankModel->configuration().computeUnits, ComputeUnits::cpuOnly);
  ASSERT_EQ(models.pldaPsi.size(), 128u);
  EXPECT_FLOAT_EQ(models.pldaPsi[0], 0.5f);
  EXPECT_GT(models.compilationDuration, 0);
  EXPECT_TRUE(hub.requests().empty()) << "nothing fetched";
}

// A failed first load deleted the whole "speaker-diarization" folder, with files that could not
// be fetched again.
TEST_F(OfflineModelsLoadTest, AFailedReloadKeepsTheCachedFolder) {
  const fs::path repo = dir / "speaker-diarization";
  vt::writeOfflineDiarizerRepository(repo, spec);
  // Overwriting one model file makes the load fail, while notes.txt stands for a file that no
  // download could bring back.
  vt::writeFile(repo / "Embedding.mlmodelc/model.pt", "not a model");
  vt::writeFile(repo / "notes.txt", "kept");
  EXPECT_ANY_THROW(OfflineDiarizerModels::load(dir.path()));
  EXPECT_EQ(vt::readFile(repo / "notes.txt"), "kept");
  EXPECT_TRUE(fs::exists(repo / "plda-parameters.json"));
}

}  // namespace
}  // namespace vornic
