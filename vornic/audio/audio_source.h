#pragma once

namespace vornic {

// Which audio stream a recognition belongs to. Recognisers keep one decoder state per source
// and streaming sessions one engine per source, so the microphone and the system output can
// be transcribed side by side.
enum class AudioSource { microphone, system };

}  // namespace vornic
