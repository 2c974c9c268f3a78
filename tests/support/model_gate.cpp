#include "tests/support/model_gate.h"

#include <torch/library.h>
#include <torch/torch.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/patience.h"

namespace vornic::testing {

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int waiting = 0;
};

Gate& gate() {
  static Gate instance;
  return instance;
}

at::Tensor passGate(const at::Tensor& x) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  if (g.closed) {
    ++g.waiting;
    g.changed.notify_all();
    g.changed.wait(lock, [&] { return !g.closed; });
    --g.waiting;
  }
  return x.clone();
}

}  // namespace

// Registered for the life of the process and never torn down: the deregistration that
// TORCH_LIBRARY runs at exit unlocks a dispatcher mutex that libtorch locked out of
// ThreadSanitizer's sight, which it reports (exit 66) after every listing of the tests.
const bool registered = [] {
  auto* library = new torch::Library(torch::Library::DEF, "vornic_test", c10::nullopt, __FILE__, __LINE__);
  library->def("gate(Tensor x) -> Tensor", &passGate);
  return true;
}();

ScopedModelGate::ScopedModelGate() {
  std::lock_guard lock(gate().mutex);
  gate().closed = true;
}

ScopedModelGate::~ScopedModelGate() { open(); }

bool ScopedModelGate::waitForCall(std::chrono::seconds limit) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  return g.changed.wait_for(lock, generous(limit), [&] { return g.waiting > 0; });
}

void ScopedModelGate::open() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.closed = false;
  g.changed.notify_all();
}

}  // namespace vornic::testing
