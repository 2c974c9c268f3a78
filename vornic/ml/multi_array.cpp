/*
 * Stores multi-dimensional arrays as a flat block of memory plus a shape and per-dimension strides
 * counted in elements. Arrays that allocate go through withStrides, which zeroes fresh memory and
 * hands it to borrowing, the one place where a handle gets its Impl; checkShape runs first, so the
 * later size arithmetic can go unchecked. Element access turns a logical row-major index, or one
 * index per dimension, into a storage offset and converts between the stored type and float or
 * int32. Bulk operations take a block copy when the layout permits and otherwise go element by
 * element.
 */
#include "vornic/ml/multi_array.h"
#include "vornic/ml/shape_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vornic {

// The storage behind a handle. The deallocator runs when the last reference to this block goes; an
// empty one means the memory belongs to someone else and must outlive the array.
struct MultiArray::Impl {
  void* data = nullptr;
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  MultiArrayDataType type = MultiArrayDataType::Float32;
  Deallocator deallocator;
  ~Impl() {
    if (deallocator) deallocator(data);
  }
};

size_t elementSize(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::Float16: return 2;
    case MultiArrayDataType::Float64: return 8;
    case MultiArrayDataType::Float32:
    case MultiArrayDataType::Int32: return 4;
  }
  return 4;
}

std::string_view toString(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::Float32: return "float32";
    case MultiArrayDataType::Float16: return "float16";
    case MultiArrayDataType::Float64: return "float64";
    case MultiArrayDataType::Int32: return "int32";
  }
  return "float32";
}

MultiArrayDataType multiArrayDataTypeFromString(std::string_view name) {
  if (name == "float32") return MultiArrayDataType::Float32;
  if (name == "float16") return MultiArrayDataType::Float16;
  if (name == "float64") return MultiArrayDataType::Float64;
  if (name == "int32") return MultiArrayDataType::Int32;
  throw MultiArrayError("Unsupported array data type \"" + std::string(name) + "\"");
}

// Widens exactly, since a 32-bit float can hold each half value. Exponent biases are 15 and 127,
// hence the 112 added, and the mantissa moves up 13 bits: 0x3C00 has exponent 15, which becomes
// 127, giving 1.0.
float halfToFloat(uint16_t h) {
  uint32_t sign = (h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise.
      exp = 1;
      // Shifts until the implicit leading bit appears, lowering the exponent each time. For h = 1
      // that takes 10 shifts and exp ends at -9; it is unsigned and wraps, but adding 112 brings
      // it back to 103, which encodes 2^-24.
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FFu;
      bits = sign | ((exp + 112) << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    // A zero mantissa stays infinity; a nonzero one stays nonzero after the shift, so NaN remains
    // NaN.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Rounds to the nearest half, ties to even, treating special values, overflow, subnormals and
// normal numbers in turn. The sign is split off first, so the comparisons on absx order magnitudes
// as plain integers.
uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t absx = x & 0x7FFFFFFFu;
  if (absx >= 0x7F800000u) {  // Inf or NaN
    // NaN sets a mantissa bit explicitly, because a mantissa left at zero would read back as
    // infinity.
    return static_cast<uint16_t>(sign | 0x7C00u | (absx > 0x7F800000u ? 0x200u : 0));
  }
  // The threshold is 65520, halfway between the largest half, 65504, and 65536; the tie goes to
  // even, which here is infinity.
  if (absx >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // overflow to Inf
  if (absx < 0x38800000u) {  // subnormal or zero in half
    // Below 2^-25, half of the smallest subnormal, the result is zero with its sign kept.
    if (absx < 0x33000000u) return static_cast<uint16_t>(sign);
    uint32_t e = absx >> 23;
    uint32_t m = (absx & 0x7FFFFFu) | 0x800000u;
    // Here e runs from 102 to 112, so the shift stays between 24 and 14. For 2^-24, e is 103, the
    // shift is 23, and 0x800000 becomes 1, the smallest subnormal.
    uint32_t shift = 126 - e;  // 14 + (113 - e) - 1 ... gives the half mantissa position
    uint32_t halfM = m >> (shift);
    uint32_t rem = m & ((1u << shift) - 1);
    uint32_t halfway = 1u << (shift - 1);
    // Rounding 0x3FF up gives 0x400, which is already the correct encoding of the smallest normal
    // half.
    if (rem > halfway || (rem == halfway && (halfM & 1))) ++halfM;
    return static_cast<uint16_t>(sign | halfM);
  }
  uint32_t e = ((absx >> 23) - 112) << 10;
  uint32_t m = (absx >> 13) & 0x3FFu;
  uint32_t h = e | m;
  uint32_t rem = absx & 0x1FFFu;
  // A carry out of the mantissa moves into the exponent, as it should, and cannot reach infinity
  // because of the overflow test above. A tie at 0x3C00 stays put, while one at 0x3C01 goes up to
  // 0x3C02.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1))) ++h;  // round to nearest even
  return static_cast<uint16_t>(sign | h);
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k) s += ", ";
    s += std::to_string(shape[k]);
  }
  return s + "]";
}

namespace {

// Sizes go through these: a size that 64 bits cannot hold is refused, never wrapped into a
// small one (a buffer of 64 bytes for 2^63 elements).
int64_t sizeProduct(int64_t a, int64_t b, const std::vector<int64_t>& shape) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    throw MultiArrayError("Array of shape " + shapeText(shape) + " is larger than memory can address");
  return r;
}
int64_t sizeSum(int64_t a, int64_t b, const std::vector<int64_t>& shape) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    throw MultiArrayError("Array of shape " + shapeText(shape) + " is larger than memory can address");
  return r;
}
}  // namespace

