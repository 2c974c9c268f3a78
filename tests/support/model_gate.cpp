#include "tests/support/model_gate.h"

#include <torch/library.h>
#include <torch/torch.h>

#include <condition_variable>
#include <mutex>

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

TORCH_LIBRARY(vornic_test, m) { m.def("gate(Tensor x) -> Tensor", &passGate); }

ScopedModelGate::ScopedModelGate() {
  std::lock_guard lock(gate().mutex);
  gate().closed = true;
}

ScopedModelGate::~ScopedModelGate() { open(); }

bool ScopedModelGate::waitForCall(std::chrono::seconds limit) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  return g.changed.wait_for(lock, limit, [&] { return g.waiting > 0; });
}

void ScopedModelGate::open() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.closed = false;
  g.changed.notify_all();
}

}  // namespace vornic::testing
