#pragma once
// Centroid-linkage dendrogram with a plain C interface: no objects cross it, failures are
// status codes.
#include <cstddef>
#include <cstdint>

extern "C" {

// data: n × dim doubles, row-major. On status 0 with n >= 2, out holds n - 1 rows of
// (smaller id, larger id, distance between the centroids, size of the new cluster); the cluster
// made by row k has id n + k.
// Status: 1 absent pointer or dim 0; 2 n or dim >= 2^31; 3 outLen < 4n - 4; 4 out of memory;
// 5 a distance came out NaN (or another standard failure); 255 anything else; 0 otherwise.
int32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dim, double* out, size_t outLen);
}