// Row-major strides: shape [2, 3, 4] gives [12, 4, 1]. A zero dimension counts as one, so [2, 0,
// 4] gives [4, 4, 1] rather than strides of zero.
std::vector<int64_t> MultiArray::contiguousStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  // The index is signed because rank 0 and rank 1 start below zero and must skip the loop.
  for (int64_t k = static_cast<int64_t>(shape.size()) - 2; k >= 0; --k)
    strides[k] = sizeProduct(strides[k + 1], std::max<int64_t>(shape[k + 1], 1), shape);
  return strides;
}

namespace {
// Called once the shape and strides passed checkShape, which makes every product here fit.
int64_t extentOf(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
  // A shape without dimensions is a scalar and occupies one element.
  if (shape.empty()) return 1;
  int64_t last = 0;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == 0) return 0;
    // Adds the distance to the last index of each dimension. Shape [2, 3] with strides [4, 1]
    // reaches offset 4 + 2 = 6, so the extent is 7: padding between rows counts, padding after the
    // last row does not.
    last += (shape[k] - 1) * strides[k];
  }
  return last + 1;
}

// Guards both ways of building an array. Strides of 0 are accepted and repeat elements; negative
// ones are refused, so offsets never fall before the data pointer.
void checkShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides, MultiArrayDataType type) {
  if (shape.size() != strides.size())
    throw MultiArrayError("Array strides have " + std::to_string(strides.size()) + " dimensions, shape has " +
                          std::to_string(shape.size()));
  for (size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] < 0) throw MultiArrayError("Array shape has a negative dimension");
    if (strides[k] < 0) throw MultiArrayError("Array strides must not be negative");
  }
  // Nothing to store, nothing to reach.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return;
  // The element count (strides of 0 repeat elements, so it may exceed the storage) and the
  // bytes the strides reach must both fit.
  int64_t count = 1;
  int64_t last = 0;
  for (size_t k = 0; k < shape.size(); ++k) {
    // Shape [2^40, 2^40] with strides [0, 0] touches a single element, yet its count of 2^80 is
    // refused here.
    count = sizeProduct(count, shape[k], shape);
    last = sizeSum(last, sizeProduct(shape[k] - 1, strides[k], shape), shape);
  }
  // Called only for its exception; the byte size itself is recomputed by withStrides.
  sizeProduct(sizeSum(last, 1, shape), static_cast<int64_t>(elementSize(type)), shape);
}
}  // namespace

MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType type) {
  // The strides must be computed before the shape is moved away in the next statement.
  auto strides = contiguousStrides(shape);
  *this = withStrides(std::move(shape), type, std::move(strides));
}

MultiArray MultiArray::withStrides(std::vector<int64_t> shape, MultiArrayDataType type, std::vector<int64_t> strides) {
  checkShape(shape, strides, type);
  size_t bytes = static_cast<size_t>(extentOf(shape, strides)) * elementSize(type);
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128. An empty
  // array still gets 64, so its data pointer is not null.
  size_t allocation = std::max<size_t>(64, (bytes + 63) / 64 * 64);
  void* memory = std::aligned_alloc(64, allocation);
  if (!memory) throw std::bad_alloc();
  // All-zero bytes read as 0 in each of the four element types, so a new array starts at zero,
  // padding included.
  std::memset(memory, 0, allocation);
  return borrowing(memory, std::move(shape), type, std::move(strides), [](void* p) { std::free(p); });
}

// True also for caller-supplied memory that came with a deallocator; false for a null array.
bool MultiArray::ownsStorage() const { return impl_ && impl_->deallocator; }

// Wraps existing memory without copying it. The block must hold at least the extent the strides
// reach, in elements of the given type. If the shape check throws, the deallocator has not been
// run and the memory is still the caller's.
MultiArray MultiArray::borrowing(void* data, std::vector<int64_t> shape, MultiArrayDataType type,
                                 std::vector<int64_t> strides, Deallocator deallocator) {
  checkShape(shape, strides, type);
  MultiArray array;
  array.impl_ = std::make_shared<Impl>();
  array.impl_->data = data;
  array.impl_->shape = std::move(shape);
  array.impl_->strides = std::move(strides);
  array.impl_->type = type;
  array.impl_->deallocator = std::move(deallocator);
  return array;
}

MultiArray MultiArray::fromFloats(std::span<const float> values, std::vector<int64_t> shape) {
  MultiArray array(std::move(shape), MultiArrayDataType::Float32);
  if (static_cast<int64_t>(values.size()) != array.count())
    throw MultiArrayError("fromFloats: " + std::to_string(values.size()) + " values for shape " + array.describeShape());
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(float));
  return array;
}

MultiArray MultiArray::fromInts(std::span<const int32_t> values, std::vector<int64_t> shape) {
  MultiArray array(std::move(shape), MultiArrayDataType::Int32);
  if (static_cast<int64_t>(values.size()) != array.count())
    throw MultiArrayError("fromInts: " + std::to_string(values.size()) + " values for shape " + array.describeShape());
  if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(int32_t));
  return array;
}

// Shape and strides are returned by reference, so a null array needs an object that outlives the
// call.
static const std::vector<int64_t> kEmpty;

const std::vector<int64_t>& MultiArray::shape() const { return impl_ ? impl_->shape : kEmpty; }
const std::vector<int64_t>& MultiArray::strides() const { return impl_ ? impl_->strides : kEmpty; }
MultiArrayDataType MultiArray::dataType() const { return impl_ ? impl_->type : MultiArrayDataType::Float32; }
void* MultiArray::dataPointer() const { return impl_ ? impl_->data : nullptr; }

// Tells a null array, count 0, from a scalar, whose empty product is 1, although both report an
// empty shape.
int64_t MultiArray::count() const {
  if (!impl_) return 0;
  int64_t n = 1;
  for (int64_t d : impl_->shape) n *= d;
  return n;
}

int64_t MultiArray::storageExtent() const { return impl_ ? extentOf(impl_->shape, impl_->strides) : 0; }

// Compares strides exactly, even for dimensions of size one: shape [1, 4] with strides [8, 1] is
// not contiguous here, since the expected strides are [4, 1]. Such arrays merely miss the block
// copies.
bool MultiArray::isContiguous() const { return impl_ && impl_->strides == contiguousStrides(impl_->shape); }

