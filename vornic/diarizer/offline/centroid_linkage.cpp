#include "vornic/diarizer/offline/centroid_linkage.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <vector>

namespace {

struct NotANumberDistance {};

// Squared Euclidean distance in eight running sums (lane k takes the coordinates k, k + 8, ...),
// added up at the end: eight independent sums fill the vector units. On processors with fused
// multiply-add every step is one fused operation.
inline double addLanes(const double* lane) {
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) double squaredDistanceFused(const double* x, const double* y, size_t dim) {
  __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
  size_t d = 0;
  for (; d + 8 <= dim; d += 8) {
    const __m256d a = _mm256_sub_pd(_mm256_loadu_pd(x + d), _mm256_loadu_pd(y + d));
    const __m256d b = _mm256_sub_pd(_mm256_loadu_pd(x + d + 4), _mm256_loadu_pd(y + d + 4));
    low = _mm256_fmadd_pd(a, a, low);
    high = _mm256_fmadd_pd(b, b, high);
  }
  alignas(32) double lane[8];
  _mm256_store_pd(lane, low);
  _mm256_store_pd(lane + 4, high);
  for (size_t k = 0; d < dim; ++d, ++k) {
    const double diff = x[d] - y[d];
    lane[k] = std::fma(diff, diff, lane[k]);
  }
  return addLanes(lane);
}
#endif

double squaredDistancePlain(const double* x, const double* y, size_t dim) {
  double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t d = 0;
  for (; d + 8 <= dim; d += 8)
    for (size_t k = 0; k < 8; ++k) {
      const double diff = x[d + k] - y[d + k];
      lane[k] += diff * diff;
    }
  for (size_t k = 0; d < dim; ++d, ++k) {
    const double diff = x[d] - y[d];
    lane[k] += diff * diff;
  }
  return addLanes(lane);
}

using SquaredDistance = double (*)(const double*, const double*, size_t);

SquaredDistance chooseSquaredDistance() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return squaredDistanceFused;
#endif
  return squaredDistancePlain;
}

// Holds the points, the centroids of the clusters merges create, and every id's size.
class CentroidDissimilarity {
 public:
  CentroidDissimilarity(const double* data, size_t n, size_t dim)
      : data_(data), n_(n), dim_(dim), centroids_((n - 1) * dim), sizes_(2 * n - 1, 1.0),
        squaredDistance_(chooseSquaredDistance()) {}

  const double* vector(size_t id) const { return id < n_ ? data_ + id * dim_ : centroids_.data() + (id - n_) * dim_; }
  double size(size_t id) const { return sizes_[id]; }

  double squared(size_t a, size_t b) const {
    const double sum = squaredDistance_(vector(a), vector(b), dim_);
    if (std::isnan(sum)) throw NotANumberDistance{};
    return sum;
  }

  // The new cluster j as the size-weighted mean of a and b.
  void merge(size_t a, size_t b, size_t j) {
    const double sa = sizes_[a], sb = sizes_[b], total = sa + sb;
    const double* x = vector(a);
    const double* y = vector(b);
    double* c = centroids_.data() + (j - n_) * dim_;
    for (size_t d = 0; d < dim_; ++d) c[d] = (x[d] * sa + y[d] * sb) / total;
    sizes_[j] = total;
  }

 private:
  const double* data_;
  size_t n_;
  size_t dim_;
  std::vector<double> centroids_;
  std::vector<double> sizes_;
  SquaredDistance squaredDistance_;
};

// Indexed min-heap of ids keyed by their nearest-neighbour distance (the keys live outside).
class binary_min_heap {
 public:
  binary_min_heap(std::vector<double>& keys, size_t idCount) : keys_(keys), position_(idCount, 0) {}

  void build(const std::vector<size_t>& ids) {
    heap_ = ids;
    for (size_t i = 0; i < heap_.size(); ++i) position_[heap_[i]] = i;
    for (size_t i = heap_.size() / 2; i-- > 0;) siftDown(i);
  }
  size_t top() const { return heap_[0]; }
  bool empty() const { return heap_.empty(); }

  void remove(size_t id) {
    const size_t pos = position_[id];
    const size_t last = heap_.size() - 1;
    const double removedKey = keys_[id];
    if (pos != last) {
      heap_[pos] = heap_[last];
      position_[heap_[pos]] = pos;
    }
    heap_.pop_back();
    if (pos >= heap_.size()) return;
    if (keys_[heap_[pos]] <= removedKey)
      siftUp(pos);
    else
      siftDown(pos);
  }

  // newId takes oldId's slot with the given key.
  void replace(size_t oldId, size_t newId, double key) {
    const size_t pos = position_[oldId];
    const double oldKey = keys_[oldId];
    heap_[pos] = newId;
    position_[newId] = pos;
    keys_[newId] = key;
    if (key <= oldKey)
      siftUp(pos);
    else
      siftDown(pos);
  }

  // After an id's key has grown.
  void increased(size_t id) { siftDown(position_[id]); }

