/*
 * Holds the language table of the Qwen3 recogniser and the lookups from text to a language or
 * model variant, along with the functions that throw when work is refused because the process is
 * exiting. A language is a case number that indexes the table, and searches walk allCases in order
 * and return the first match, or nothing.
 */
#include "vornic/asr/additional/qwen3_asr_config.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>

namespace vornic {

namespace {

// The row's position is the case number, so a new language goes at the same place in the enum and
// in the table.
struct LanguageRow {
  std::string_view code;
  std::string_view name;
};

// In case order.
constexpr LanguageRow kLanguages[Qwen3AsrConfig::Language::caseCount] = {
    {"zh", "Chinese"},   {"en", "English"},   {"yue", "Cantonese"},  {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},    {"es", "Spanish"},   {"pt", "Portuguese"},  {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},    {"ru", "Russian"},   {"th", "Thai"},        {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},   {"hi", "Hindi"},     {"ms", "Malay"},       {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},    {"fi", "Finnish"},   {"pl", "Polish"},      {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"},   {"el", "Greek"},     {"hu", "Hungarian"},   {"mk", "Macedonian"}, {"ro", "Romanian"},
};

std::string lowerCased(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

template <std::size_t... I>
std::array<Qwen3AsrConfig::Language, sizeof...(I)> makeLanguages(std::index_sequence<I...>) {
  // Casts 0, 1, 2 and so on to cases, which requires the enum to be numbered from 0 without gaps.
  return {Qwen3AsrConfig::Language(static_cast<Qwen3AsrConfig::Language::Case>(I))...};
}

}  // namespace

const std::array<Qwen3AsrConfig::Language, Qwen3AsrConfig::Language::caseCount>& Qwen3AsrConfig::Language::allCases() {
  static const auto cases = makeLanguages(std::make_index_sequence<caseCount>{});
  return cases;
}

std::string_view Qwen3AsrConfig::Language::rawValue() const { return kLanguages[value_].code; }
std::string_view Qwen3AsrConfig::Language::englishName() const { return kLanguages[value_].name; }

// Compares exactly: "EN" finds nothing here, while from accepts it after lower-casing.
std::optional<Qwen3AsrConfig::Language> Qwen3AsrConfig::Language::fromRawValue(std::string_view rawValue) {
  for (Language language : allCases())
    if (language.rawValue() == rawValue) return language;
  return std::nullopt;
}

// Tries the code before the name. "YUE" becomes "yue" and matches a code; "Japanese" matches no
// code and is then found by its lower-cased English name.
std::optional<Qwen3AsrConfig::Language> Qwen3AsrConfig::Language::from(std::string_view codeOrName) {
  const std::string lowered = lowerCased(codeOrName);
  if (auto byCode = fromRawValue(lowered)) return byCode;
  for (Language language : allCases())
    if (lowerCased(language.englishName()) == lowered) return language;
  return std::nullopt;
}

std::optional<Qwen3AsrVariant> Qwen3AsrVariant::fromRawValue(std::string_view rawValue) {
  for (Qwen3AsrVariant variant : allCases())
    if (variant.rawValue() == rawValue) return variant;
  return std::nullopt;
}

void throwQwen3TranscriptionExiting() {
  throw Qwen3AsrError::generationFailed("Transcription not started: the process is exiting");
}

void throwQwen3LoadingExiting() {
  throw Qwen3AsrError::generationFailed("Loading not started: the process is exiting");
}

const std::array<Qwen3AsrVariant, 2>& Qwen3AsrVariant::allCases() {
  static const std::array<Qwen3AsrVariant, 2> cases = {Qwen3AsrVariant::f32, Qwen3AsrVariant::int8};
  return cases;
}

}  // namespace vornic
