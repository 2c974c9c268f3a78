#pragma once
// The one down-mix of the audio code: any PCM buffer to mono floats.
#include <vector>

#include "vornic/audio/audio_format.h"

namespace vornic {

// The mean of every channel of each frame, in 32-bit floats (integer samples scaled to
// [-1, 1]); frameLength() samples.
std::vector<float> downMixToMono(const AudioPCMBuffer& buffer);

}  // namespace vornic
