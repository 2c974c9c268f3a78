#include "vornic/ml/model.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <cstring>
#include <malloc.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fixture_model.h"
#include "tests/support/guarded_child.h"
#include "tests/support/model_gate.h"
#include "tests/support/patience.h"
#include "tests/support/runtime_threads.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/exit_rule.h"

namespace vornic {
namespace {

using testing::feature;
using testing::FixtureModelSpec;
using testing::TempDir;

FixtureModelSpec affineSpec() {
  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["y"] = x["a"] * self.scale + 1.0
    out["n"] = x["len"] + 1
    return out
)";
  spec.buffers["scale"] = {{1}, {2.0f}, {}};
  spec.description.inputs = {feature("a", {2, 3}), feature("len", {1}, MultiArrayDataType::Int32)};
  spec.description.outputs = {feature("y", {2, 3}), feature("n", {1}, MultiArrayDataType::Int32)};
  return spec;
}

TEST(ModelTest, PredictsNamedOutputsInDescriptionOrder) {
  TempDir dir;
  auto folder = writeFixtureModel(dir / "Affine.mlmodelc", affineSpec());
  auto model = Model::load(folder);
  ASSERT_EQ(model->modelDescription().outputs.size(), 2u);
  EXPECT_EQ(model->modelDescription().outputs[0].name, "y");

  std::vector<float> values = {0, 1, 2, 3, 4, 5};
  DictionaryFeatureProvider in;
  in.set("a", MultiArray::fromFloats(values, {2, 3}));
  in.set("len", MultiArray::fromInts(std::vector<int32_t>{41}, {1}));
  auto out = model->prediction(in);
  EXPECT_EQ(out->multiArray("y").toFloatVector(), (std::vector<float>{1, 3, 5, 7, 9, 11}));
  EXPECT_EQ(out->multiArray("n").intAt(0), 42);
  EXPECT_FALSE(out->has("missing"));
}

// Every prediction paid page faults for its activations: large blocks were mapped from the
// kernel and the freed heap top handed back, making predictions twice as slow as the bare module.
TEST(ModelTest, LargeBlocksStayOnTheHeapOnceAModelIsLoaded) {
  for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "GLIBC_TUNABLES"})
    if (std::getenv(name)) GTEST_SKIP() << name << " is set: the user's malloc settings apply";
  TempDir dir;
  auto model = Model::load(writeFixtureModel(dir / "Affine.mlmodelc", affineSpec()));
  constexpr size_t kBlock = 24u << 20;  // above glibc's own limit for raising its threshold
  const struct mallinfo2 before = mallinfo2();
  void* block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBlock);
  const struct mallinfo2 during = mallinfo2();
  std::free(block);
  const struct mallinfo2 after = mallinfo2();
  if (during.arena == 0 && during.hblkhd == 0) GTEST_SKIP() << "allocator without glibc statistics";
  EXPECT_EQ(during.hblkhd, before.hblkhd) << "the block was mapped on its own";
  EXPECT_GE(after.arena, during.arena) << "the freed heap top was given back";
}

// Model work on a thread of its own (a stream's worker, a request's thread) used a per-thread
// heap, which is unmapped piece by piece as it empties: every prediction there faulted its
// activations in again (about 1.4x the time of the same prediction on the loading thread).
TEST(ModelTest, PredictionSizedBlocksOnANewThreadReuseTheHeap) {
  for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_ARENA_MAX",
                           "GLIBC_TUNABLES"})
    if (std::getenv(name)) GTEST_SKIP() << name << " is set: the user's malloc settings apply";
  if (mallinfo2().arena == 0) GTEST_SKIP() << "allocator without glibc statistics";
  TempDir dir;
  auto model = Model::load(writeFixtureModel(dir / "Affine.mlmodelc", affineSpec()));
  long faults = -1;
  std::thread([&] {
    auto touched = [](size_t bytes) {
      void* block = std::malloc(bytes);
      if (block) std::memset(block, 1, bytes);
      return block;
    };
    auto threadFaults = [] {
      rusage usage{};
      getrusage(RUSAGE_THREAD, &usage);
      return usage.ru_minflt;
    };
    // A step of a model with a 24 MiB state: new state and scratch blocks, then the old freed.
    std::vector<void*> state;
    for (int i = 0; i < 6; ++i) state.push_back(touched(4u << 20));
    long start = 0;
    for (int step = 0; step < 40; ++step) {
      if (step == 10) start = threadFaults();
      std::vector<void*> scratch, next;
      for (size_t i = 0; i < 6; ++i) {
        scratch.push_back(touched((i + 1) << 19));
        next.push_back(touched(4u << 20));
      }
      for (void* block : scratch) std::free(block);
      for (void* block : state) std::free(block);
      state = next;
    }
    faults = threadFaults() - start;
    for (void* block : state) std::free(block);
  }).join();
  // 30 steps touch about 1 GiB: some 265,000 pages if each came fresh from the kernel.
  EXPECT_LT(faults, 1000) << "steady-state steps still fault their memory in";
}

