#include "vornic/ml/model.h"

#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>
#include <torch/torch.h>
#include <ATen/autocast_mode.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <type_traits>
#include <utility>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <omp.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "vornic/core/exit_rule.h"
#include "vornic/core/private_temporary_file.h"

namespace vornic {

namespace fs = std::filesystem;

bool cpuComputesBfloat16() {
  static const bool native = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bf16") != 0;
  }();
  return native;
}

int defaultInferenceThreadCount() {
  unsigned cores = std::thread::hardware_concurrency();
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) cores = std::min<unsigned>(cores ? cores : online, static_cast<unsigned>(online));
  return static_cast<int>(std::clamp<unsigned>(cores, 1, 4));
}

namespace {
// The intra-op thread count of the latest load; 0 before any.
std::atomic<int> configuredThreadCount{0};

// The process whose thread in readyRuntimeForThisProcess() sets the runtime up, and the one
// where that is done. A forked child inherits its parent's ids, so it sets up its own.
std::atomic<pid_t> runtimeClaimedIn{0};
std::atomic<pid_t> runtimeReadyIn{0};

// In a forked child, the thread that forked. OpenMP keeps a team of threads for each thread that
// ran a parallel region (the toolkit's models, a program's own regions, the runtime called
// directly), and a team made in the parent stayed there: the next parallel region on this thread
// would wait for it for ever. So this thread's model calls run on a thread of the child's own,
// which has no team to lose and takes the configured count as any new thread does.
thread_local bool forkedHere = false;

// That thread of the child's own, one for the process, started at the first call handed to it.
class ModelThread {
 public:
  ModelThread() = default;
  // Ends the thread as the thread that forked ends, so a child whose only thread that was can end.
  ~ModelThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ModelThread(const ModelThread&) = delete;
  ModelThread& operator=(const ModelThread&) = delete;

  // Runs call(context) there and waits for it; `call` must not throw.
  void run(void (*call)(void*), void* context) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    call_ = call;
    context_ = context;
    changed_.notify_all();
    changed_.wait(lock, [&] { return call_ == nullptr; });
  }

 private:
  void serve() {
    pthread_setname_np(pthread_self(), "vornic-model");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return call_ != nullptr || stopping_; });
      if (call_ == nullptr) return;
      lock.unlock();
      call_(context_);
      lock.lock();
      call_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  void (*call_)(void*) = nullptr;
  void* context_ = nullptr;
  bool stopping_ = false;
  std::thread thread_;
};

// Held by the thread that forked.
thread_local std::unique_ptr<ModelThread> modelThread;

[[maybe_unused]] const int forkHandler = pthread_atfork(nullptr, nullptr, [] {
  forkedHere = true;
  // A model thread of the parent's (this thread forked before) stayed there with its lock as it
  // was: left alone.
  (void)modelThread.release();
});

// Runs `call` on the child's model thread, as part of the caller's work (exit waits for it), and
// hands back its result or what it threw.
template <class Call>
auto onModelThread(Call&& call) -> decltype(call()) {
  using Result = decltype(call());
  struct Context {
    Call& call;
    uint64_t work;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    std::exception_ptr error;
  } context{call, ExitRule::currentWork(), {}, nullptr};
  if (!modelThread) modelThread = std::make_unique<ModelThread>();
  modelThread->run(
      [](void* opaque) {
        auto& c = *static_cast<Context*>(opaque);
        try {
          const ExitRule::Serving serving(c.work);
          if constexpr (std::is_void_v<Result>)
            c.call();
          else
            c.result.emplace(c.call());
        } catch (...) {
          c.error = std::current_exception();
        }
      },
      &context);
  if (context.error) std::rethrow_exception(context.error);
  if constexpr (!std::is_void_v<Result>) return std::move(*context.result);
}