 private:
  void swap(size_t i, size_t j) {
    std::swap(heap_[i], heap_[j]);
    position_[heap_[i]] = i;
    position_[heap_[j]] = j;
  }
  void siftDown(size_t pos) {
    for (;;) {
      size_t child = 2 * pos + 1;
      if (child >= heap_.size()) return;
      if (child + 1 < heap_.size() && keys_[heap_[child + 1]] < keys_[heap_[child]]) ++child;
      if (!(keys_[heap_[child]] < keys_[heap_[pos]])) return;
      swap(child, pos);
      pos = child;
    }
  }
  void siftUp(size_t pos) {
    while (pos > 0) {
      size_t parent = (pos - 1) / 2;
      if (!(keys_[heap_[pos]] < keys_[heap_[parent]])) return;
      swap(pos, parent);
      pos = parent;
    }
  }

  std::vector<double>& keys_;
  std::vector<size_t> heap_;
  std::vector<size_t> position_;
};

struct Merge {
  size_t a, b;
  double squared;
};

// Nearest earlier neighbour of `id` among `candidates` (all earlier than id): the first of the
// smallest distances.
void nearestAmong(const CentroidDissimilarity& dist, size_t id, const std::vector<size_t>& candidates, size_t& best,
                  double& bestDistance) {
  bestDistance = INFINITY;
  best = candidates.empty() ? 0 : candidates[0];
  for (size_t candidate : candidates) {
    const double d = dist.squared(id, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
}

void linkage(const double* data, size_t n, size_t dim, double* out) {
  const size_t ids = 2 * n - 1;
  CentroidDissimilarity dist(data, n, dim);
  std::vector<size_t> neighbour(ids, 0);
  std::vector<double> neighbourDistance(ids, INFINITY);

  // Active ids in increasing order; ids still to be created sit in the list from the start but
  // the scans below stop before them. succ 0 marks an inactive id.
  std::vector<size_t> succ(ids + 1), pred(ids + 1);
  for (size_t i = 0; i <= ids; ++i) {
    succ[i] = i + 1;
    pred[i] = i == 0 ? 0 : i - 1;
  }
  size_t first = 0;
  auto removeActive = [&](size_t id) {
    if (id == first) {
      first = succ[id];
    } else {
      succ[pred[id]] = succ[id];
    }
    pred[succ[id]] = pred[id];
    succ[id] = 0;
  };
  auto isActive = [&](size_t id) { return succ[id] != 0; };
  std::vector<size_t> scan;
  scan.reserve(n);
  auto activeBefore = [&](size_t limit) {
    scan.clear();
    for (size_t id = first; id < limit; id = succ[id]) scan.push_back(id);
    return std::ref(scan);
  };

  // Every point's nearest earlier point, a tile of points at a time so that each earlier point
  // is read from memory once per tile; candidates still come in increasing order, so the first
  // of equal distances wins.
  constexpr size_t tile = 32;
  for (size_t i0 = 1; i0 < n; i0 += tile) {
    const size_t i1 = std::min(n, i0 + tile);
    for (size_t j = 0; j + 1 < i1; ++j)
      for (size_t i = std::max(i0, j + 1); i < i1; ++i) {
        const double d = dist.squared(i, j);
        if (d < neighbourDistance[i]) {
          neighbourDistance[i] = d;
          neighbour[i] = j;
        }
      }
  }

  binary_min_heap heap(neighbourDistance, ids);
  {
    std::vector<size_t> points;
    points.reserve(n - 1);
    for (size_t i = 1; i < n; ++i) points.push_back(i);
    heap.build(points);
  }

  std::vector<Merge> merges;
  merges.reserve(n - 1);
  for (size_t k = 0; k + 1 < n; ++k) {
    const size_t j = n + k;
    size_t a = heap.top();
    size_t b = neighbour[a];
    while (!isActive(b)) {
      // a's neighbour was merged away; its candidates only shrank, so its key only grows.
      nearestAmong(dist, a, activeBefore(a), neighbour[a], neighbourDistance[a]);
      heap.increased(a);
      a = heap.top();
      b = neighbour[a];
    }
    const bool bWasFirst = b == first;
    removeActive(a);
    removeActive(b);
    merges.push_back({a, b, neighbourDistance[a]});
    if (k + 2 == n) break;

    dist.merge(a, b, j);
    nearestAmong(dist, j, activeBefore(j), neighbour[j], neighbourDistance[j]);
    // The first active id has nothing before it and so no place in the heap.
    heap.remove(bWasFirst ? first : b);
    heap.replace(a, j, neighbourDistance[j]);
  }

  for (size_t k = 0; k < merges.size(); ++k) {
    const auto& m = merges[k];
    auto sizeOf = [&](size_t id) { return id < n ? 1.0 : out[(id - n) * 4 + 3]; };
    double* row = out + k * 4;
    row[0] = static_cast<double>(std::min(m.a, m.b));
    row[1] = static_cast<double>(std::max(m.a, m.b));
    row[2] = std::sqrt(m.squared);
    row[3] = sizeOf(m.a) + sizeOf(m.b);
  }
}

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dim, double* out,
                                                        size_t outLen) {
  if (data == nullptr || out == nullptr) return 1;
  if (n == 0) return 0;
  if (dim == 0) return 1;
  constexpr size_t limit = size_t{1} << 31;
  if (n >= limit || dim >= limit) return 2;
  if (outLen < 4 * n - 4) return 3;
  if (n == 1) return 0;
  try {
    // Merges are written only once all of them are known, so a failed run leaves out alone.
    std::vector<double> result(4 * (n - 1));
    linkage(data, n, dim, result.data());
    std::copy(result.begin(), result.end(), out);
    return 0;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const NotANumberDistance&) {
    return 5;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    return 255;
  }
}