// Weights and large activations were faulted in 4 KiB at a time: 630,000 faults, most of a
// large encoder's load time.
TEST(ModelTest, LargeTensorsAreEligibleForHugePages) {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(setting, modes);
  if (modes.empty() || modes.find("[never]") != std::string::npos) GTEST_SKIP() << "huge pages are off here";
  TempDir dir;
  constexpr int64_t kValues = 4 << 20;  // 16 MiB
  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["y"] = self.w * x["a"]
    return out
)";
  spec.buffers["w"] = {{kValues}, std::vector<float>(kValues, 1.0f), {}};
  spec.description.inputs = {feature("a", {1})};
  spec.description.outputs = {feature("y", {kValues})};
  auto model = Model::load(writeFixtureModel(dir / "Large.mlmodelc", spec));
  DictionaryFeatureProvider in;
  in.set("a", MultiArray::fromFloats(std::vector<float>{3.0f}, {1}));
  const MultiArray y = model->prediction(in)->multiArray("y");
  ASSERT_EQ(y.count(), kValues);
  // The mapping that holds the output says whether the kernel may back it with huge pages.
  const auto address = reinterpret_cast<uintptr_t>(y.data<float>()) + (8u << 20);
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  int eligible = -1;
  while (std::getline(maps, line)) {
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find(':') > line.find(' ')) {
      inside = address >= begin && address < end;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      eligible = std::atoi(line.c_str() + 12);
      break;
    }
  }
  if (eligible < 0) GTEST_SKIP() << "this kernel does not report huge page eligibility";
  EXPECT_EQ(eligible, 1);
}

TEST(ModelTest, Bfloat16MatrixProductsOnlyWhenAskedAndTheCpuHasThem) {
  TempDir dir;
  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["y"] = torch.matmul(x["a"], self.w)
    return out
)";
  // 1 + 2^-9 needs more mantissa than bfloat16 has: a bfloat16 product gives exactly 1.
  const float fine = 1.0f + 1.0f / 512;
  spec.buffers["w"] = {{1, 1}, {fine}, {}};
  spec.description.inputs = {feature("a", {1, 1})};
  spec.description.outputs = {feature("y", {1, 1})};
  const auto folder = writeFixtureModel(dir / "Product.mlmodelc", spec);
  for (const bool lowPrecision : {false, true}) {
    ModelConfiguration configuration;
    configuration.bfloat16MatrixProducts = lowPrecision;
    auto model = Model::load(folder, configuration);
    DictionaryFeatureProvider in;
    in.set("a", MultiArray::fromFloats(std::vector<float>{1.0f}, {1, 1}));
    const MultiArray y = model->prediction(in)->multiArray("y");
    EXPECT_EQ(y.dataType(), MultiArrayDataType::Float32);
    EXPECT_EQ(y.data<float>()[0], lowPrecision && cpuComputesBfloat16() ? 1.0f : fine) << lowPrecision;
  }
}

TEST(ModelTest, WritesIntoStridedOutputBackingThatIsAlsoTheInput) {
  TempDir dir;
  auto model = Model::load(writeFixtureModel(dir / "Affine.mlmodelc", affineSpec()));
  // Padded rows: stride 16 for a row of 3.
  MultiArray shared = MultiArray::withStrides({2, 3}, MultiArrayDataType::Float32, {16, 1});
  for (int i = 0; i < 6; ++i) shared.setFloat(i, static_cast<float>(i));
  DictionaryFeatureProvider in;
  in.set("a", shared);
  in.set("len", MultiArray::fromInts(std::vector<int32_t>{0}, {1}));
  PredictionOptions options;
  options.outputBackings["y"] = shared;
  auto out = model->prediction(in, options);
  EXPECT_TRUE(out->multiArray("y").sameObject(shared));
  EXPECT_EQ(shared.toFloatVector(), (std::vector<float>{1, 3, 5, 7, 9, 11}));
  EXPECT_FLOAT_EQ(shared.data<float>()[16], 7.0f);  // second row starts at the padded stride
}

// A provider that makes each array when it is asked for it, as the interface allows: the
// value it returns is the only owner of the array.
class ConvertingProvider : public FeatureProvider {
 public:
  // scribble: the array is a buffer of the provider's that is overwritten once let go, as freed
  // memory is once used again (deterministic where the heap would reuse it only sometimes).
  ConvertingProvider(std::vector<double> a, std::vector<double> b, bool scribble)
      : a_(std::move(a)), b_(std::move(b)), scribble_(scribble) {}
  std::set<std::string> featureNames() const override { return {"a", "b"}; }
  std::optional<FeatureValue> featureValue(const std::string& name) const override {
    const auto& source = name == "a" ? a_ : b_;
    std::vector<float> floats(source.begin(), source.end());
    const std::vector<int64_t> shape{static_cast<int64_t>(floats.size())};
    if (!scribble_) return FeatureValue(MultiArray::fromFloats(floats, shape));
    auto* data = new float[floats.size()];
    std::copy(floats.begin(), floats.end(), data);
    return FeatureValue(MultiArray::borrowing(data, shape, MultiArrayDataType::Float32, {1},
                                              [n = floats.size()](void* p) {
                                                std::fill_n(static_cast<float*>(p), n, -1000.0f);
                                                delete[] static_cast<float*>(p);
                                              }));
  }

 private:
  std::vector<double> a_, b_;
  bool scribble_;
};

