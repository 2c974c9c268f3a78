#pragma once
// Fixture recogniser models whose vocabulary holds real words, and audio files that they
// recognise as a chosen sentence.
#include <filesystem>
#include <string>
#include <vector>

namespace vornic::testing {

// Writes the scripted transducer models and a vocabulary of the words dictationWav can say.
void writeDictationModels(const std::filesystem::path& repoFolder);

// Writes a 16 kHz mono float WAV that the fixture models recognise as `sentence` (words and
// "," "." "?" "!" marks separated by blanks, e.g. "send it over ."). Throws on an unknown word.
// At least `minSeconds` long.
void writeDictationWav(const std::filesystem::path& path, const std::string& sentence, double minSeconds = 2.0);

// The samples of the same audio.
std::vector<float> dictationSamples(const std::string& sentence, double minSeconds = 2.0);

}  // namespace vornic::testing
