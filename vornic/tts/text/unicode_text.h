#pragma once
// ICU-backed string helpers shared by the text front-end's sources. Internal: the
// public headers of this folder speak UTF-8 std::string only.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornic/core/string_utils.h"

namespace vornic::text {

// An ICU object the text front end needs could not be made (out of memory, missing ICU data):
// throws TTSError::processingFailed naming it, so one request fails instead of the process.
[[noreturn]] void icuSetUpFailed(const char* what, int errorCode);

icu::UnicodeString fromUtf8(std::string_view s);
std::string toUtf8(const icu::UnicodeString& s);
// The UTF-8 of s[start, end) (UTF-16 offsets).
std::string toUtf8(const icu::UnicodeString& s, int32_t start, int32_t end);

// Helpers on UTF-8 text; bytes that are not valid UTF-8 read as U+FFFD.
using StringUtils::appendScalar;
using StringUtils::characterCount;
using StringUtils::characters;
using StringUtils::isLineBreak;
using StringUtils::isValidUTF8;
using StringUtils::lowercased;
// The Unicode scalars of a text.
std::u32string scalars(std::string_view text);
char32_t firstScalar(std::string_view text);
// Trims Unicode white space (spaces, tabs and line breaks) from both ends.
std::string trimmed(std::string_view text);

// Spaces (general category Zs) and tabs.
bool isSpaceOrTab(UChar32 c);
// The Unicode White_Space property (spaces, tabs and newlines).
bool isWhitespaceOrNewline(UChar32 c);
icu::UnicodeString trimSpacesAndTabs(const icu::UnicodeString& s);
icu::UnicodeString trimWhitespaceAndNewlines(const icu::UnicodeString& s);

// Reads the whole string as a signed 64-bit decimal integer: an optional sign and
// ASCII digits only, nothing else; nullopt on anything else or on overflow.
std::optional<std::int64_t> parseInt64(const icu::UnicodeString& s);
// Reads the whole string as a decimal floating-point number (ASCII only).
std::optional<double> parseDouble(const icu::UnicodeString& s);

// Calls fn(start, end) for every extended grapheme cluster, in order (UTF-16 offsets).
void forEachGrapheme(const icu::UnicodeString& s, const std::function<void(int32_t, int32_t)>& fn);
// Whether an offset is a grapheme cluster boundary.
bool isGraphemeBoundary(const icu::UnicodeString& s, int32_t offset);

// Character tests on one grapheme cluster s[start, end).
bool isLetterCluster(const icu::UnicodeString& s, int32_t start);   // first scalar is Alphabetic
bool isNumberCluster(const icu::UnicodeString& s, int32_t start);   // first scalar has a numeric type
bool isEmojiCluster(const icu::UnicodeString& s, int32_t start, int32_t end);
bool isCombiningMarkCluster(const icu::UnicodeString& s, int32_t start, int32_t end);
bool isPhoneticApostropheScalar(UChar32 c);
// The one word rule of the front end and the chunker: a cluster belongs to a word when its
// first scalar is alphabetic (letters, and letter-like symbols such as "ⓐ"), numeric or an
// apostrophe, or when any of its scalars is an emoji.
bool isWordCluster(const icu::UnicodeString& s, int32_t start, int32_t end);

// Fixed patterns compiled once; compile failure is a programming error and aborts.
std::shared_ptr<const icu::RegexPattern> compilePattern(const icu::UnicodeString& pattern,
                                                        uint32_t flags = 0);

// One match of a pattern: the whole range and the groups (absent groups are empty,
// with start -1).
struct Match {
  int32_t start = 0;
  int32_t end = 0;
  std::vector<icu::UnicodeString> groups;  // groups[0] is the whole match
  std::vector<int32_t> groupStarts;
};

// Code points the pipeline uses to keep track of forced pronunciations while later
// stages rewrite the text: each marks the start of the word an override belongs to.
// They are private-use scalars of planes 15 and 16, removed before any text leaves.
bool isAnchor(UChar32 c);
UChar32 anchorFor(std::size_t id);
std::size_t anchorId(UChar32 c);
std::size_t anchorCapacity();
// Removes anchor code points from a caller's text so they cannot be confused with ours.
icu::UnicodeString stripAnchors(const icu::UnicodeString& s);

// Replaces every match of the pattern in text: fn returns the replacement for a match or
// nullopt to leave it. Matches are found on the text as it was before any replacement.
// Anchors inside a replaced span survive, moved to the start of its replacement.
using Replacer = std::function<std::optional<icu::UnicodeString>(const Match&, const icu::UnicodeString& text)>;
icu::UnicodeString replaceMatches(const icu::UnicodeString& text, const icu::RegexPattern& pattern,
                                  const Replacer& fn);

}  // namespace vornic::text
