#include "vornic/ml/ml_array_cache.h"

#include <algorithm>
#include <cstring>

#include "vornic/ml/ane_memory.h"

namespace vornic {

int MLArrayCache::perKeyLimitLocked() const {
  return maxCacheSize_ / std::max<int>(static_cast<int>(cache_.size()), 1);
}

MultiArray MLArrayCache::getArray(const std::vector<int64_t>& shape, MultiArrayDataType type) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, type});
    if (it != cache_.end() && !it->second.empty()) {
      MultiArray array = it->second.back();
      it->second.pop_back();
      return array;
    }
  }
  return ANEMemoryUtils::createAlignedArray(shape, type, true);
}

void MLArrayCache::returnArray(const MultiArray& array) {
  // A borrowed view handed out later could point at memory its owner has freed.
  if (!array || !array.ownsStorage()) return;
  std::lock_guard lock(mutex_);
  CacheKey key{array.shape(), array.dataType()};
  const int limit = perKeyLimitLocked();
  auto it = cache_.find(key);
  const size_t pooled = it == cache_.end() ? 0 : it->second.size();
  // A key is only made for an array that is kept: dropped arrays must not lower every limit.
  if (static_cast<int>(pooled) >= limit) return;
  // Zeroed on the way in, so taking an array out costs nothing.
  std::memset(array.dataPointer(), 0, static_cast<size_t>(array.storageExtent()) * elementSize(array.dataType()));
  if (it == cache_.end()) it = cache_.emplace(std::move(key), std::vector<MultiArray>{}).first;
  it->second.push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, MultiArrayDataType>>& shapes) {
  const size_t n = shapes.size();
  if (n == 0) return;
  const int count = n == 1 ? 5 : std::min<int>(100 / static_cast<int>(n), 5);
  for (const auto& [shape, type] : shapes) {
    std::vector<MultiArray> arrays;
    try {
      for (int i = 0; i < count; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, type, true));
    } catch (...) {
      continue;
    }
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(CacheKey{shape, type}, std::move(arrays));
  }
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

size_t MLArrayCache::pooledCount(const std::vector<int64_t>& shape, MultiArrayDataType type) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, type});
  return it == cache_.end() ? 0 : it->second.size();
}

size_t MLArrayCache::keyCount() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
  // Never destroyed: work that exit waits for may still return arrays while exit destroys
  // static objects.
  static auto& cache = *new MLArrayCache(100);
  return cache;
}

}  // namespace vornic