// Before: the model was handed a view of each input array that lived only as long as the
// value the provider returned for it, one turn of the input loop: a provider that converts on
// demand had the model compute on freed memory (20 of 20 predictions wrong).
TEST(ModelTest, ArraysAProviderMakesWhenAskedLiveUntilTheModelReturns) {
  TempDir dir;
  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["y"] = x["a"] + 2.0 * x["b"]
    return out
)";
  spec.description.inputs = {feature("a", {64}), feature("b", {64})};
  spec.description.outputs = {feature("y", {64})};
  auto model = Model::load(writeFixtureModel(dir / "Sum.mlmodelc", spec));
  for (bool scribble : {false, true}) {
    SCOPED_TRACE(scribble ? "buffers overwritten once let go" : "arrays converted per call");
    int wrong = 0;
    for (int call = 0; call < 20; ++call) {
      std::vector<double> a(64), b(64);
      std::vector<float> expected(64);
      for (size_t i = 0; i < 64; ++i) {
        a[i] = static_cast<double>(call * 64 + static_cast<int>(i));
        b[i] = 0.5 * static_cast<double>(i);
        expected[i] = static_cast<float>(a[i] + 2.0 * b[i]);
      }
      ConvertingProvider in(a, b, scribble);
      if (model->prediction(in)->multiArray("y").toFloatVector() != expected) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "of 20 predictions";
  }
}

TEST(ModelTest, RefusesBadInputsWithClearErrors) {
  TempDir dir;
  auto model = Model::load(writeFixtureModel(dir / "Affine.mlmodelc", affineSpec()));
  DictionaryFeatureProvider missing;
  missing.set("a", MultiArray({2, 3}, MultiArrayDataType::Float32));
  try {
    model->prediction(missing);
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::invalidInput);
    EXPECT_NE(std::string(e.what()).find("\"len\""), std::string::npos);
  }
  DictionaryFeatureProvider wrongShape;
  wrongShape.set("a", MultiArray({3, 2}, MultiArrayDataType::Float32));
  wrongShape.set("len", MultiArray({1}, MultiArrayDataType::Int32));
  EXPECT_THROW(model->prediction(wrongShape), ModelError);
  DictionaryFeatureProvider wrongType;
  wrongType.set("a", MultiArray({2, 3}, MultiArrayDataType::Float16));
  wrongType.set("len", MultiArray({1}, MultiArrayDataType::Int32));
  EXPECT_THROW(model->prediction(wrongType), ModelError);
}

