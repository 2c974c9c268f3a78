/*
 * Rejects a thread count that cannot run and renders the configuration as one line of log text;
 * describe does no checking of its own, so it can also print a configuration that validate would
 * refuse.
 */
#include "vornic/ml/model_configuration.h"

#include <stdexcept>

namespace vornic {

namespace {
const char* onOff(bool value) { return value ? "on" : "off"; }
}  // namespace

void ModelConfiguration::validate() const {
  // Both ends are allowed: 0 and 1024 pass, -1 and 1025 throw.
  if (threadCount < 0 || threadCount > maxThreadCount)
    throw std::invalid_argument("ModelConfiguration.threadCount must be 0 (a default from the cores) to " +
                                std::to_string(maxThreadCount) + ", got " + std::to_string(threadCount));
}

std::string ModelConfiguration::describe() const {
  return "computeUnits=" + std::string(toString(computeUnits)) + " lowPrecision=" +
         onOff(allowLowPrecisionAccumulationOnGPU) +
         " threads=" + (threadCount == 0 ? std::string("auto") : std::to_string(threadCount)) +
         " validateOnLoad=" + onOff(validateOnLoad) + " bfloat16=" + onOff(bfloat16MatrixProducts);
}

}  // namespace vornic
