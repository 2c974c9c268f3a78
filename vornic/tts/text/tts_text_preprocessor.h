#pragma once
// Text to be spoken → the words a voice should say, with the pronunciations the text
// forces on single words (SSML phoneme elements and «[word](/phonemes/)» markup).
#include <string>
#include <string_view>

#include "vornic/tts/text/tts_preprocessing_result.h"

namespace vornic::TtsTextPreprocessor {

// Quotes, SSML, thousands separators, ranges, money, clock times, decimals, units,
// abbreviations, «[text](alias)» aliases, whole numbers, pronunciation markup. Never
// fails; an empty text gives an empty text.
TtsPreprocessingResult preprocessDetailed(std::string_view text);

// A unit word in the plural («inches», «miles», «feet»).
std::string pluralize(std::string_view unitWord);

}  // namespace vornic::TtsTextPreprocessor
