#pragma once
// What the Kokoro models' descriptions and inputs have in common for warm-up and synthesis.
#include <cstdint>

#include "vornic/hub/model_names.h"
#include "vornic/ml/model.h"
#include "vornic/ml/multi_array.h"

namespace vornic::KokoroSynthesizer {

// Last dimension of the model's "input_ids" input (124 when it declares no usable one).
int inferTokenLength(const Model& model);
// Last dimension of the model's "ref_s" input (256 when it declares no usable one).
int refDim(const Model& model);

// Samples in the variant's noise input: its longest output at 24 kHz.
int64_t sourceNoiseLength(ModelNames::TTS::Variant variant);
// Fills a float16 array with independent uniform values in [-1, 1] (unseeded per thread).
void fillSourceNoise(const MultiArray& array);

}  // namespace vornic::KokoroSynthesizer
