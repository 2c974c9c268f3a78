#pragma once
#include <string>
#include <string_view>

namespace vornic {

// Which processors a model may use. On Linux every model runs on the CPU; the setting is kept
// so callers and logs read the same as on the platforms that honour it.
enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

inline std::string_view toString(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "all";
}

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  // Intra-op threads for inference; 0 chooses a default from the cores available.
  int threadCount = 0;
  // Run the model once on zero inputs at load to check it against its description.
  bool validateOnLoad = true;
  // Matrix products and convolutions in bfloat16 (accumulating in 32-bit float) on CPUs that
  // compute bfloat16 natively; elsewhere ignored. Results keep their 32-bit float type.
  bool bfloat16MatrixProducts = false;

  static constexpr int maxThreadCount = 1024;
  // Throws std::invalid_argument naming the field when the configuration cannot run.
  void validate() const;
  // One line for logs: "computeUnits=all lowPrecision=off threads=auto validateOnLoad=on bfloat16=off".
  std::string describe() const;
};

// Whether this CPU has native bfloat16 dot products.
bool cpuComputesBfloat16();

// The default intra-op thread count: up to 4, never every core of a larger machine
// (oversubscription makes the encoder several times slower).
int defaultInferenceThreadCount();

// The intra-op thread count set by the latest model load, for the whole process.
int inferenceThreadCount();
// The OpenMP thread count is kept per thread, taken from the process setting when a thread first
// runs a parallel region: a long-lived thread calls this before its predictions so as not to keep
// the count of the loads before it started.
void followInferenceThreadCount();

}  // namespace vornic
