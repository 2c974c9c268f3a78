/*
 * Computes row-padded strides for a shape, allocates 64-byte aligned storage to match, and builds
 * copies, views, pooled arrays and feature dictionaries on top of that. Size arithmetic runs
 * through checked helpers that throw SizeOverflow, which the stride, allocation and view functions
 * translate into their own error type. ANEMemoryOptimizer wraps the same stride and allocation
 * rules, reports failures as DiarizerError, and guards its pool with one lock. The views hold only
 * a pointer into the source's storage, so the source must outlive them. The feature providers look
 * values up by name and can pass one model's output on as another's input.
 */
#include "vornic/ml/ane_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vornic/diarizer/core/diarizer_error.h"

namespace vornic {

namespace {
// A size that 64 bits cannot hold: each public operation turns it into its own error.
struct SizeOverflow {};

// The builtin reports a result that does not fit instead of running into undefined signed
// overflow.
int64_t times(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw SizeOverflow{};
  return r;
}
int64_t plus(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw SizeOverflow{};
  return r;
}

// An empty shape gives 1 here, whereas reach and storageElements give 0. Overflow is detected
// factor by factor, so a later 0 does not rescue a product that is already too large.
int64_t product(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n = times(n, d);
  return n;
}

// One past the farthest element a shape with these strides reaches (0 when empty).
int64_t reach(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
  if (shape.empty()) return 0;
  int64_t last = 0;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] <= 0) return 0;
    // Shape {2, 10} with strides {16, 1} reaches 1*16 + 9*1 = 25, so the result is 26, although
    // two padded rows span 32.
    last = plus(last, times(shape[k] - 1, strides[k]));
  }
  return plus(last, 1);
}

// Elements of storage a source array owns or was given: its padded extent.
int64_t storageElements(const MultiArray& a) {
  if (a.shape().empty()) return 0;
  // The outer stride times the outer size includes the padding after the last row; the stated
  // extent wins when it is larger.
  return std::max(times(a.strides()[0], a.shape()[0]), a.storageExtent());
}
}  // namespace

namespace ANEMemoryUtils {

// Shape {2, 3, 20} gives {96, 32, 1}: 20 rounds up to 32, and 32*3 is 96. A one-dimensional shape
// keeps stride 1 and gets no padding. The outermost size does not affect the strides.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape) {
  const size_t r = shape.size();
  if (r == 0) return {};
  std::vector<int64_t> strides(r, 1);
  try {
    if (r >= 2) {
      int64_t inner = shape[r - 1];
      strides[r - 2] = plus(inner, aneTileSize - 1) / aneTileSize * aneTileSize;
      for (int64_t k = static_cast<int64_t>(r) - 3; k >= 0; --k) strides[k] = times(strides[k + 1], shape[k + 1]);
    }
  } catch (const SizeOverflow&) {
    throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  }
  return strides;
}

size_t getElementSize(MultiArrayDataType type) { return elementSize(type); }

size_t alignedAllocationSize(const std::vector<int64_t>& shape, MultiArrayDataType type) {
  auto strides = calculateOptimalStrides(shape);
  int64_t bytes = 0;
  try {
    const int64_t elements = shape.empty() ? 0 : times(strides[0], shape[0]);
    // A negative count is clamped to 0, because the cast to size_t below would turn it into a huge
    // size.
    bytes = times(std::max<int64_t>(elements, 0), static_cast<int64_t>(getElementSize(type)));
  } catch (const SizeOverflow&) {
    throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  }
  const auto size = static_cast<size_t>(bytes);
  // aligned_alloc wants a multiple of the alignment, and a request for 0 bytes may return null,
  // which would look like a failed allocation. Float32 shape {20} needs 80 bytes and gets 128; an
  // empty shape gets 64.
  return std::max<size_t>(aneAlignment, (size + aneAlignment - 1) / aneAlignment * aneAlignment);
}

