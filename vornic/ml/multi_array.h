#pragma once
// Multi-dimensional arrays that models read and write. A MultiArray is a handle: copies refer
// to the same array (shape, strides and storage), as model inputs and outputs are shared by
// reference between components.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornic/core/error.h"

namespace vornic {

enum class MultiArrayDataType { Float32, Float16, Float64, Int32 };

size_t elementSize(MultiArrayDataType type);
std::string_view toString(MultiArrayDataType type);
// "float32", "float16", "float64", "int32"; throws MultiArrayError on anything else.
MultiArrayDataType multiArrayDataTypeFromString(std::string_view name);

float halfToFloat(uint16_t h);
uint16_t floatToHalf(float f);

class MultiArrayError : public Error {
 public:
  using Error::Error;
};

class MultiArray {
 public:
  using Deallocator = std::function<void(void*)>;

  // A null handle.
  MultiArray() = default;
  // Owned, 64-byte aligned, zero-filled storage with contiguous row-major strides.
  MultiArray(std::vector<int64_t> shape, MultiArrayDataType type);
  // Owned, 64-byte aligned, zero-filled storage laid out with the given strides (in elements).
  static MultiArray withStrides(std::vector<int64_t> shape, MultiArrayDataType type, std::vector<int64_t> strides);
  // Over caller memory; the deallocator (if any) runs when the last handle goes away.
  static MultiArray borrowing(void* data, std::vector<int64_t> shape, MultiArrayDataType type,
                              std::vector<int64_t> strides, Deallocator deallocator = nullptr);
  static MultiArray fromFloats(std::span<const float> values, std::vector<int64_t> shape);
  static MultiArray fromInts(std::span<const int32_t> values, std::vector<int64_t> shape);

  static std::vector<int64_t> contiguousStrides(const std::vector<int64_t>& shape);

  explicit operator bool() const { return impl_ != nullptr; }
  // Whether the array keeps its storage alive (its own allocation, or a borrow with a
  // deallocator); a plain borrowed view may outlive the memory it points at.
  bool ownsStorage() const;
  bool sameObject(const MultiArray& other) const { return impl_ == other.impl_; }

  const std::vector<int64_t>& shape() const;
  const std::vector<int64_t>& strides() const;
  MultiArrayDataType dataType() const;
  // Product of the shape (1 for an empty shape).
  int64_t count() const;
  // Elements from the start of the storage to one past the farthest element the strides reach.
  int64_t storageExtent() const;
  bool isContiguous() const;
  void* dataPointer() const;
  template <typename T>
  T* data() const {
    return static_cast<T*>(dataPointer());
  }

  // Storage offset of a logical row-major index.
  int64_t storageOffset(int64_t logicalIndex) const;
  // Element at a logical row-major index, read as float whatever the data type.
  float floatAt(int64_t logicalIndex) const;
  void setFloat(int64_t logicalIndex, float value) const;
  int32_t intAt(int64_t logicalIndex) const;
  void setInt(int64_t logicalIndex, int32_t value) const;
  // Elements at a multi-dimensional index.
  float floatAt(std::initializer_list<int64_t> index) const;
  void setFloat(std::initializer_list<int64_t> index, float value) const;

  // All elements in logical row-major order, as floats (Float16 converted).
  std::vector<float> toFloatVector() const;
  // No element is NaN or infinite (an Int32 array always holds finite values); the padding
  // between strided rows is never read.
  bool allFinite() const;
  std::vector<int32_t> toIntVector() const;
  // Copies every element in logical order into another array of the same count, converting
  // between data types; each side's strides are honoured.
  void copyInto(const MultiArray& destination) const;

  std::string describeShape() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vornic