TEST(ModelTest, LoadFailuresNameTheFile) {
  TempDir dir;
  auto folder = writeFixtureModel(dir / "Affine.mlmodelc", affineSpec());
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* file;
  };
  std::vector<Case> cases = {
      {"missing model", [&] { std::filesystem::remove(folder / "model.pt"); }, "model.pt"},
      {"corrupt model", [&] { testing::writeFile(folder / "model.pt", "not a zip"); }, "model.pt"},
      {"missing description", [&] { std::filesystem::remove(folder / "coremldata.bin"); }, "coremldata.bin"},
      {"corrupt description", [&] { testing::writeFile(folder / "coremldata.bin", "{oops"); }, "coremldata.bin"},
      {"mismatched description",
       [&] {
         auto spec = affineSpec();
         spec.description.outputs[0].name = "z";
         testing::writeFile(folder / "coremldata.bin", spec.description.toJson());
       },
       "coremldata.bin"},
      {"mismatched shape",
       [&] {
         auto spec = affineSpec();
         spec.description.outputs[0].shape = {2, 4};
         testing::writeFile(folder / "coremldata.bin", spec.description.toJson());
       },
       "coremldata.bin"},
  };
  for (auto& c : cases) {
    std::filesystem::remove_all(folder);
    writeFixtureModel(folder, affineSpec());
    c.damage();
    try {
      Model::load(folder);
      ADD_FAILURE() << c.what << " loaded";
    } catch (const ModelError& e) {
      EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// A description that joins the affine fixture's module: its input "a" (and the optional
// outputs and states) as given, the rest as the module needs.
std::string affineDescriptionWith(const std::string& inputA,
                                  const std::string& outputY = R"({"name":"y","shape":[2,3]})",
                                  const std::string& states = "") {
  return R"({"format":1,"inputs":[)" + inputA + R"(,{"name":"len","dataType":"int32","shape":[1]}],"outputs":[)" +
         outputY + R"(,{"name":"n","dataType":"int32","shape":[1]}])" +
         (states.empty() ? "" : ",\"states\":" + states) + "}";
}

// Before: a huge dimension wrapped the byte count of the zero inputs the load runs the model on
// (a 64-byte buffer for 2^63 elements, and libtorch's refusal ended the process), overflowed a
// signed product, or was taken as gigabytes of zeroed inputs; a negative or fractional one was
// read as another.
TEST(ModelTest, DescriptionsWithImpossibleShapesFailToLoadAsCorrupt) {
  TempDir dir;
  const auto folder = writeFixtureModel(dir / "Affine.mlmodelc", affineSpec());
  struct Case {
    const char* field;
    std::string description;
  };
  const std::string y = R"({"name":"y","shape":[2,3]})";
  const Case cases[] = {
      {"shape", affineDescriptionWith(R"({"name":"a","shape":[9223372036854775807]})")},
      {"shape", affineDescriptionWith(R"({"name":"a","shape":[4611686018427387905]})")},
      {"shape", affineDescriptionWith(R"({"name":"a","shape":[4294967296,4294967296]})")},
      {"shape", affineDescriptionWith(R"({"name":"a","shape":[2147483648]})")},
      {"shape", affineDescriptionWith(R"({"name":"a","shape":[2,-2]})")},
      {"shape", affineDescriptionWith(R"({"name":"a","shape":[18446744073709551615]})")},
      {"shape", affineDescriptionWith(R"({"name":"a","shape":[2,3.5]})")},
      {"shape", affineDescriptionWith(R"({"name":"a","shape":[2,1e30]})")},
      {"enumeratedShapes",
       affineDescriptionWith(R"({"name":"a","shape":[-1,3],"enumeratedShapes":[[4294967296,4294967296]]})")},
      {"enumeratedShapes",
       affineDescriptionWith(R"({"name":"a","shape":[-1,3],"enumeratedShapes":[[2,3],[9223372036854775807,3]]})")},
      {"enumeratedShapes", affineDescriptionWith(R"({"name":"a","shape":[-1,3],"enumeratedShapes":[[2,3],[-7,3]]})")},
      {"shapeRange", affineDescriptionWith(R"({"name":"a","shape":[-1,3],"shapeRange":[[2147483648,-1],[3,3]]})")},
      {"shapeRange", affineDescriptionWith(R"({"name":"a","shape":[-1,3],"shapeRange":[[-3,5],[3,3]]})")},
      {"shapeRange", affineDescriptionWith(R"({"name":"a","shape":[-1,3],"shapeRange":[[5,2],[3,3]]})")},
      {"shape", affineDescriptionWith(R"({"name":"a","shape":[2,3]})", R"({"name":"y","shape":[2,-3]})")},
      {"shape", affineDescriptionWith(R"({"name":"a","shape":[2,3]})", y, R"([{"name":"s","shape":[2147483648]}])")},
      // Each array within the limit, all of them together beyond it.
      {"states", affineDescriptionWith(R"({"name":"a","shape":[2,3]})", y,
                                       R"([{"name":"s","shape":[268435456]},{"name":"t","shape":[1]}])")},
  };
  for (const auto& c : cases) {
    testing::writeFile(folder / "coremldata.bin", c.description);
    // In a child: a load that ends the process is reported instead of ending the test.
    const std::string outcome = testing::runInChild([&] {
      try {
        Model::load(folder);
        return std::string("loaded");
      } catch (const ModelError& e) {
        const std::string what = e.what();
        if (e.kind() == ModelError::Kind::corruptModel && what.find("coremldata.bin") != std::string::npos &&
            what.find(std::string("\"") + c.field + "\"") != std::string::npos)
          return std::string("refused");
        return "kind " + std::to_string(static_cast<int>(e.kind())) + ": " + what;
      }
    });
    EXPECT_EQ(outcome, "refused") << c.description;
  }
}

// What a check run may hold: 2^28 elements in an array, and in all of them together.
TEST(ModelDescriptionTest, ShapeFieldsAreCheckedAtParseWithLimitsInPairs) {
  const auto describedInput = [](const std::string& input, const std::string& states = "") {
    return R"({"inputs":[)" + input + R"(],"outputs":[{"name":"y","shape":[1]}])" +
           (states.empty() ? "" : ",\"states\":" + states) + "}";
  };
  struct Case {
    std::string json;
    bool accepted;
  };
  const Case cases[] = {
      {describedInput(R"({"name":"a","shape":[268435456]})"), true},
      {describedInput(R"({"name":"a","shape":[268435457]})"), false},
      {describedInput(R"({"name":"a","shape":[16384,16384]})"), true},
      {describedInput(R"({"name":"a","shape":[16384,16385]})"), false},
      {describedInput(R"({"name":"a","shape":[0,268435456]})"), true},
      {describedInput(R"({"name":"a","shape":[0,268435457]})"), false},
      {describedInput(R"({"name":"a","shape":[-1,3]})"), true},
      {describedInput(R"({"name":"a","shape":[-2,3]})"), false},
      {describedInput(R"({"name":"a","shape":[-1],"shapeRange":[[268435456,-1]]})"), true},
      {describedInput(R"({"name":"a","shape":[-1],"shapeRange":[[268435457,-1]]})"), false},
      {describedInput(R"({"name":"a","shape":[-1],"shapeRange":[[0,9223372036854775807]]})"), true},
      {describedInput(R"({"name":"a","shape":[-1],"shapeRange":[[3,3]]})"), true},
      {describedInput(R"({"name":"a","shape":[-1],"shapeRange":[[3,2]]})"), false},
      {describedInput(R"({"name":"a","shape":[-1],"shapeRange":[[0,-2]]})"), false},
      {describedInput(R"({"name":"a","shape":[-1],"enumeratedShapes":[[1],[268435456]]})"), true},
      {describedInput(R"({"name":"a","shape":[-1],"enumeratedShapes":[[1],[268435457]]})"), false},
      {describedInput(R"({"name":"a","shape":[134217728]})", R"([{"name":"s","shape":[134217728]}])"), true},
      {describedInput(R"({"name":"a","shape":[134217728]})", R"([{"name":"s","shape":[134217729]}])"), false},
      // Lists given as objects were walked as if they were lists.
      {describedInput(R"({"name":"a","shape":[-1],"shapeRange":{"first":[1,2]}})"), false},
      {describedInput(R"({"name":"a","shape":[1]})", R"({"s":{"name":"s","shape":[1]}})"), false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(ModelDescription::fromJson(c.json)) << c.json;
    } else {
      EXPECT_THROW(ModelDescription::fromJson(c.json), MultiArrayError) << c.json;
    }
  }
}

// Before: shapes, strides and byte counts were multiplied unchecked, so an array of 2^63
// elements got 64 bytes of storage and larger products overflowed.
TEST(MultiArrayTest, SizesBeyondWhatMemoryCanAddressAreRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t k2to32 = int64_t{1} << 32;
  constexpr int64_t k2to40 = int64_t{1} << 40;
  const std::vector<std::function<void()>> refused = {
      [] { MultiArray({kMax}, MultiArrayDataType::Float32); },
      [] { MultiArray({(int64_t{1} << 62) + 1}, MultiArrayDataType::Float32); },
      [] { MultiArray({k2to32, k2to32}, MultiArrayDataType::Float32); },
      [] { MultiArray({0, k2to40, k2to40}, MultiArrayDataType::Float32); },
      [] { MultiArray::contiguousStrides({k2to40, k2to40, k2to40}); },
      [] { MultiArray::withStrides({2, 2}, MultiArrayDataType::Float32, {int64_t{1} << 62, 1}); },
      [] { MultiArray::withStrides({2, 2}, MultiArrayDataType::Float32, {kMax, 1}); },
      [] {
        float one = 0;
        MultiArray::borrowing(&one, {k2to40, k2to40}, MultiArrayDataType::Float32, {0, 0});
      },
  };
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_THROW(refused[i](), MultiArrayError) << "case " << i;
  // Nothing to store is fine, however long the other dimensions.
  const MultiArray empty({0, k2to40}, MultiArrayDataType::Float32);
  EXPECT_EQ(empty.count(), 0);
  EXPECT_EQ(empty.strides(), (std::vector<int64_t>{k2to40, 1}));
}

// Before: a folder compiled for another runtime failed as a missing file, so the hub code
// deleted it, fetched the same folder again and failed again.
TEST(ModelTest, FolderCompiledForAnotherRuntimeIsRefusedAsUnsupported) {
  TempDir dir;
  const auto folder = dir / "Encoder.mlmodelc";
  testing::writeFile(folder / "coremldata.bin", std::string("\x08\x01\x12\x00binary", 10));
  testing::writeFile(folder / "weights" / "weight.bin", "w");
  try {
    Model::load(folder);
    FAIL() << "loaded";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::unsupportedFormat);
    EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("TorchScript"), std::string::npos) << e.what();
  }
  // Our own description without model.pt is a plain missing file.
  writeFixtureModel(folder, affineSpec());
  std::filesystem::remove(folder / "model.pt");
  try {
    Model::load(folder);
    FAIL() << "loaded";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::fileMissing);
  }
}

