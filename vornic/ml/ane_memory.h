#pragma once
// Model input arrays laid out the way accelerators read them fastest: 64-byte aligned storage
// and rows padded to a multiple of 16 elements; pooled arrays; copies and zero-copy views; and
// feature providers that hand arrays on by reference.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornic/core/error.h"
#include "vornic/ml/feature_value.h"
#include "vornic/ml/multi_array.h"

namespace vornic {

class ANEMemoryError : public Error {
 public:
  enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
  explicit ANEMemoryError(Kind kind) : Error(describe(kind)), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool operator==(const ANEMemoryError& other) const { return kind_ == other.kind_; }

 private:
  static std::string describe(Kind kind) {
    switch (kind) {
      case Kind::allocationFailed: return "allocationFailed";
      case Kind::invalidShape: return "invalidShape";
      case Kind::unsupportedDataType: return "unsupportedDataType";
    }
    return "";
  }
  Kind kind_;
};

namespace ANEMemoryUtils {

inline constexpr int aneAlignment = 64;
inline constexpr int aneTileSize = 16;

// Innermost stride 1, the next one the innermost size rounded up to 16, then products outward.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);
size_t getElementSize(MultiArrayDataType type);
// Bytes allocated for a shape: padded element count times element size, rounded up to 64, at least 64.
size_t alignedAllocationSize(const std::vector<int64_t>& shape, MultiArrayDataType type);
// Owns 64-byte aligned storage with padded strides. Throws ANEMemoryError(allocationFailed).
MultiArray createAlignedArray(const std::vector<int64_t>& shape, MultiArrayDataType type, bool zeroClear);
// Same shape and data type, both innermost strides 1; otherwise ANEMemoryError(invalidShape).
void strideAwareCopy(const MultiArray& source, const MultiArray& destination);
// A view over the source's storage from an element offset; strides default to the padded ones.
// Throws ANEMemoryError(invalidShape) when the view would reach beyond the source's storage.
MultiArray createZeroCopyView(const MultiArray& source, int64_t offset, const std::vector<int64_t>& shape,
                              const std::optional<std::vector<int64_t>>& strides = std::nullopt);
// A new aligned Float16 array of the same shape. Throws ANEMemoryError(unsupportedDataType).
MultiArray convertToFloat16(const MultiArray& source);

}  // namespace ANEMemoryUtils

// Sets every element of a Float32 or Int32 array to the value; other types are left unchanged.
void resetArray(const MultiArray& array, double value);
// Touches the first and last element so the storage is paged in before a model call.
void prefetchToNeuralEngine(const MultiArray& array);

// A pool of aligned arrays keyed by name; failures are reported as DiarizerError.
class ANEMemoryOptimizer {
 public:
  ANEMemoryOptimizer() = default;
  virtual ~ANEMemoryOptimizer() = default;

  MultiArray createAlignedArray(const std::vector<int64_t>& shape, MultiArrayDataType type) const;
  // The pooled array when shape and type match (contents as last left); otherwise a new zeroed one.
  MultiArray getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape, MultiArrayDataType type);
  void initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape, MultiArrayDataType type);
  void clearBufferPool();
  size_t pooledBufferCount() const;

  // Copies up to (destination count - offset) floats to storage positions from offset; with pad,
  // zero-fills the rest. Nothing happens for a non-Float32 destination. An offset outside the
  // destination throws DiarizerError(invalidArrayBounds).
  void optimizedCopy(std::span<const float> source, const MultiArray& destination, int64_t offset, bool pad) const;
  // A view over the source's storage; DiarizerError(invalidArrayBounds) when it does not fit.
  MultiArray createZeroCopyView(const MultiArray& source, const std::vector<int64_t>& shape, int64_t offset) const;

 private:
  mutable std::mutex bufferLock_;
  std::map<std::string, MultiArray> bufferPool_;
};

// A fixed dictionary of feature values held by reference.
class ZeroCopyFeatureProvider : public FeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(std::map<std::string, FeatureValue> features) : features_(std::move(features)) {}
  std::set<std::string> featureNames() const override;
  std::optional<FeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, FeatureValue>& features() const { return features_; }

  // A provider whose only feature is from's outputName stored under `to`; null when absent.
  static std::shared_ptr<ZeroCopyFeatureProvider> chain(const FeatureProvider& from, const std::string& outputName,
                                                        const std::string& to);

 private:
  std::map<std::string, FeatureValue> features_;
};

class ZeroCopyDiarizerFeatureProvider : public FeatureProvider {
 public:
  explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, FeatureValue> features)
      : features_(std::move(features)) {}
  std::set<std::string> featureNames() const final;
  std::optional<FeatureValue> featureValue(const std::string& name) const final;
  const std::map<std::string, FeatureValue>& features() const { return features_; }

  // additionalFeatures plus from's outputName stored under `to` (replacing an entry of that name).
  static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
      const FeatureProvider& from, const std::string& outputName, const std::string& to,
      const std::map<std::string, FeatureValue>& additionalFeatures = {});
  // One provider per (waveform, mask) pair, up to the shorter list.
  static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
      const std::vector<MultiArray>& waveforms, const std::vector<MultiArray>& masks);

 private:
  std::map<std::string, FeatureValue> features_;
};

}  // namespace vornic
