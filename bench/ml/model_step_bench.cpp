// The two kinds of step of model work on one model folder, timed through the model runtime:
// its load (with the check run on zero inputs that a load does) and one prediction on inputs of
// given shapes. Meant for real-size models with random weights (bench/ml/make_step_models.py,
// bench/asr/make_real_size_bundle.py), to bound the longest step between two of the exit rule's
// checks.
//
//   bench_model_step FOLDER [--threads N] [--loads N] [--runs N] [--no-check]
//                           [--input NAME=AxBxC ...] [--int NAME=VALUE ...]
//
// Inputs not named take their described shape, a flexible dimension its lower bound (or 1).
// Float inputs hold small random values, integer inputs zeros or the --int value (a length). A
// stateful model runs each prediction on a fresh zero state. Prints the wall and process CPU time
// of each load and run, then the longest of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vornic/ml/model.h"

namespace {

using namespace vornic;
using Clock = std::chrono::steady_clock;

std::vector<int64_t> parseShape(const std::string& text) {
  std::vector<int64_t> shape;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, 'x')) shape.push_back(std::stoll(part));
  return shape;
}

std::string describe(const std::vector<int64_t>& shape) {
  std::string out;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += 'x';
    out += std::to_string(shape[i]);
  }
  return out;
}

std::vector<int64_t> describedShape(const FeatureDescription& f) {
  std::vector<int64_t> shape = f.shape;
  for (size_t k = 0; k < shape.size(); ++k)
    if (shape[k] < 0) shape[k] = f.shapeRange.empty() ? 1 : std::max<int64_t>(f.shapeRange[k].first, 1);
  return shape;
}

MultiArray filled(const std::vector<int64_t>& shape, MultiArrayDataType type, std::mt19937& rng, int32_t value) {
  MultiArray array(shape, type);
  if (type == MultiArrayDataType::Int32) std::fill_n(array.data<int32_t>(), array.count(), value);
  if (type == MultiArrayDataType::Float32) {
    std::normal_distribution<float> normal(0.0f, 0.1f);
    float* data = array.data<float>();
    for (int64_t i = 0; i < array.count(); ++i) data[i] = normal(rng);
  }
  return array;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the whole process: on a loaded machine wall time grows, CPU time much less.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_model_step FOLDER [--threads N] [--loads N] [--runs N] [--no-check] "
               "[--input NAME=AxB ...] [--int NAME=VALUE ...]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string folder = argv[1];
  ModelConfiguration configuration;
  int loads = 1;
  int runs = 3;
  std::map<std::string, std::vector<int64_t>> shapes;
  std::map<std::string, int32_t> intValues;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    auto named = [&](std::map<std::string, std::vector<int64_t>>& into) {
      const std::string spec = next();
      const auto eq = spec.find('=');
      if (eq == std::string::npos) usage();
      into[spec.substr(0, eq)] = parseShape(spec.substr(eq + 1));
    };
    if (arg == "--threads") configuration.threadCount = std::stoi(next());
    else if (arg == "--loads") loads = std::stoi(next());
    else if (arg == "--runs") runs = std::stoi(next());
    else if (arg == "--no-check") configuration.validateOnLoad = false;
    else if (arg == "--input") named(shapes);
    else if (arg == "--int") {
      const std::string spec = next();
      const auto eq = spec.find('=');
      if (eq == std::string::npos) usage();
      intValues[spec.substr(0, eq)] = std::stoi(spec.substr(eq + 1));
    }
    else usage();
  }

  std::shared_ptr<Model> model;
  double longestLoad = 0;
  for (int l = 0; l < loads; ++l) {
    model.reset();
    const auto start = Clock::now();
    const double cpu = cpuSeconds();
    model = Model::load(folder, configuration);
    const double s = secondsSince(start);
    longestLoad = std::max(longestLoad, s);
    std::printf("load %d: %.3f s (cpu %.3f s, threads %d)\n", l + 1, s, cpuSeconds() - cpu, inferenceThreadCount());
    std::fflush(stdout);
  }

  std::mt19937 rng(1);
  DictionaryFeatureProvider inputs;
  for (const auto& f : model->modelDescription().inputs) {
    auto it = shapes.find(f.name);
    const auto shape = it != shapes.end() ? it->second : describedShape(f);
    const int32_t value = intValues.count(f.name) ? intValues[f.name] : 0;
    inputs.set(f.name, FeatureValue::fromMultiArray(filled(shape, f.dataType, rng, value)));
    std::printf("input %s %s\n", f.name.c_str(), describe(shape).c_str());
  }
  double longestRun = 0;
  for (int r = 0; r < runs; ++r) {
    std::unique_ptr<ModelState> state;
    if (!model->modelDescription().states.empty()) state = model->makeState();
    const auto start = Clock::now();
    const double cpu = cpuSeconds();
    if (state) (void)model->prediction(inputs, *state);
    else (void)model->prediction(inputs);
    const double s = secondsSince(start);
    longestRun = std::max(longestRun, s);
    std::printf("run %d: %.3f s (cpu %.3f s)\n", r + 1, s, cpuSeconds() - cpu);
    std::fflush(stdout);
  }
  std::printf("longest load %.3f s, longest run %.3f s\n", longestLoad, longestRun);
  return 0;
}