TEST(ModelTest, StateIsCarriedBetweenPredictions) {
  TempDir dir;
  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    total = x["acc"] + x["v"]
    out["acc"] = total
    out["sum"] = total * 1.0
    return out
)";
  spec.description.inputs = {feature("v", {1})};
  spec.description.outputs = {feature("sum", {1})};
  spec.description.states = {feature("acc", {1})};
  auto model = Model::load(writeFixtureModel(dir / "Acc.mlmodelc", spec));
  auto state = model->makeState();
  DictionaryFeatureProvider in;
  in.set("v", MultiArray::fromFloats(std::vector<float>{2.5f}, {1}));
  model->prediction(in, *state);
  auto out = model->prediction(in, *state);
  EXPECT_FLOAT_EQ(out->multiArray("sum").floatAt(0), 5.0f);
  EXPECT_FALSE(out->has("acc"));
  EXPECT_FLOAT_EQ(state->value("acc").floatAt(0), 5.0f);
  EXPECT_THROW(model->prediction(in), ModelError);  // a stateful model needs its state
}

TEST(ModelTest, StateUpdatedInPlaceKeepsItsStorage) {
  TempDir dir;
  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    cache = x["cache"]
    n = int(x["n"][0].item())
    cache[n] = x["v"][0]
    out: Dict[str, Tensor] = {}
    out["cache"] = cache
    out["n"] = x["n"] + 1.0
    out["total"] = cache.sum().reshape([1])
    return out
)";
  spec.description.inputs = {feature("v", {1})};
  spec.description.outputs = {feature("total", {1})};
  spec.description.states = {feature("cache", {4}), feature("n", {1})};
  auto model = Model::load(writeFixtureModel(dir / "Cache.mlmodelc", spec));
  auto state = model->makeState();
  void* storage = state->value("cache").dataPointer();
  DictionaryFeatureProvider in;
  for (float v : {1.0f, 2.0f, 4.0f}) {
    in.set("v", MultiArray::fromFloats(std::vector<float>{v}, {1}));
    EXPECT_FLOAT_EQ(model->prediction(in, *state)->multiArray("total").floatAt(0), v == 1.0f ? 1.0f : v == 2.0f ? 3.0f : 7.0f);
  }
  EXPECT_EQ(state->value("cache").dataPointer(), storage);
  EXPECT_FLOAT_EQ(state->value("cache").floatAt(2), 4.0f);
  EXPECT_FLOAT_EQ(state->value("n").floatAt(0), 3.0f);
}

