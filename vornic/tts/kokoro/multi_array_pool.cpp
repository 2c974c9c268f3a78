/*
 * Keeps arrays for reuse in lists keyed by data type and shape, so that repeated work need not
 * allocate them anew. An array leaves its list through rent and comes back through recycle, while
 * preallocate tops a list up in advance. The mutex guards the lists; allocating and zeroing arrays
 * happens outside it.
 */
#include "vornic/tts/kokoro/multi_array_pool.h"

#include <cstring>

namespace vornic::KokoroSynthesizer {
namespace {

// The data-type codes of the platform the model format comes from, so keys read the same.
int rawValue(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::Float32: return 65568;
    case MultiArrayDataType::Float16: return 65552;
    case MultiArrayDataType::Float64: return 65600;
    case MultiArrayDataType::Int32: return 131104;
  }
  return 0;
}

}  // namespace

MultiArrayKey::MultiArrayKey(MultiArrayDataType dataType, std::vector<int64_t> s)
    : dataTypeRawValue(rawValue(dataType)), shape(std::move(s)) {}

size_t MultiArrayKeyHash::operator()(const MultiArrayKey& key) const noexcept {
  size_t h = std::hash<int>()(key.dataTypeRawValue);
  // Multiplying before each xor makes the order of dimensions count, so {1, 2} and {2, 1} are
  // unlikely to collide.
  for (int64_t d : key.shape) h = h * 1000003u ^ std::hash<int64_t>()(d);
  return h;
}

void MultiArrayPool::zero(const MultiArray& array) {
  if (array.count() < 1) return;
  // Relies on elements lying without gaps: 128 Float32 values clear 128 * 4 = 512 bytes.
  std::memset(array.dataPointer(), 0, static_cast<size_t>(array.count()) * elementSize(array.dataType()));
}

// Without zeroFill a reused array still holds its last user's values, so the caller has to
// overwrite them.
MultiArray MultiArrayPool::rent(const std::vector<int64_t>& shape, MultiArrayDataType dataType, bool zeroFill) {
  MultiArray array;
  {
    std::lock_guard lock(mutex_);
    auto it = storage_.find(MultiArrayKey(dataType, shape));
    if (it != storage_.end() && !it->second.empty()) {
      // Takes the array returned last; once popped it belongs to this call alone and can be zeroed
      // without the lock.
      array = std::move(it->second.back());
      it->second.pop_back();
    }
  }
  if (!array) {
    array = MultiArray(shape, dataType);  // new storage is already zero
  } else if (zeroFill) {
    zero(array);
  }
  return array;
}

void MultiArrayPool::recycle(MultiArray array, bool zeroFill) {
  if (!array) return;
  if (zeroFill) zero(array);
  // The key is read before the array is moved into the list.
  MultiArrayKey key(array.dataType(), array.shape());
  std::lock_guard lock(mutex_);
  storage_[std::move(key)].push_back(std::move(array));
}

void MultiArrayPool::preallocate(const std::vector<int64_t>& shape, MultiArrayDataType dataType, int count,
                                 bool zeroFill) {
  if (count < 1) return;
  const MultiArrayKey key(dataType, shape);
  size_t have = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = storage_.find(key);
    have = it == storage_.end() ? 0 : it->second.size();
  }
  if (have >= static_cast<size_t>(count)) return;
  // Allocate outside the lock; a failure drops only what this call made.
  std::vector<MultiArray> made;
  for (size_t i = have; i < static_cast<size_t>(count); ++i) made.emplace_back(shape, dataType);
  std::lock_guard lock(mutex_);
  auto& list = storage_[key];
  for (auto& a : made) {
    // Others may have recycled arrays meanwhile. With count 4 and 1 found, 3 are made; if 2 came
    // back, one is added and the rest are freed.
    if (list.size() >= static_cast<size_t>(count)) break;
    list.push_back(std::move(a));
  }
  (void)zeroFill;  // new arrays are zero-filled already
}

// Counts idle arrays; those rented out are not included.
size_t MultiArrayPool::pooledCount(const std::vector<int64_t>& shape, MultiArrayDataType dataType) const {
  std::lock_guard lock(mutex_);
  auto it = storage_.find(MultiArrayKey(dataType, shape));
  return it == storage_.end() ? 0 : it->second.size();
}

// Never destroyed: chunk threads may still return arrays while exit destroys static objects.
MultiArrayPool& multiArrayPool() {
  static auto* pool = new MultiArrayPool;
  return *pool;
}

}  // namespace vornic::KokoroSynthesizer
