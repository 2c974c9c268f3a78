#pragma once
// Embeddings at chosen cosine distances, and histories with chosen timestamps.
#include <cmath>
#include <vector>

#include "vornic/diarizer/speaker/speaker.h"

namespace vornic::testing {

// Unit vector along axis k of a 256-value embedding.
inline std::vector<float> axis(size_t k, size_t size = 256) {
  std::vector<float> v(size, 0.0f);
  v[k] = 1.0f;
  return v;
}

// A unit vector at cosine distance d from axis(a), turned towards axis(b).
inline std::vector<float> atDistance(float d, size_t a = 0, size_t b = 1, size_t size = 256) {
  std::vector<float> v(size, 0.0f);
  const double c = 1.0 - d;
  v[a] = static_cast<float>(c);
  v[b] = static_cast<float>(std::sqrt(1.0 - c * c));
  return v;
}

inline Date at(double secondsSince2001) { return dateFromReferenceSeconds(secondsSince2001); }

// n entries along axis `axisIndex` with timestamps start, start + 1, ...
inline std::vector<RawEmbedding> history(size_t n, double start, size_t axisIndex = 0, size_t size = 256) {
  std::vector<RawEmbedding> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(UUID(), axis(axisIndex, size), at(start + static_cast<double>(i)));
  return out;
}

}  // namespace vornic::testing