TEST(ModelTest, ConcurrentPredictionsOnOneModel) {
  TempDir dir;
  auto model = Model::load(writeFixtureModel(dir / "Affine.mlmodelc", affineSpec()));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        DictionaryFeatureProvider in;
        in.set("a", MultiArray::fromFloats(std::vector<float>(6, static_cast<float>(t)), {2, 3}));
        in.set("len", MultiArray::fromInts(std::vector<int32_t>{t}, {1}));
        auto out = model->prediction(in);
        if (out->multiArray("y").floatAt(5) == 2.0f * t + 1.0f && out->multiArray("n").intAt(0) == t + 1) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200);
}

FixtureModelSpec matrixSpec() {
  FixtureModelSpec spec;
  // Big enough for the runtime to split both the product and the sum over its threads; it also
  // reports the threads its call ran with.
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["y"] = torch.mm(x["a"], self.w) * 0.5 + 1.0
    out["threads"] = vornic_test.team_size(out["y"])
    return out
)";
  spec.buffers["w"] = {{512, 512}, std::vector<float>(512 * 512, 0.01f), {}};
  spec.description.inputs = {feature("a", {512, 512})};
  spec.description.outputs = {feature("y", {512, 512}), feature("threads", {1}, MultiArrayDataType::Int32)};
  return spec;
}

struct MatrixCall {
  float y = 0;
  int threads = 0;
};

MatrixCall callMatrix(const Model& model) {
  DictionaryFeatureProvider in;
  in.set("a", MultiArray::fromFloats(std::vector<float>(512 * 512, 1.0f), {512, 512}));
  const auto out = model.prediction(in);
  return {out->multiArray("y").floatAt(0), out->multiArray("threads").intAt(0)};
}

float predictMatrix(const Model& model) { return callMatrix(model).y; }

// A forked child hung for good in the first model call of the thread that forked: that thread's
// team of runtime threads, used before the fork, does not exist in the child.
TEST(ModelTest, TheForkingThreadRunsModelsInTheChild) {
  for (const int threads : {1, 2, 4}) {
    TempDir dir;
    ModelConfiguration configuration;
    configuration.threadCount = threads;
    auto model = Model::load(writeFixtureModel(dir / "Matrix.mlmodelc", matrixSpec()), configuration);
    const float expected = predictMatrix(*model);
    ASSERT_NEAR(expected, 512 * 0.01f * 0.5f + 1.0f, 1e-3);
    const std::string result = testing::runInChild(
        [&] {
          if (predictMatrix(*model) != expected) return std::string("different output");
          // A load (which runs the model once) and a prediction on a thread the child starts.
          auto again = Model::load(dir / "Matrix.mlmodelc", configuration);
          MatrixCall fromThread;
          std::thread([&] { fromThread = callMatrix(*again); }).join();
          const MatrixCall here = callMatrix(*again);
          if (fromThread.y != expected || here.y != expected) return std::string("different output");
          // What a call throws there reaches its caller.
          try {
            (void)again->prediction(DictionaryFeatureProvider());
            return std::string("no error");
          } catch (const ModelError& e) {
            if (e.kind() != ModelError::Kind::invalidInput) return std::string("another error: ") + e.what();
          }
          return "this thread " + std::to_string(here.threads) + ", a new thread " + std::to_string(fromThread.threads);
        },
        std::chrono::seconds(120));
    const std::string count = std::to_string(threads);
    EXPECT_EQ(result, "this thread " + count + ", a new thread " + count) << threads << " threads";
    // The parent goes on as before.
    EXPECT_EQ(predictMatrix(*model), expected);
  }
}

// A thread with no model work of its own before the fork ran every model call in the child on
// one thread, as if its parent had made it a team.
TEST(ModelTest, AThreadWithoutModelWorkForksAChildThatRunsModelsWithTheConfiguredCount) {
  for (const int threads : {0, 2}) {
    TempDir dir;
    ModelConfiguration configuration;
    configuration.threadCount = threads;
    auto model = Model::load(writeFixtureModel(dir / "Matrix.mlmodelc", matrixSpec()), configuration);
    const float expected = predictMatrix(*model);
    int parentCount = 0;
    std::thread([&] {
      const MatrixCall call = callMatrix(*model);
      ASSERT_EQ(call.y, expected);
      parentCount = call.threads;
    }).join();
    std::string result;
    std::thread([&] {
      result = testing::runInChild(
          [&] {
            auto again = Model::load(dir / "Matrix.mlmodelc", configuration);
            const MatrixCall forking = callMatrix(*again);
            if (forking.y != expected) return std::string("different output");
            int other = 0;
            std::thread([&] {
              const MatrixCall call = callMatrix(*model);
              other = call.y == expected ? call.threads : -1;
            }).join();
            return "forking thread " + std::to_string(forking.threads) + ", a new thread " + std::to_string(other);
          },
          std::chrono::seconds(120));
    }).join();
    const std::string count = std::to_string(parentCount);
    EXPECT_EQ(result, "forking thread " + count + ", a new thread " + count) << threads << " threads";
  }
}

