#pragma once
// Character-level helpers of the chunker and the grapheme-to-phoneme models. Text is UTF-8;
// bytes that are not valid UTF-8 read as U+FFFD, so no input can stop the walk.
#include <string>
#include <string_view>
#include <vector>

namespace vornic::KokoroTextUnits {

// User-perceived characters (extended grapheme clusters), each as written (no normalisation).
std::vector<std::string> characters(std::string_view text);
// Number of user-perceived characters.
size_t characterCount(std::string_view text);

// The Unicode scalars of a text.
std::u32string scalars(std::string_view text);
char32_t firstScalar(std::string_view text);
void appendScalar(std::string& out, char32_t scalar);

bool isWhiteSpace(char32_t scalar);
// Trims Unicode white space (spaces, tabs and line breaks) from both ends.
std::string trimmed(std::string_view text);
// Full Unicode lower-case mapping, independent of the process locale.
std::string lowercased(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);

}  // namespace vornic::KokoroTextUnits
