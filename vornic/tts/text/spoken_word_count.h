#pragma once
// How many words the Kokoro engine says for a text it is handed, counted by the engine's own
// rules, so that a caller bounding what is said cannot drift from what the engine does.
#include <cstddef>
#include <string_view>

namespace vornic::TtsTextPreprocessor {

// The text through preprocessDetailed, then cut into words by the rule the chunker cuts by (runs
// of letters, numbers, apostrophes and emoji, so "a,b", "a-b" and "a/b" are two each); a number
// that only the chunker spells out (the "21" of "x_21", "twenty one") counts the words it is
// spelled as. At least the words the engine says.
std::size_t spokenWordCount(std::string_view text);

}  // namespace vornic::TtsTextPreprocessor
