#pragma once

namespace vornic::TtsConstants {

// Most tokens a run of short sentences may hold before the chunker stops merging them.
inline constexpr int shortSentenceMergeTokenThreshold = 242;

}  // namespace vornic::TtsConstants