// libtorch rebuilds its thread pool in a forked child when a thread first sets a thread count
// there, and each new thread sets one as it first reads or uses it. Two threads doing so at
// once found the pool half rebuilt ("Invalid thread pool!", or a wait for threads the child
// does not have). So in each process one thread sets the count first, and the others wait for
// it, before any of them reads or sets a count or runs a model.
void readyRuntimeForThisProcess() {
  const pid_t self = getpid();
  if (runtimeReadyIn.load(std::memory_order_acquire) == self) return;
  pid_t claimed = runtimeClaimedIn.load();
  while (claimed != self) {
    if (!runtimeClaimedIn.compare_exchange_weak(claimed, self)) continue;
    struct Ready {
      pid_t self;
      ~Ready() { runtimeReadyIn.store(self, std::memory_order_release); }
    } ready{self};
    // Before any load there is no count of ours for the pool to follow.
    if (const int threads = configuredThreadCount.load(); threads > 0) at::set_num_threads(threads);
    return;
  }
  while (runtimeReadyIn.load(std::memory_order_acquire) != self) std::this_thread::yield();
}
}  // namespace

int inferenceThreadCount() {
  if (forkedHere) return onModelThread([] { return inferenceThreadCount(); });
  readyRuntimeForThisProcess();
  const int configured = configuredThreadCount.load();
  return configured > 0 ? configured : std::max(1, at::get_num_threads());
}

void followInferenceThreadCount() {
  if (forkedHere) return onModelThread([] { followInferenceThreadCount(); });
  readyRuntimeForThisProcess();
  const int threads = configuredThreadCount.load();
  if (threads > 0 && at::get_num_threads() != threads) at::set_num_threads(threads);
}

namespace {

c10::ScalarType scalarType(MultiArrayDataType t) {
  switch (t) {
    case MultiArrayDataType::Float32: return c10::kFloat;
    case MultiArrayDataType::Float16: return c10::kHalf;
    case MultiArrayDataType::Float64: return c10::kDouble;
    case MultiArrayDataType::Int32: return c10::kInt;
  }
  return c10::kFloat;
}

std::optional<MultiArrayDataType> dataTypeOf(c10::ScalarType t) {
  switch (t) {
    case c10::kFloat: return MultiArrayDataType::Float32;
    case c10::kHalf: return MultiArrayDataType::Float16;
    case c10::kDouble: return MultiArrayDataType::Float64;
    case c10::kInt: return MultiArrayDataType::Int32;
    default: return std::nullopt;
  }
}

at::Tensor tensorOver(const MultiArray& array) {
  std::vector<int64_t> shape = array.shape();
  std::vector<int64_t> strides = array.strides();
  if (array.count() == 0) return torch::empty(shape, torch::TensorOptions().dtype(scalarType(array.dataType())));
  return torch::from_blob(array.dataPointer(), shape, strides,
                          torch::TensorOptions().dtype(scalarType(array.dataType())));
}

// Wraps a result tensor without copying; the array keeps the tensor alive.
MultiArray arrayOver(at::Tensor tensor, MultiArrayDataType type) {
  if (!tensor.is_contiguous()) tensor = tensor.contiguous();
  auto holder = new at::Tensor(tensor);
  std::vector<int64_t> shape(tensor.sizes().begin(), tensor.sizes().end());
  std::vector<int64_t> strides(tensor.strides().begin(), tensor.strides().end());
  return MultiArray::borrowing(tensor.data_ptr(), shape, type, strides, [holder](void*) { delete holder; });
}

struct InputSpan {
  const char* begin;
  const char* end;
};

bool overlaps(const at::Tensor& t, const std::vector<InputSpan>& spans) {
  if (t.numel() == 0) return false;
  auto* b = static_cast<const char*>(t.data_ptr());
  const char* e = b + t.numel() * t.element_size();
  for (const auto& s : spans)
    if (b < s.end && s.begin < e) return true;
  return false;
}

// Process-wide: libtorch has one intra-op pool and one executor setting.
void configureRuntime(int requested) {
  readyRuntimeForThisProcess();
  static std::once_flag interop;
  std::call_once(interop, [] {
    try {
      at::set_num_interop_threads(1);
    } catch (...) {
    }
    // Run each graph as written. The profiling executor records the first call and optimises
    // on the second: seconds for an encoder, paid by the user's first dictation (the load-time
    // check being the first call), and with no CPU fuser the optimised graph is no faster.
    torch::jit::getProfilingMode() = false;
  });
  int threads = requested > 0 ? requested : defaultInferenceThreadCount();
  configuredThreadCount.store(threads);
  if (at::get_num_threads() != threads) at::set_num_threads(threads);
}

bool setInEnvironment(const char* name, const char* contains = nullptr) {
  const char* value = std::getenv(name);
  return value && (!contains || std::strstr(value, contains));
}

// glibc maps blocks above a small threshold straight from the kernel and gives the top of the
// heap back once more than a little is free. Activations of tens of megabytes are freed after
// each prediction, so every prediction faulted its memory in again and zeroed fresh pages:
// measured at twice the cost of the same module run on a warm heap. Keep such blocks on the
// heap (the threshold's upper limit) and keep up to 128 MiB of freed heap for the next call.
// Threads started later (a stream's worker, a request's thread) would each get a heap of their
// own, made of 64 MiB pieces that are unmapped as they empty: predictions there faulted their
// memory in again, about 1.4x slower than on the loading thread. One heap for every thread
// keeps the settings above for all of them; model calls are too few for its lock to matter.
// A user's own malloc settings win.
void keepActivationMemoryOnTheHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (setInEnvironment("MALLOC_MMAP_THRESHOLD_") || setInEnvironment("MALLOC_TRIM_THRESHOLD_") ||
        setInEnvironment("MALLOC_TOP_PAD_") || setInEnvironment("MALLOC_ARENA_MAX") ||
        setInEnvironment("GLIBC_TUNABLES", "glibc.malloc."))
      return;
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
    mallopt(M_ARENA_MAX, 1);
  });
}