// Peels indices off from the last dimension by remainder and division. With shape [2, 3] and
// strides [4, 1], index 4 gives column 1 and row 1, so offset 5. The array must not be null and
// the index must lie within count(); nothing here checks either.
int64_t MultiArray::storageOffset(int64_t logicalIndex) const {
  const auto& shape = impl_->shape;
  const auto& strides = impl_->strides;
  int64_t offset = 0;
  for (int64_t k = static_cast<int64_t>(shape.size()) - 1; k >= 0; --k) {
    int64_t dim = shape[k];
    // Avoids a division by zero for an empty array.
    if (dim == 0) return 0;
    offset += (logicalIndex % dim) * strides[k];
    logicalIndex /= dim;
  }
  return offset;
}

namespace {
float readAsFloat(const void* base, MultiArrayDataType type, int64_t offset) {
  switch (type) {
    case MultiArrayDataType::Float32: return static_cast<const float*>(base)[offset];
    case MultiArrayDataType::Float16: return halfToFloat(static_cast<const uint16_t*>(base)[offset]);
    case MultiArrayDataType::Float64: return static_cast<float>(static_cast<const double*>(base)[offset]);
    // Integers beyond 2^24 may be rounded: 16777217 reads as 16777216. This is why integer paths
    // avoid this function.
    case MultiArrayDataType::Int32: return static_cast<float>(static_cast<const int32_t*>(base)[offset]);
  }
  return 0;
}
void writeFloat(void* base, MultiArrayDataType type, int64_t offset, float v) {
  switch (type) {
    case MultiArrayDataType::Float32: static_cast<float*>(base)[offset] = v; break;
    case MultiArrayDataType::Float16: static_cast<uint16_t*>(base)[offset] = floatToHalf(v); break;
    case MultiArrayDataType::Float64: static_cast<double*>(base)[offset] = v; break;
    // Truncates toward zero, so 2.7 is stored as 2 and -2.7 as -2; the value must fit in 32 bits.
    case MultiArrayDataType::Int32: static_cast<int32_t*>(base)[offset] = static_cast<int32_t>(v); break;
  }
}
}  // namespace

float MultiArray::floatAt(int64_t logicalIndex) const {
  return readAsFloat(impl_->data, impl_->type, storageOffset(logicalIndex));
}
// Const applies to the handle, not the elements: the write is seen through every handle on the
// same storage.
void MultiArray::setFloat(int64_t logicalIndex, float value) const {
  writeFloat(impl_->data, impl_->type, storageOffset(logicalIndex), value);
}
int32_t MultiArray::intAt(int64_t logicalIndex) const {
  int64_t off = storageOffset(logicalIndex);
  // Read directly to keep all 32 bits; other types go through float and are truncated.
  if (impl_->type == MultiArrayDataType::Int32) return static_cast<const int32_t*>(impl_->data)[off];
  return static_cast<int32_t>(readAsFloat(impl_->data, impl_->type, off));
}
void MultiArray::setInt(int64_t logicalIndex, int32_t value) const {
  int64_t off = storageOffset(logicalIndex);
  if (impl_->type == MultiArrayDataType::Int32) {
    static_cast<int32_t*>(impl_->data)[off] = value;
  } else {
    writeFloat(impl_->data, impl_->type, off, static_cast<float>(value));
  }
}

namespace {
// Unlike the flat index, this form checks the rank and each index. Index {1, 2} with strides [4,
// 1] lands at offset 6.
int64_t offsetOfIndex(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
                      std::initializer_list<int64_t> index) {
  if (index.size() != shape.size()) throw MultiArrayError("Index rank does not match the array's rank");
  int64_t off = 0;
  size_t k = 0;
  for (int64_t i : index) {
    if (i < 0 || i >= shape[k]) throw MultiArrayError("Index out of range");
    off += i * strides[k++];
  }
  return off;
}
}  // namespace