// A thread whose team only the matrix library had used (a model of matrix products alone) ran
// the child's first elementwise work with that team, which stayed in the parent: it hung for good.
TEST(ModelTest, TheForkingThreadRunsModelsWhateverFirstUsedItsTeam) {
  TempDir dir;
  auto product = Model::load(writeFixtureModel(dir / "Matrix.mlmodelc", matrixSpec()));
  FixtureModelSpec productOnly = matrixSpec();
  productOnly.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": torch.mm(x["a"], self.w)}
)";
  productOnly.description.outputs.resize(1);
  auto matrixProduct = Model::load(writeFixtureModel(dir / "Product.mlmodelc", productOnly));
  const float expected = predictMatrix(*product);
  std::string result;
  std::thread([&] {
    DictionaryFeatureProvider in;
    in.set("a", MultiArray::fromFloats(std::vector<float>(512 * 512, 1.0f), {512, 512}));
    ASSERT_NEAR(matrixProduct->prediction(in)->multiArray("y").floatAt(0), 512 * 0.01f, 1e-3);
    result = testing::runInChild([&] { return predictMatrix(*product) == expected ? "ok" : "different output"; },
                                 std::chrono::seconds(60));
  }).join();
  EXPECT_EQ(result, "ok");
}

// A program that forked before any model work ran its child's model calls on the forking thread
// on one thread, and read a count of 1 there: its parent had no team to leave behind.
TEST(ModelTest, AChildForkedBeforeAnyModelWorkRunsModelsAsAFreshProgramDoes) {
  // In children of their own, with no model work before: the test program may have had some.
  testing::answerGuardedChild("fresh", [] {
    const TempDir dir;
    return testing::describeRuntimeThreadCounts(dir / "Tiny.mlmodelc");
  });
  testing::answerGuardedChild("forked", [] {
    const TempDir dir;
    const std::string child =
        testing::runInChild([&] { return testing::describeRuntimeThreadCounts(dir / "Child.mlmodelc"); });
    return "child: " + child + "\nparent: " + testing::describeRuntimeThreadCounts(dir / "Parent.mlmodelc");
  });
  // Both started afresh, as the program of a user.
  const testing::ScopedEnv freshStarts("VORNIC_GUARDED_FRESH", "1");
  const testing::GuardedChild fresh = testing::startGuardedChild("fresh").wait();
  const testing::GuardedChild forked = testing::startGuardedChild("forked").wait();
  ASSERT_TRUE(fresh.finished) << fresh.log;
  ASSERT_TRUE(forked.finished) << forked.log;
  EXPECT_EQ(forked.report, "child: " + fresh.report + "\nparent: " + fresh.report);
}

// The forking thread's model call, run for it on a thread of the child's own, is work that exit
// waits for: held at a gate with the waits shortened, exit from another thread names it as it
// ends the process instead of destroying what the call uses under it.
TEST(ModelTest, ExitInAChildWaitsForTheForkingThreadsModelCall) {
  testing::answerGuardedChild("exit", [] {
    const TempDir dir;
    FixtureModelSpec gated;
    gated.source = std::string(R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": )") + testing::kModelGateCall + R"((x["a"])}
)";
    gated.description.inputs = {feature("a", {2, 3})};
    gated.description.outputs = {feature("y", {2, 3})};
    const auto model = Model::load(writeFixtureModel(dir / "Gated.mlmodelc", gated));
    // Its standard error is this program's log.
    return testing::runInChild([&] {
      ExitRule::setWaits({std::chrono::milliseconds(200), std::chrono::seconds(1)});
      auto* gate = new testing::ScopedModelGate();  // never opened
      std::thread([gate] {
        if (gate->waitForCall()) std::exit(3);
      }).detach();
      DictionaryFeatureProvider in;
      in.set("a", MultiArray::fromFloats(std::vector<float>(6, 1.0f), {2, 3}));
      (void)model->prediction(in);
      return std::string("the call ended");
    });
  });
  const testing::GuardedChild child = testing::startGuardedChild("exit").wait();
  ASSERT_TRUE(child.finished) << child.log;
  EXPECT_EQ(child.report, "the child died: exit status 3") << child.log;
  EXPECT_NE(child.log.find("serving model work on thread"), std::string::npos) << child.log;
  EXPECT_NE(child.log.find("\"vornic-model\""), std::string::npos) << child.log;
}

// A model call as a program reports it: its output and the threads it ran with.
std::string describeMatrixCall(const Model& model) {
  const MatrixCall call = callMatrix(model);
  const bool right = std::abs(call.y - (512 * 0.01f * 0.5f + 1.0f)) < 1e-3f;
  return (right ? std::string("right output") : "output " + std::to_string(call.y)) + " with " +
         std::to_string(call.threads) + " threads";
}