// Reading a model copies every weight into fresh memory, one page fault per 4 KiB page: on a
// virtual machine that was most of a 2.4 GB encoder's 15 s load. Blocks of a few MiB and more
// (weights, activations) ask for huge pages where the system gives them on request; the rest
// is what libtorch's own CPU allocator does.
class HugePageCpuAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(size_t bytes) const override {
    void* data = c10::alloc_cpu(bytes);
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    if (data && bytes >= 2 * kHugePage) {
      const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
      const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
      // Only advice: where huge pages are off, nothing changes.
      if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    return {data, data, &c10::free_cpu, c10::Device(c10::DeviceType::CPU)};
  }
  c10::DeleterFnPtr raw_deleter() const override { return &c10::free_cpu; }
};

void useHugePagesForLargeTensors() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: a prediction may still allocate while exit destroys static objects.
    static auto& allocator = *new HugePageCpuAllocator();
    c10::SetCPUAllocator(&allocator, /*priority=*/1);
  });
}

// Casts the matrix products and convolutions of one forward call to bfloat16 on this thread.
class Bfloat16Products {
 public:
  Bfloat16Products()
      : wasEnabled_(at::autocast::is_cpu_enabled()), previousType_(at::autocast::get_autocast_cpu_dtype()) {
    at::autocast::set_autocast_cpu_dtype(at::kBFloat16);
    at::autocast::set_cpu_enabled(true);
  }
  ~Bfloat16Products() {
    at::autocast::set_cpu_enabled(wasEnabled_);
    at::autocast::set_autocast_cpu_dtype(previousType_);
    // Cast weights are not kept between calls: that would hold a second copy of every model.
    at::autocast::clear_cache();
  }
  Bfloat16Products(const Bfloat16Products&) = delete;
  Bfloat16Products& operator=(const Bfloat16Products&) = delete;

 private:
  bool wasEnabled_;
  at::ScalarType previousType_;
};

