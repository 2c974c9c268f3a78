#pragma once
// A gate inside fixture models: a model whose TorchScript passes a tensor through
// kModelGateCall (vornic_test.gate) waits there while a ScopedModelGate is closed, so
// a test can hold a model call in progress and see what else runs meanwhile. Open, the gate
// passes its tensor through unchanged (model loading runs every model once).
#include <chrono>

namespace vornic::testing {

inline constexpr const char* kModelGateCall = "vornic_test.gate";

class ScopedModelGate {
 public:
  ScopedModelGate();  // closes the gate
  ~ScopedModelGate();  // opens it
  ScopedModelGate(const ScopedModelGate&) = delete;
  ScopedModelGate& operator=(const ScopedModelGate&) = delete;

  // True once a model call waits at the gate; false when none came within the limit.
  bool waitForCall(std::chrono::seconds limit = std::chrono::seconds(60));
  // Lets the waiting call and every later one through.
  void open();
};

}  // namespace vornic::testing