float MultiArray::floatAt(std::initializer_list<int64_t> index) const {
  return readAsFloat(impl_->data, impl_->type, offsetOfIndex(impl_->shape, impl_->strides, index));
}
void MultiArray::setFloat(std::initializer_list<int64_t> index, float value) const {
  writeFloat(impl_->data, impl_->type, offsetOfIndex(impl_->shape, impl_->strides, index), value);
}

bool MultiArray::allFinite() const {
  // Null arrays and integers have nothing that could be infinite or NaN.
  if (!impl_ || impl_->type == MultiArrayDataType::Int32) return true;
  const int64_t n = count();
  if (impl_->type == MultiArrayDataType::Float32 && isContiguous()) {
    const float* values = data<float>();
    return std::all_of(values, values + n, [](float x) { return std::isfinite(x); });
  }
  for (int64_t i = 0; i < n; ++i)
    if (!std::isfinite(floatAt(i))) return false;
  return true;
}

std::vector<float> MultiArray::toFloatVector() const {
  std::vector<float> out(static_cast<size_t>(count()));
  // Also covers a null array, whose impl_ must not be dereferenced below.
  if (out.empty()) return out;
  if (impl_->type == MultiArrayDataType::Float32 && isContiguous()) {
    std::memcpy(out.data(), impl_->data, out.size() * sizeof(float));
    return out;
  }
  for (int64_t i = 0; i < count(); ++i) out[i] = floatAt(i);
  return out;
}

std::vector<int32_t> MultiArray::toIntVector() const {
  std::vector<int32_t> out(static_cast<size_t>(count()));
  for (int64_t i = 0; i < count(); ++i) out[i] = intAt(i);
  return out;
}

// Only the element counts must agree, so a [2, 3] array can fill a [6] one in logical order. The
// paths run from the fastest to the most general, and each one writes the same logical sequence.
void MultiArray::copyInto(const MultiArray& destination) const {
  if (!impl_ || !destination) throw MultiArrayError("copyInto: null array");
  if (count() != destination.count())
    throw MultiArrayError("Cannot copy an array of shape " + describeShape() + " into one of shape " +
                          destination.describeShape());
  if (count() == 0) return;
  const auto srcType = impl_->type;
  const auto dstType = destination.dataType();
  if (srcType == dstType && isContiguous() && destination.isContiguous()) {
    // memmove rather than memcpy, because the two handles may refer to overlapping storage.
    std::memmove(destination.dataPointer(), impl_->data, static_cast<size_t>(count()) * elementSize(srcType));
    return;
  }
  // Row by row along the innermost dimension when both sides agree on the shape.
  if (srcType == dstType && shape() == destination.shape() && !shape().empty() && strides().back() == 1 &&
      destination.strides().back() == 1) {
    const int64_t row = shape().back();
    const size_t es = elementSize(srcType);
    auto* src = static_cast<const char*>(impl_->data);
    auto* dst = static_cast<char*>(destination.dataPointer());
    // Outer strides may differ between the two sides; only the rows must be packed. Shape [4, 3]
    // gives 12 / 3 = 4 rows, starting at logical indices 0, 3, 6 and 9, each located separately in
    // source and destination.
    for (int64_t r = 0; r < count() / std::max<int64_t>(row, 1); ++r) {
      int64_t logical = r * row;
      std::memmove(dst + destination.storageOffset(logical) * es, src + storageOffset(logical) * es, row * es);
    }
    return;
  }
  // Kept apart from the float loop below so that integers above 2^24 arrive unchanged.
  if (srcType == MultiArrayDataType::Int32 && dstType == MultiArrayDataType::Int32) {
    for (int64_t i = 0; i < count(); ++i) destination.setInt(i, intAt(i));
    return;
  }
  // Mixed types meet in float: 2.7 becomes 2 in an Int32 destination, and a Float16 one gets the
  // nearest half.
  for (int64_t i = 0; i < count(); ++i) destination.setFloat(i, floatAt(i));
}

std::string MultiArray::describeShape() const { return shapeText(shape()); }

}  // namespace vornic