MultiArray createAlignedArray(const std::vector<int64_t>& shape, MultiArrayDataType type, bool zeroClear) {
  // Checked before sizing, because alignedAllocationSize clamps a negative count and would return
  // the minimum size instead of failing.
  for (int64_t d : shape)
    if (d < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  size_t size = alignedAllocationSize(shape, type);
  void* memory = std::aligned_alloc(aneAlignment, size);
  if (!memory) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
  if (zeroClear) std::memset(memory, 0, size);
  try {
    // From here the array's deleter frees the memory. The handlers below free it when borrowing
    // throws, which relies on borrowing not having run the deleter by then.
    return MultiArray::borrowing(memory, shape, type, calculateOptimalStrides(shape), [](void* p) { std::free(p); });
  } catch (const MultiArrayError&) {
    std::free(memory);
    throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  } catch (...) {
    std::free(memory);
    throw;
  }
}

void strideAwareCopy(const MultiArray& source, const MultiArray& destination) {
  const auto& shape = source.shape();
  if (shape.empty()) return;
  // An innermost stride of 1 on both sides is what lets a whole row move as one block of bytes.
  if (shape != destination.shape() || source.dataType() != destination.dataType() || source.strides().back() != 1 ||
      destination.strides().back() != 1)
    throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  const size_t es = getElementSize(source.dataType());
  auto* src = static_cast<const char*>(source.dataPointer());
  auto* dst = static_cast<char*>(destination.dataPointer());
  // With equal strides each element has the same offset in both arrays, so a single move is
  // enough. It also carries over the padding between rows.
  if (source.strides() == destination.strides()) {
    // Only the elements the strides reach, so a short source never reads past its storage.
    std::memmove(dst, src, static_cast<size_t>(reach(shape, source.strides())) * es);
    return;
  }
  const size_t rank = shape.size();
  const int64_t rowBytes = shape[rank - 1] * static_cast<int64_t>(es);
  // One counter for each dimension except the innermost; together they name the current row.
  std::vector<int64_t> index(rank - 1, 0);
  const int64_t rows = rank == 1 ? 1 : product(std::vector<int64_t>(shape.begin(), shape.end() - 1));
  for (int64_t row = 0; row < rows; ++row) {
    // Row offsets are counted in elements and scaled to bytes at the move. For shape {2, 3} with
    // source strides {3, 1} and destination strides {16, 1}, row 1 goes from element 3 to element
    // 16.
    int64_t so = 0, dof = 0;
    for (size_t k = 0; k + 1 < rank; ++k) {
      so += index[k] * source.strides()[k];
      dof += index[k] * destination.strides()[k];
    }
    std::memmove(dst + dof * static_cast<int64_t>(es), src + so * static_cast<int64_t>(es), rowBytes);
    // Advances the counters like an odometer: the last one steps first, and one that reaches its
    // size returns to 0 and carries outward. With outer sizes {2, 3}, (0, 2) is followed by (1,
    // 0).
    for (int64_t k = static_cast<int64_t>(rank) - 2; k >= 0; --k) {
      if (++index[k] < shape[k]) break;
      index[k] = 0;
    }
  }
}

MultiArray createZeroCopyView(const MultiArray& source, int64_t offset, const std::vector<int64_t>& shape,
                              const std::optional<std::vector<int64_t>>& strides) {
  std::vector<int64_t> viewStrides = strides ? *strides : calculateOptimalStrides(shape);
  if (viewStrides.size() != shape.size() || offset < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  // Negative strides would reach in front of the view's first element, which the bounds below do
  // not measure.
  for (size_t k = 0; k < shape.size(); ++k)
    if (shape[k] < 0 || viewStrides[k] < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  try {
    // The outer extent alone can be too small when the caller picks the strides: shape {2, 2} with
    // strides {1, 100} has an outer extent of 2 but reaches 102 elements. With the default strides
    // it is the larger one, as it includes the last row's padding.
    const int64_t required = plus(offset, shape.empty() ? 0 : times(viewStrides[0], shape[0]));
    const int64_t available = storageElements(source);
    // The farthest element the strides reach must fit too, not only the outer extent.
    if (available < required || available < plus(offset, reach(shape, viewStrides)))
      throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    auto* base =
        static_cast<char*>(source.dataPointer()) + offset * static_cast<int64_t>(getElementSize(source.dataType()));
    // Only a raw pointer is handed over, with no deleter, so the view cannot keep the source's
    // storage alive.
    return MultiArray::borrowing(base, shape, source.dataType(), viewStrides);
  } catch (const SizeOverflow&) {
    throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  } catch (const MultiArrayError&) {
    // Strides of 0 repeat elements: such a view may fit its storage and still count more
    // elements than 64 bits hold.
    throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  }
}

MultiArray convertToFloat16(const MultiArray& source) {
  if (source.dataType() != MultiArrayDataType::Float32) throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
  // Zeroing is skipped because the copy fills the elements; padding between rows keeps whatever
  // the memory held.
  MultiArray result = createAlignedArray(source.shape(), MultiArrayDataType::Float16, false);
  // Element by element along both arrays' strides, so padded rows convert correctly.
  source.copyInto(result);
  return result;
}

}  // namespace ANEMemoryUtils

void resetArray(const MultiArray& array, double value) {
  if (!array) return;
  if (array.dataType() == MultiArrayDataType::Float32) {
    for (int64_t i = 0; i < array.count(); ++i) array.setFloat(i, static_cast<float>(value));
  } else if (array.dataType() == MultiArrayDataType::Int32) {
    // The fraction is cut off toward zero. The value must fit in int32_t, since the conversion is
    // undefined otherwise.
    for (int64_t i = 0; i < array.count(); ++i) array.setInt(i, static_cast<int32_t>(value));
  }
}

void prefetchToNeuralEngine(const MultiArray& array) {
  // An array without elements must stop here, because the last index would be -1.
  if (!array || array.count() < 1) return;
  // Volatile keeps the compiler from dropping reads whose values are not used.
  volatile float first = array.floatAt(0);
  volatile float last = array.floatAt(array.count() - 1);
  (void)first;
  (void)last;
}

// Every failure becomes memoryAllocationFailed, an invalid shape included. The storage is always
// zeroed.
MultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape, MultiArrayDataType type) const {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, type, true);
  } catch (...) {
    throw DiarizerError::memoryAllocationFailed();
  }
}