// Our description is a JSON object; another runtime's compiled folder has a binary file of
// the same name.
bool startsLikeJsonObject(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char c = 0;
  while (in.get(c)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

}  // namespace

struct Model::Impl {
  torch::jit::Module module;
  std::atomic<int64_t> inferenceNanos{0};
  // The runtime builds objects of its own as it loads a model and specialises its graph over
  // the first runs; exit's handler is registered again after each, to run before they go.
  std::atomic<int> runsBeforeSpecialised{3};
};

Model::~Model() = default;

std::shared_ptr<Model> Model::load(const fs::path& folder, const ModelConfiguration& configuration) {
  // A thread exit went on without runs no model: what models use may be being destroyed. Asked
  // of the calling thread, before any hand-over.
  ExitRule::failIfExitWentOn();
  if (forkedHere) return onModelThread([&] { return load(folder, configuration); });
  configuration.validate();
  const fs::path modelFile = folder / kModelFileName;
  const fs::path descriptionFile = folder / kDescriptionFileName;
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw ModelError(ModelError::Kind::fileMissing, "Model folder not found: " + folder.string());
  if (!fs::exists(fs::symlink_status(modelFile, ec)) && fs::is_regular_file(descriptionFile, ec) &&
      !startsLikeJsonObject(descriptionFile)) {
    throw ModelError(ModelError::Kind::unsupportedFormat,
                     "Model folder " + folder.string() +
                         " holds a model compiled for another runtime; this system loads TorchScript model folders "
                         "(model.pt with a JSON coremldata.bin). Convert the model first (see the README).");
  }
  for (const auto& f : {modelFile, descriptionFile}) {
    if (!fs::is_regular_file(f, ec))
      throw ModelError(ModelError::Kind::fileMissing, "Model file missing: " + f.string());
  }

  std::shared_ptr<Model> model(new Model());
  model->folder_ = folder;
  model->configuration_ = configuration;
  model->impl_ = std::make_unique<Impl>();

  std::string descriptionText;
  try {
    descriptionText = readFileContents(descriptionFile);
  } catch (const fs::filesystem_error& e) {
    throw ModelError(ModelError::Kind::fileMissing,
                     "Cannot read model description " + descriptionFile.string() + ": " + e.code().message());
  }
  try {
    model->description_ = ModelDescription::fromJson(descriptionText);
  } catch (const MultiArrayError& e) {
    throw ModelError(ModelError::Kind::corruptModel,
                     "Corrupt model description " + descriptionFile.string() + ": " + e.what());
  }

  useHugePagesForLargeTensors();
  try {
    model->impl_->module = torch::jit::load(modelFile.string());
    model->impl_->module.eval();
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
    throw ModelError(ModelError::Kind::corruptModel, "Corrupt model file " + modelFile.string() + ": " + what);
  }

  auto method = model->impl_->module.find_method("forward");
  if (!method)
    throw ModelError(ModelError::Kind::descriptionMismatch, "Model file " + modelFile.string() + " has no forward method");
  const auto& schema = method->function().getSchema();
  bool dictIn = schema.arguments().size() == 2 && schema.arguments()[1].type()->str() == "Dict(str, Tensor)";
  bool dictOut = schema.returns().size() == 1 && schema.returns()[0].type()->str() == "Dict(str, Tensor)";
  if (!dictIn || !dictOut) {
    std::ostringstream text;
    text << schema;
    throw ModelError(ModelError::Kind::descriptionMismatch, "Model file " + modelFile.string() +
                                                                " must map Dict[str, Tensor] to Dict[str, Tensor], has " +
                                                                text.str());
  }

  configureRuntime(configuration.threadCount);
  keepActivationMemoryOnTheHeap();

  if (configuration.validateOnLoad) {
    // One run on zero inputs of the described shapes: a module that does not produce the
    // described outputs is refused here, naming the file, instead of failing later.
    DictionaryFeatureProvider zeros;
    for (const auto& f : model->description_.inputs) {
      if (f.isOptional) continue;
      zeros.set(f.name, MultiArray(f.checkRunShape(), f.dataType));
    }
    std::unique_ptr<ModelState> state = model->description_.states.empty() ? nullptr : model->makeState();
    std::shared_ptr<DictionaryFeatureProvider> out;
    try {
      out = model->run(zeros, state.get(), {});
    } catch (const ModelError& e) {
      throw ModelError(ModelError::Kind::descriptionMismatch, "Model " + modelFile.string() +
                                                                  " does not match its description " +
                                                                  descriptionFile.string() + ": " + e.what());
    }
    for (const auto& f : model->description_.outputs) {
      auto v = out->featureValue(f.name);
      if (!v)
        throw ModelError(ModelError::Kind::descriptionMismatch, "Model " + modelFile.string() +
                                                                    " does not produce the described output \"" +
                                                                    f.name + "\" (" + descriptionFile.string() + ")");
      const MultiArray& a = v->multiArrayValue();
      bool shapeOk = a.shape().size() == f.shape.size();
      for (size_t k = 0; shapeOk && k < f.shape.size(); ++k)
        if (f.shape[k] >= 0 && f.shape[k] != a.shape()[k]) shapeOk = false;
      if (!shapeOk || a.dataType() != f.dataType)
        throw ModelError(ModelError::Kind::descriptionMismatch,
                         "Model " + modelFile.string() + " output \"" + f.name + "\" is " +
                             std::string(toString(a.dataType())) + " " + a.describeShape() + ", " +
                             descriptionFile.string() + " says " + std::string(toString(f.dataType)) + " " +
                             f.describeConstraint());
    }
    model->impl_->inferenceNanos = 0;
  }
  ExitRule::runtimeGrew();
  return model;
}

fs::path Model::compileModel(const fs::path& package) {
  std::error_code ec;
  for (const char* name : {kModelFileName, kDescriptionFileName}) {
    if (!fs::is_regular_file(package / name, ec))
      throw ModelError(ModelError::Kind::fileMissing, "Model file missing: " + (package / name).string());
  }
  ModelConfiguration check;
  check.validateOnLoad = false;
  (void)load(package, check);
  char tmpl[] = "/tmp/vornic-compiled-XXXXXX";
  if (!mkdtemp(tmpl)) throw ModelError(ModelError::Kind::fileMissing, "Cannot create a folder for the compiled model");
  fs::path target = fs::path(tmpl) / (package.stem().string() + ".mlmodelc");
  fs::create_directories(target);
  fs::copy(package, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return target;
}

std::shared_ptr<DictionaryFeatureProvider> Model::prediction(const FeatureProvider& input,
                                                             const PredictionOptions& options) const {
  return run(input, nullptr, options);
}

std::shared_ptr<DictionaryFeatureProvider> Model::prediction(const FeatureProvider& input, ModelState& state,
                                                             const PredictionOptions& options) const {
  return run(input, &state, options);
}

std::vector<std::shared_ptr<DictionaryFeatureProvider>> Model::predictions(
    const std::vector<std::shared_ptr<FeatureProvider>>& batch, const PredictionOptions& options) const {
  std::vector<std::shared_ptr<DictionaryFeatureProvider>> results;
  results.reserve(batch.size());
  for (const auto& provider : batch) results.push_back(run(*provider, nullptr, options));
  return results;
}

std::unique_ptr<ModelState> Model::makeState() const {
  auto state = std::make_unique<ModelState>();
  for (const auto& f : description_.states) state->setValue(f.name, MultiArray(f.checkRunShape(), f.dataType));
  return state;
}

double Model::inferenceSeconds() const { return static_cast<double>(impl_->inferenceNanos.load()) / 1e9; }

std::shared_ptr<DictionaryFeatureProvider> Model::run(const FeatureProvider& input, ModelState* state,
                                                      const PredictionOptions& options) const {
  ExitRule::failIfExitWentOn();
  if (forkedHere) return onModelThread([&] { return run(input, state, options); });
  readyRuntimeForThisProcess();
  const std::string modelName = folder_.filename().string();
  // The model is handed views of the arrays, not copies: every array read from the provider or
  // the state is held here until the run returns, as a provider may make its arrays when asked
  // (the value it returns is then their only owner) and a state value is replaced below.
  std::vector<MultiArray> held;
  c10::Dict<std::string, at::Tensor> inputs;
  std::vector<InputSpan> spans;
  auto addArray = [&](const std::string& name, const MultiArray& array) {
    held.push_back(array);
    inputs.insert(name, tensorOver(array));
    auto* b = static_cast<const char*>(array.dataPointer());
    spans.push_back({b, b + array.storageExtent() * static_cast<int64_t>(elementSize(array.dataType()))});
  };

  for (const auto& f : description_.inputs) {
    auto value = input.featureValue(f.name);
    if (!value) {
      if (f.isOptional) continue;
      throw ModelError(ModelError::Kind::invalidInput, "Model " + modelName + " is missing input \"" + f.name + "\"");
    }
    if (value->type() == FeatureValue::Type::int64) {
      inputs.insert(f.name, torch::tensor({value->int64Value()}, torch::kLong).to(scalarType(f.dataType)));
      continue;
    }
    if (value->type() == FeatureValue::Type::double_) {
      inputs.insert(f.name, torch::tensor({value->doubleValue()}, torch::kDouble).to(scalarType(f.dataType)));
      continue;
    }
    const MultiArray& array = value->multiArrayValue();
    if (!array)
      throw ModelError(ModelError::Kind::invalidInput, "Model " + modelName + " input \"" + f.name + "\" is not an array");
    if (array.dataType() != f.dataType)
      throw ModelError(ModelError::Kind::invalidInput, "Model " + modelName + " input \"" + f.name + "\" is " +
                                                           std::string(toString(array.dataType())) + ", expected " +
                                                           std::string(toString(f.dataType)));
    if (!f.accepts(array.shape()))
      throw ModelError(ModelError::Kind::invalidInput, "Model " + modelName + " input \"" + f.name + "\" has shape " +
                                                           array.describeShape() + ", expected " +
                                                           f.describeConstraint());
    addArray(f.name, array);
  }
  if (state) {
    for (const auto& f : description_.states) {
      MultiArray value = state->value(f.name);
      if (!value) throw ModelError(ModelError::Kind::invalidInput, "Model " + modelName + " state \"" + f.name + "\" is missing");
      addArray(f.name, value);
    }
  } else if (!description_.states.empty()) {
    throw ModelError(ModelError::Kind::invalidInput, "Model " + modelName + " is stateful: predict with a state");
  }

  c10::impl::GenericDict results(c10::StringType::get(), c10::TensorType::get());
  {
    std::lock_guard lock(mutex_);
    auto started = std::chrono::steady_clock::now();
    try {
      c10::InferenceMode guard;
      std::optional<Bfloat16Products> lowPrecision;
      if (configuration_.bfloat16MatrixProducts && cpuComputesBfloat16()) lowPrecision.emplace();
      results = impl_->module.forward({inputs}).toGenericDict();
    } catch (const std::exception& e) {
      std::string what = e.what();
      if (auto nl = what.find("\nException raised from"); nl != std::string::npos) what.resize(nl);
      throw ModelError(ModelError::Kind::predictionFailed, "Prediction of model " + modelName + " failed: " + what);
    }
    impl_->inferenceNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  }
  if (impl_->runsBeforeSpecialised.load(std::memory_order_relaxed) > 0 && impl_->runsBeforeSpecialised-- > 0)
    ExitRule::runtimeGrew();

  auto output = std::make_shared<DictionaryFeatureProvider>();
  for (const auto& entry : results) {
    const std::string& name = entry.key().toStringRef();
    at::Tensor tensor = entry.value().toTensor();
    auto type = dataTypeOf(tensor.scalar_type());
    if (!type) {
      // Integer results of other widths become 32-bit, floating ones 32-bit float.
      tensor = tensor.is_floating_point() ? tensor.to(c10::kFloat) : tensor.to(c10::kInt);
      type = dataTypeOf(tensor.scalar_type());
    }
    bool isState = false;
    for (const auto& f : description_.states) isState = isState || f.name == name;
    if (isState && state) {
      // A module that updated its state in place returns the very array it was given: keep
      // it as it is rather than copy a cache that may hold hundreds of megabytes.
      const MultiArray current = state->value(name);
      if (current && tensor.data_ptr() == current.dataPointer() && current.dataType() == *type &&
          std::equal(current.shape().begin(), current.shape().end(), tensor.sizes().begin(), tensor.sizes().end()) &&
          std::equal(current.strides().begin(), current.strides().end(), tensor.strides().begin(),
                     tensor.strides().end()))
        continue;
      if (overlaps(tensor, spans)) tensor = tensor.clone();
      state->setValue(name, arrayOver(tensor, *type));
      continue;
    }
    auto backing = options.outputBackings.find(name);
    if (backing != options.outputBackings.end() && backing->second) {
      // The result is complete before any backing is written, so a backing that is also an
      // input is read in full first.
      MultiArray result = arrayOver(overlaps(tensor, spans) ? tensor.clone() : tensor, *type);
      result.copyInto(backing->second);
      output->set(name, backing->second);
    } else {
      output->set(name, arrayOver(overlaps(tensor, spans) ? tensor.clone() : tensor, *type));
    }
  }
  return output;
}

}  // namespace vornic
