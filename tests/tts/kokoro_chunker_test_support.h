#pragma once
// Shared set-up of the chunker tests: a private home folder (so the grapheme-to-phoneme models
// read only what the test puts there), a chosen CI setting, and small lexicons.
#include <filesystem>
#include <string>

#include "tests/support/fixture_g2p.h"
#include "tests/support/temp_dir.h"
#include "vornic/tts/text/g2p_model.h"
#include "vornic/tts/text/kokoro_chunker.h"
#include "vornic/tts/text/unicode_text.h"
#include "vornic/tts/text/multilingual_g2p_model.h"

namespace vornic::testing {

enum class EnglishModel { absent, fixture };

// With EnglishModel::absent and CI set, the English model answers nothing; with the fixture
// it pronounces every letter as itself (see fixture_g2p.h).
class ChunkerEnvironment {
 public:
  explicit ChunkerEnvironment(EnglishModel model = EnglishModel::absent, const char* ci = "true")
      : homeEnv_("HOME", home_.path().c_str()), ciEnv_("CI", ci) {
    G2PModel::shared().unloadForTesting();
    MultilingualG2PModel::shared().unloadForTesting();
    if (model == EnglishModel::fixture) writeDefaultFixtureG2P(kokoroFolder());
  }
  ~ChunkerEnvironment() {
    G2PModel::shared().unloadForTesting();
    MultilingualG2PModel::shared().unloadForTesting();
  }
  std::filesystem::path kokoroFolder() const { return home_.path() / ".cache" / "vornic" / "Models" / "kokoro"; }

 private:
  TempDir home_;
  ScopedEnv homeEnv_;
  ScopedEnv ciEnv_;
};

// Each character of a word as one token.
inline KokoroChunker::Tokens letters(const std::string& word) { return text::characters(word); }

// Words pronounced letter by letter.
inline KokoroChunker::Lexicon letterLexicon(std::initializer_list<std::string> words) {
  KokoroChunker::Lexicon lexicon;
  for (const auto& w : words) lexicon[w] = letters(w);
  return lexicon;
}

// Lower-case letters, the space token, the common marks and the symbols of the suffix rules.
inline KokoroChunker::PhonemeSet defaultAllowed() {
  KokoroChunker::PhonemeSet allowed = {" ", ",", ".", "!", "?", ";", ":", "ᵻ", "ɾ", "ŋ", "ɪ", "ʌ", "æ", "ɛ", "ə",
                                       "əl", "ɑ", "ʊ", "ʃ", "ʒ", "ʧ", "ʤ", "θ", "ð", "A", "I", "O", "W", "Y"};
  for (char c = 'a'; c <= 'z'; ++c) allowed.insert(std::string(1, c));
  return allowed;
}

}  // namespace vornic::testing
