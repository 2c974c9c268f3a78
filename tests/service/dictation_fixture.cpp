/*
 * Builds a vocabulary of real words and matching audio, so that the fixture recogniser turns the
 * audio into a chosen sentence. tokenIds assigns the ids; writeDictationModels puts the words at
 * those ids in the vocabulary, and dictationSamples scripts the same ids into the audio, so the
 * two must keep using the same table. writeDictationWav stores those samples as a file.
 */
#include "tests/service/dictation_fixture.h"

#include <sndfile.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/fixture_transducer.h"

namespace vornic::testing {

namespace {

constexpr int kVocabularySize = 1024;

const std::vector<std::string>& words() {
  static const std::vector<std::string> list = {
      "send",   "it",     "over",  "please", "the",   "email", "to",      "anna",    "moreover", "ok",
      "thanks", "so",     "much",  "we",     "should", "ship", "today",   "um",      "i",        "think",
      "there",  "is",     "some",  "cake",   "leftover", "hangover", "woke", "up",   "with",     "a",
      "could",  "you",    "notes", "for",    "meeting", "and",  "then",    "call",    "me",       "later",
      "hello",  "world",  "this",  "long",   "sentence", "about", "nothing", "in",    "particular", "at",
      "all"};
  return list;
}
const std::vector<std::string>& marks() {
  static const std::vector<std::string> list = {",", ".", "?", "!"};
  return list;
}

// Words take ids 3, 4, ...; marks follow them.
std::map<std::string, int> tokenIds() {
  // The 51 words take ids 3 to 53 and the marks 54 to 57, so "send" is 3 and "." is 55. A word
  // listed twice would keep only its later id.
  std::map<std::string, int> ids;
  int id = 3;
  for (const auto& w : words()) ids[w] = id++;
  for (const auto& m : marks()) ids[m] = id++;
  return ids;
}

}  // namespace

void writeDictationModels(const std::filesystem::path& repoFolder) {
  std::filesystem::create_directories(repoFolder);
  writeFixtureTransducer(repoFolder);
  nlohmann::json pieces = nlohmann::json::array();
  for (int id = 0; id < kVocabularySize; ++id) pieces.push_back("t" + std::to_string(id));
  for (const auto& [piece, id] : tokenIds()) {
    // Length alone is not enough, since "a" and "i" are words of one character. Words get the
    // U+2581 prefix that SentencePiece uses for a word start, while marks go without it.
    const bool mark = piece.size() == 1 && std::string(",.?!").find(piece) != std::string::npos;
    pieces[id] = mark ? piece : "\u2581" + piece;
  }
  std::ofstream(repoFolder / "parakeet_vocab.json") << pieces.dump();
}

std::vector<float> dictationSamples(const std::string& sentence, double minSeconds) {
  const auto ids = tokenIds();
  std::vector<ScriptedToken> script;
  std::istringstream in(sentence);
  int frame = 2;
  for (std::string w; in >> w;) {
    auto it = ids.find(w);
    if (it == ids.end()) throw std::invalid_argument("no fixture token for '" + w + "'");
    script.push_back({it->second, frame, 2});
    frame += 2;
  }
  // "send it over ." places tokens at frames 2, 4, 6 and 8 and leaves frame at 10, so (10 + 8) *
  // 1280 = 23040 samples, and the default two seconds win with 32000. From eight tokens on the
  // script is longer: 26 * 1280 = 33280.
  const int64_t samples = std::max<int64_t>(static_cast<int64_t>(minSeconds * 16000), (frame + 8) * 1280LL);
  return scriptedAudio(script, samples);
}

void writeDictationWav(const std::filesystem::path& path, const std::string& sentence, double minSeconds) {
  const std::vector<float> audio = dictationSamples(sentence, minSeconds);
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  sf_writef_float(f, audio.data(), static_cast<sf_count_t>(audio.size()));
  sf_close(f);
}

}  // namespace vornic::testing