// Whatever a program had run on the thread that forks, its child's model calls there hung for
// good where it was an OpenMP parallel region (its own, or the tensor runtime's called directly),
// and ran on one thread against the configured count where it was the toolkit's own models (a
// server that loads its models before it forks its workers, and a worker's own child).
TEST(ModelTest, TheForkingThreadRunsModelsAsAFreshProgramWhateverItsParentRanThere) {
  // Each case is a program started afresh, whose main thread forks and ran nothing before but
  // what the case says; the model is written by the test itself.
  const char* folder = std::getenv("VORNIC_TEST_MATRIX_MODEL");
  const auto load = [folder] { return Model::load(folder); };
  // A child whose call hangs ends at its alarm.
  const auto inChild = [](const std::function<std::string()>& body) {
    return testing::runInChild(
        [&] {
          testing::alarmAfter(std::chrono::seconds(60));
          return body();
        },
        std::chrono::seconds(180));
  };
  struct Case {
    std::string parentRan;
    std::function<void()> beforeFork;
    // The child runs the model its parent loaded, and forks a child of its own that does too.
    bool server = false;
  };
  std::shared_ptr<Model> served;
  const std::vector<Case> cases = {
      {"nothing", [] {}},
      {"the toolkit's models", [&] { (void)describeMatrixCall(*load()); }},
      {"its own parallel region", [] { (void)testing::runOwnParallelRegion(); }},
      {"the tensor runtime", [] { (void)testing::useTensorRuntimeDirectly(); }},
      {"a server's models", [&] { (void)describeMatrixCall(*(served = load())); }, true},
  };
  testing::answerGuardedChild("a fresh program", [&] { return describeMatrixCall(*load()); });
  for (const Case& c : cases) {
    testing::answerGuardedChild(c.parentRan, [&] {
      c.beforeFork();
      return inChild([&] {
        if (!c.server) return describeMatrixCall(*load());
        const std::string child = describeMatrixCall(*served);
        return child + "; its child: " + inChild([&] { return describeMatrixCall(*served); });
      });
    });
  }

  const TempDir dir;
  testing::ChildOptions options;
  options.environment = {"VORNIC_TEST_MATRIX_MODEL=" + writeFixtureModel(dir / "Matrix.mlmodelc", matrixSpec()).string()};
  const testing::ScopedEnv freshStarts("VORNIC_GUARDED_FRESH", "1");
  testing::StartedChild startedFresh = testing::startGuardedChild("a fresh program", options);
  std::vector<testing::StartedChild> started;
  for (const Case& c : cases) started.push_back(testing::startGuardedChild(c.parentRan, options));
  const testing::GuardedChild fresh = startedFresh.wait();
  ASSERT_TRUE(fresh.finished) << fresh.log;
  EXPECT_EQ(fresh.report, "right output with " + std::to_string(defaultInferenceThreadCount()) + " threads");
  for (size_t i = 0; i < cases.size(); ++i) {
    const testing::GuardedChild child = started[i].wait();
    EXPECT_TRUE(child.finished) << cases[i].parentRan << ": " << child.log;
    EXPECT_EQ(child.report, cases[i].server ? fresh.report + "; its child: " + fresh.report : fresh.report)
        << "the parent ran " << cases[i].parentRan;
  }
}

TEST(ModelTest, Float16OutputsReadAsFloats) {
  TempDir dir;
  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["h"] = (x["a"] * 0.5).half()
    return out
)";
  spec.description.inputs = {feature("a", {4})};
  spec.description.outputs = {feature("h", {4}, MultiArrayDataType::Float16)};
  auto model = Model::load(writeFixtureModel(dir / "Half.mlmodelc", spec));
  DictionaryFeatureProvider in;
  in.set("a", MultiArray::fromFloats(std::vector<float>{1, -3, 65504 * 2, 0.001f}, {4}));
  auto h = model->prediction(in)->multiArray("h");
  EXPECT_EQ(h.dataType(), MultiArrayDataType::Float16);
  auto values = h.toFloatVector();
  EXPECT_FLOAT_EQ(values[0], 0.5f);
  EXPECT_FLOAT_EQ(values[1], -1.5f);
  EXPECT_FLOAT_EQ(values[2], 65504.0f);
  EXPECT_NEAR(values[3], 0.0005f, 1e-6);
}

TEST(ModelTest, HalfConversionRoundTripsEveryHalf) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    uint16_t bits = static_cast<uint16_t>(h);
    float f = halfToFloat(bits);
    if (f != f) continue;  // NaN payloads need not round-trip exactly
    ASSERT_EQ(floatToHalf(f), bits) << h;
  }
}

// A negative thread count was quietly read as "the default"; a huge one reached the runtime.
TEST(ModelConfigurationTest, ThreadCountsOutsideTheRangeAreRefusedBeforeLoading) {
  for (int threads : {0, 1, ModelConfiguration::maxThreadCount}) {
    ModelConfiguration configuration;
    configuration.threadCount = threads;
    EXPECT_NO_THROW(configuration.validate()) << threads;
  }
  for (int threads : {-1, ModelConfiguration::maxThreadCount + 1}) {
    ModelConfiguration configuration;
    configuration.threadCount = threads;
    EXPECT_THROW(configuration.validate(), std::invalid_argument) << threads;
    EXPECT_THROW(Model::load("/nonexistent", configuration), std::invalid_argument) << threads;
  }
  ModelConfiguration configuration;
  configuration.threadCount = 4;
  EXPECT_EQ(configuration.describe(), "computeUnits=all lowPrecision=off threads=4 validateOnLoad=on bfloat16=off");
}

}  // namespace
}  // namespace vornic
