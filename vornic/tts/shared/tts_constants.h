#pragma once
// Fixed values of the synthesis engines.
#include <array>
#include <string_view>

namespace vornic::TtsConstants {

// The voice used when a caller names none (and the fall-back voice file).
inline constexpr std::string_view recommendedVoice = "af_heart";

// Every Kokoro voice. The order matters: a speaker id picks a voice by its index.
inline constexpr std::array<std::string_view, 54> availableVoices = {
    // American English
    "af_alloy", "af_aoede", "af_bella", "af_heart", "af_jessica", "af_kore", "af_nicole", "af_nova", "af_river",
    "af_sarah", "af_sky", "am_adam", "am_echo", "am_eric", "am_fenrir", "am_liam", "am_michael", "am_onyx",
    "am_puck", "am_santa",
    // British English
    "bf_alice", "bf_emma", "bf_isabella", "bf_lily", "bm_daniel", "bm_fable", "bm_george", "bm_lewis",
    // Spanish, French, Hindi, Italian
    "ef_dora", "em_alex", "em_santa", "ff_siwis", "hf_alpha", "hf_beta", "hm_omega", "hm_psi", "if_sara",
    "im_nicola",
    // Japanese, Brazilian Portuguese, Mandarin Chinese
    "jf_alpha", "jf_gongitsune", "jf_nezumi", "jf_tebukuro", "jm_kumo", "pf_dora", "pm_alex", "pm_santa",
    "zf_xiaobei", "zf_xiaoni", "zf_xiaoxiao", "zf_xiaoyi", "zm_yunjian", "zm_yunxi", "zm_yunxia", "zm_yunyang"};

// Brackets removed from input text before synthesis.
inline constexpr std::array<char, 6> delimiterCharacters = {'(', ')', '[', ']', '{', '}'};
inline constexpr bool isDelimiterCharacter(char32_t c) {
  for (char d : delimiterCharacters)
    if (c == static_cast<char32_t>(d)) return true;
  return false;
}

// Runs of white space that input sanitising collapses to one space (ICU syntax).
inline constexpr std::string_view whitespacePattern = "\\s+";

// Samples per second of all Kokoro output.
inline constexpr int audioSampleRate = 24000;
// Samples per frame of the model's predicted durations (25 ms).
inline constexpr int kokoroFrameSamples = 600;
// The 5 s model pads its output with a few frames of tail; clips shorter than this lose them.
inline constexpr double shortVariantGuardThresholdSeconds = 4.5;
inline constexpr int shortVariantGuardFrameCount = 4;

// Most tokens a run of short sentences may hold before the chunker stops merging them.
inline constexpr int shortSentenceMergeTokenThreshold = 242;

// Where the Kokoro models, voices, lexicon and vocabulary come from.
inline constexpr std::string_view defaultRepository = "Tessaro/kokoro-82m-coreml";
// Folder below the synthesis cache that holds the repository folders.
inline constexpr std::string_view defaultModelsSubdirectory = "Models";

}  // namespace vornic::TtsConstants

namespace vornic {

// The toolkit's two synthesis engines.
enum class TtsBackend { kokoro, pocketTts };

}  // namespace vornic