// Callers that ask for the same key, shape and type share one array. The lock protects the map,
// not the contents, so callers must coordinate their own reads and writes.
MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                               MultiArrayDataType type) {
  std::lock_guard lock(bufferLock_);
  auto it = bufferPool_.find(key);
  if (it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == type) return it->second;
  // Allocated before the map is touched, so a failure leaves the previous entry in place.
  // createAlignedArray takes no lock, which matters because bufferLock_ is held and is not
  // recursive.
  MultiArray fresh = createAlignedArray(shape, type);
  bufferPool_.insert_or_assign(key, fresh);
  return fresh;
}

// Replaces the entry even when shape and type already match, so the next getPooledBuffer with them
// starts from zeroed storage.
void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                MultiArrayDataType type) {
  std::lock_guard lock(bufferLock_);
  MultiArray fresh = createAlignedArray(shape, type);
  bufferPool_.insert_or_assign(key, fresh);
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock_);
  bufferPool_.clear();
}

size_t ANEMemoryOptimizer::pooledBufferCount() const {
  std::lock_guard lock(bufferLock_);
  return bufferPool_.size();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, const MultiArray& destination, int64_t offset,
                                       bool pad) const {
  if (!destination || destination.dataType() != MultiArrayDataType::Float32) return;
  const int64_t count = destination.count();
  // An offset equal to the count is accepted and copies nothing.
  if (offset < 0 || offset > count) throw DiarizerError::invalidArrayBounds();
  // For a one-dimensional destination of 10 and offset 4, a source of 8 copies 6 floats and drops
  // 2. A source of 3 fills positions 4 to 6, and pad then zeroes 7 to 9.
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(source.size()), count - offset);
  float* dst = destination.data<float>();
  // An empty span may have a null data pointer, which memcpy must not receive even for 0 bytes.
  if (n > 0) std::memcpy(dst + offset, source.data(), static_cast<size_t>(n) * sizeof(float));
  if (pad && offset + n < count) std::fill(dst + offset + n, dst + count, 0.0f);
}

MultiArray ANEMemoryOptimizer::createZeroCopyView(const MultiArray& source, const std::vector<int64_t>& shape,
                                                  int64_t offset) const {
  try {
    const int64_t sourceCount = product(source.shape());
    const int64_t requested = product(shape);
    auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    // Compares plain element counts, without padding. Shape {2, 20} passes against 40 source
    // elements, yet its strides {32, 1} reach 52, so the next check rejects it if the storage
    // holds only 40. Unlike ANEMemoryUtils::createZeroCopyView, that check does not ask for room
    // for the padding after the last row.
    if (offset < 0 || sourceCount < plus(requested, offset)) throw DiarizerError::invalidArrayBounds();
    // Padded strides of a multi-dimensional view can reach past the unpadded count: check that too.
    if (plus(offset, reach(shape, strides)) > std::max(storageElements(source), sourceCount))
      throw DiarizerError::invalidArrayBounds();
    auto* base =
        static_cast<char*>(source.dataPointer()) + offset * static_cast<int64_t>(elementSize(source.dataType()));
    return MultiArray::borrowing(base, shape, source.dataType(), strides);
  } catch (const SizeOverflow&) {
    throw DiarizerError::invalidArrayBounds();
  } catch (const ANEMemoryError&) {
    throw DiarizerError::invalidArrayBounds();
  } catch (const MultiArrayError&) {
    throw DiarizerError::invalidArrayBounds();
  }
}

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [k, v] : features_) names.insert(k);
  return names;
}

std::optional<FeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const FeatureProvider& from,
                                                                        const std::string& outputName,
                                                                        const std::string& to) {
  auto value = from.featureValue(outputName);
  // Callers must test for null before using the provider.
  if (!value) return nullptr;
  return std::make_shared<ZeroCopyFeatureProvider>(std::map<std::string, FeatureValue>{{to, *value}});
}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [k, v] : features_) names.insert(k);
  return names;
}

std::optional<FeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const FeatureProvider& from, const std::string& outputName, const std::string& to,
    const std::map<std::string, FeatureValue>& additionalFeatures) {
  auto value = from.featureValue(outputName);
  // A missing output gives null, not a provider with just the additional features.
  if (!value) return nullptr;
  // Works on a copy, so the caller's map stays as it was.
  auto features = additionalFeatures;
  features.insert_or_assign(to, *value);
  return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(features));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<MultiArray>& waveforms, const std::vector<MultiArray>& masks) {
  std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
  // Surplus entries are ignored without an error: three waveforms and two masks give two
  // providers, paired by index.
  const size_t n = std::min(waveforms.size(), masks.size());
  for (size_t i = 0; i < n; ++i) {
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, FeatureValue>{{"waveform", waveforms[i]}, {"mask", masks[i]}}));
  }
  return providers;
}

}  // namespace vornic
