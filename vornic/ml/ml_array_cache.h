#pragma once
// A process-wide pool of reusable model input arrays keyed by shape and data type, sharing a
// total of maxCacheSize arrays among the keys in use. Operations run one at a time.
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "vornic/ml/multi_array.h"

namespace vornic {

class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<int64_t> shape;
    MultiArrayDataType dataType;
    bool operator<(const CacheKey& o) const {
      return std::tie(shape, dataType) < std::tie(o.shape, o.dataType);
    }
    bool operator==(const CacheKey&) const = default;
  };

  explicit MLArrayCache(int maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}

  // A pooled array (contents zero) or a new zero-filled aligned one. Throws ANEMemoryError.
  MultiArray getArray(const std::vector<int64_t>& shape, MultiArrayDataType type);
  // Zeroes the array and keeps it when its key holds fewer than the per-key limit; else drops
  // it. Arrays that do not own their storage (borrowed views) are never kept.
  void returnArray(const MultiArray& array);
  // Up to 5 arrays per pair (fewer when many pairs); creation failures are ignored.
  void prewarm(const std::vector<std::pair<std::vector<int64_t>, MultiArrayDataType>>& shapes);
  void clear();

  // Arrays pooled under a key, and keys in the map (counting empty lists).
  size_t pooledCount(const std::vector<int64_t>& shape, MultiArrayDataType type) const;
  size_t keyCount() const;

 private:
  int perKeyLimitLocked() const;

  mutable std::mutex mutex_;
  std::map<CacheKey, std::vector<MultiArray>> cache_;
  int maxCacheSize_;
};

// The one pool of the process, created on first use with room for 100 arrays.
MLArrayCache& sharedMLArrayCache();

}  // namespace vornic
