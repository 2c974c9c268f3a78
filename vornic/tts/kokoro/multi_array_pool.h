#pragma once
// Model input arrays kept between chunks, so that steady-state synthesis allocates none.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vornic/ml/multi_array.h"

namespace vornic::KokoroSynthesizer {

// Arrays of one data type and shape are interchangeable.
struct MultiArrayKey {
  int dataTypeRawValue = 0;
  std::vector<int64_t> shape;

  MultiArrayKey(MultiArrayDataType dataType, std::vector<int64_t> shape);
  bool operator==(const MultiArrayKey&) const = default;
};

struct MultiArrayKeyHash {
  size_t operator()(const MultiArrayKey& key) const noexcept;
};

// Thread-safe; reuse is last-in-first-out per key and the pool never shrinks.
class MultiArrayPool {
 public:
  // A pooled array of that shape and type, or a new one. A reused array keeps its old values
  // unless zeroFill is asked for.
  MultiArray rent(const std::vector<int64_t>& shape, MultiArrayDataType dataType, bool zeroFill);
  // Gives an array back; its former renter must not use it any more.
  void recycle(MultiArray array, bool zeroFill);
  // Makes sure at least `count` arrays of the key are pooled.
  void preallocate(const std::vector<int64_t>& shape, MultiArrayDataType dataType, int count, bool zeroFill);

  size_t pooledCount(const std::vector<int64_t>& shape, MultiArrayDataType dataType) const;

 private:
  static void zero(const MultiArray& array);

  mutable std::mutex mutex_;
  std::unordered_map<MultiArrayKey, std::vector<MultiArray>, MultiArrayKeyHash> storage_;
};

// The process-wide pool, created on first use.
MultiArrayPool& multiArrayPool();

}  // namespace vornic::KokoroSynthesizer
