#pragma once
// Reference tables computed at development time (data/make_clustering_reference.py).
#include <cstdint>
#include <vector>

namespace vornic::testing {

struct LinkageReference {
  const char* name;
  int n;
  int dim;
  std::vector<double> data;     // n × dim
  std::vector<double> linkage;  // (n - 1) × 4
};

struct VBxReference {
  const char* name;
  int frames;
  int dimension;
  int speakers;
  double Fa;
  double Fb;
  int maxIterations;
  double epsilon;
  std::vector<double> features;  // frames × dimension
  std::vector<double> phi;
  std::vector<int> initialLabels;
  std::vector<double> gamma;  // frames × speakers
  std::vector<double> pi;
  std::vector<double> elbos;
};

struct KMeansReference {
  const char* name;
  uint64_t seed;
  int count;
  int dimension;
  int clusters;
  std::vector<double> embeddings;  // count × dimension, not normalised
  std::vector<int> labels;
  std::vector<double> centroids;  // clusters × dimension
};

#include "tests/diarizer/offline/data/clustering_reference.inc"

}  // namespace vornic::testing
