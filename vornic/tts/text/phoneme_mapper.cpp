#include "vornic/tts/text/phoneme_mapper.h"

namespace vornic::PhonemeMapper {

const std::unordered_map<std::string, std::string>& ipaTable() {
  // Never destroyed: a synthesis may use it while exit destroys static objects.
  // clang-format off
  static const auto& table = *new std::unordered_map<std::string, std::string>{
      {"t\u0361\u0283", "\u02A7"}, {"t\u0283", "\u02A7"},       // t͡ʃ, tʃ → ʧ
      {"d\u0361\u0292", "\u02A4"}, {"d\u0292", "\u02A4"},       // d͡ʒ, dʒ → ʤ
      {"\u0283", "\u0283"},        {"\u0292", "\u0292"},        // ʃ ʒ
      {"\u03B8", "\u03B8"},        {"\u00F0", "\u00F0"},        // θ ð
      {"\u0279", "r"},             {"\u027E", "t"},             // ɹ → r, ɾ → t
      {"\u026B", "l"},             {"\u014B", "\u014B"},        // ɫ → l, ŋ
      {"\u00E6", "\u00E6"},        {"\u0251", "\u0251"},        // æ ɑ
      {"\u0252", "\u0251"},        {"\u028C", "\u028C"},        // ɒ → ɑ, ʌ
      {"\u026A", "\u026A"},        {"i", "i"},                  // ɪ i
      {"\u028A", "\u028A"},        {"u", "u"},                  // ʊ u
      {"\u0259", "\u0259"},        {"\u025A", "\u025A"},        // ə ɚ
      {"\u025D", "\u025D"},        {"\u025B", "\u025B"},        // ɝ ɛ
      {"e", "e"},                  {"o", "o"},                  // e o
      {"\u0254", "\u0254"},        {"e\u026A", "e"},            // ɔ, eɪ → e
      {"o\u028A", "o"},            {"a\u026A", "a"},            // oʊ → o, aɪ → a
      {"a\u028A", "a"},            {"\u0254\u026A", "\u0254"},  // aʊ → a, ɔɪ → ɔ
  };
  // clang-format on
  return table;
}

}  // namespace vornic::PhonemeMapper
