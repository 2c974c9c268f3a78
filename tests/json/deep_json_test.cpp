// Every reader that quotes a value of an outside JSON document in an error, or walks such a
// value, meets one nested 100,000 deep (a 200 kB file) at that place. It must give its own
// error, or read on, and never overflow the stack. Each case runs in a child of its own, on a
// thread with a worker's small stack, so that an overflow fails the case and not the program.
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/parakeet/piece_vocabulary.h"
#include "vornic/diarizer/speaker/speaker.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/repo_files.h"
#include "vornic/ml/model.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr size_t kDepth = 100000;

const std::string& deep() {
  static const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  return text;
}

// How a reader quotes the deep value: its first 40 bytes, then a mark that it goes on.
const std::string kDeepQuote = std::string(40, '[') + "...";

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Runs body on a thread of 512 kB of stack, as a worker's may be, and hands back what it
// returned or the text of what it threw.
std::string onSmallStack(const std::function<std::string()>& body) {
  struct Call {
    const std::function<std::string()>* body;
    std::string outcome;
  } call{&body, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  const auto run = [](void* opaque) -> void* {
    auto* c = static_cast<Call*>(opaque);
    try {
      c->outcome = (*c->body)();
    } catch (const std::exception& e) {
      c->outcome = std::string("error: ") + e.what();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attributes, run, &call) != 0) return "no thread";
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  return call.outcome;
}

// A fixture model whose description carries the given "metadata" object text.
fs::path modelWithMetadata(const fs::path& folder, const std::string& metadataMembers) {
  testing::FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["y"] = x["a"] + 1.0
    return out
)";
  spec.description.inputs = {testing::feature("a", {2})};
  spec.description.outputs = {testing::feature("y", {2})};
  testing::writeFixtureModel(folder, spec);
  std::string description = spec.description.toJson();
  description.insert(description.rfind('}'), ",\"metadata\":{" + metadataMembers + "}");
  writeText(folder / "coremldata.bin", description);
  return folder;
}

struct Case {
  const char* reader;
  std::function<std::string()> run;  // in the child; what the reader said
  std::string expected;
};

TEST(DeepJsonTest, EveryReaderThatQuotesOrWalksAValueSurvivesOneNestedDeep) {
  TempDir dir;

  // A description whose shape entry is the deep value: refused, the value quoted.
  const fs::path shapeModel = dir / "Shape.mlmodelc";
  writeText(shapeModel / "model.pt", "not read");
  writeText(shapeModel / "coremldata.bin",
            R"({"inputs":[{"name":"x","shape":[)" + deep() + R"(]}],"outputs":[{"name":"y","shape":[1]}]})");

  // A description whose metadata holds the deep value: the model loads, the value kept as written.
  const fs::path metadataModel = modelWithMetadata(dir / "Metadata.mlmodelc", R"("deep":)" + deep() + R"(,"plain":"x")");

  const std::string result = R"({"text":"a","confidence":1,"duration":1,"processingTime":1)";
  const std::string record =
      R"({"id":"1","name":"A","duration":1,"createdAt":0,"updatedAt":0,"isPermanent":false,"updateCount":1,)"
      R"("rawEmbeddings":[],"currentEmbedding":[0.5,)" + deep() + "]}";

  const std::vector<Case> cases = {
      {"model description: a shape entry",
       [&] {
         Model::load(shapeModel);
         return std::string("loaded");
       },
       "error: Corrupt model description " + (shapeModel / "coremldata.bin").string() +
           ": feature \"x\": \"shape\" entry " + kDeepQuote + " is not a whole number within 64 bits"},
      {"model description: a metadata value",
       [&] {
         const auto model = Model::load(metadataModel);
         const auto& metadata = model->modelDescription().metadata;
         return std::string(metadata.at("deep") == deep() && metadata.at("plain") == "x" ? "loaded, kept as written"
                                                                                         : "loaded, changed");
       },
       "loaded, kept as written"},
      {"hub folder listing: a file's size",
       [&] {
         DownloadUtils::detail::parseHubListing(R"([{"type":"file","path":"a.bin","size":)" + deep() + "}]", "");
         return std::string("listed");
       },
       "error: Failed to download a.bin: the listing gives its \"size\" as " + kDeepQuote +
           ", not a byte count from 0 to 1099511627776"},
      {"recognition result: its performance metrics",
       [&] {
         asrResultFromJSONString(result + R"(,"performanceMetrics":)" + deep() + "}");
         return std::string("read");
       },
       "error: [json.exception.type_error.304] cannot use at() with array"},
      {"recognition result: a token's id",
       [&] {
         asrResultFromJSONString(result + R"(,"tokenTimings":[{"token":"a","tokenId":)" + deep() +
                                 R"(,"startTime":0,"endTime":1,"confidence":1}]})");
         return std::string("read");
       },
       "error: [json.exception.type_error.302] type must be number, but is array"},
      // The ordered reader copies what an object holds each time it grows: the deep value
      // is followed by more members.
      {"piece vocabulary: a piece",
       [&] {
         parsePieceVocabulary(R"({"0":)" + deep() + R"(,"1":"a","2":"b"})", PieceShapes::objectOnly, "vocab.json");
         return std::string("read");
       },
       "error: Vocabulary file vocab.json: the value of \"0\" is not text"},
      {"saved speaker: an embedding value",
       [&] {
         Speaker::fromJSON(nlohmann::json::parse(record));
         return std::string("read");
       },
       "error: [json.exception.type_error.302] type must be number, but is array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    EXPECT_EQ(testing::runInChild([&] { return onSmallStack(c.run); }), c.expected);
  }
}

}  // namespace
}  // namespace vornic
