/*
 * Turns one audio file into the reply text and logs how long each stage took. doTranscribe loads
 * and recognises, cleans the result, then restores a submit word that the cleaner lost. The
 * loader, recogniser and cleaner are handed in at construction, and a call changes none of the
 * members.
 */
#include "apps/quillo_ondrel/dictation.h"

#include <chrono>
#include <exception>

#include "apps/quillo_ondrel/service_log.h"
#include "apps/quillo_ondrel/text_utils.h"

namespace vornic::quillo {

namespace {
long long wholeMillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

Dictation::Dictation(AudioLoader loadAudio, Recognizer recognize, DictationCleaner cleaner)
    : loadAudio_(std::move(loadAudio)), recognize_(std::move(recognize)), cleaner_(std::move(cleaner)) {}

std::string Dictation::doTranscribe(const std::string& wav, const std::string& prior) const {
  const auto start = std::chrono::steady_clock::now();
  std::string raw;
  try {
    // Loading is inside the try and the first timing, so an unreadable file also leaves raw empty,
    // and stt= covers both steps.
    raw = recognize_(loadAudio_(wav));
  } catch (const std::exception& e) {
    LOG(std::string("STT error: ") + e.what());
  } catch (...) {
    LOG("STT error: unknown error");
  }
  const long long sttMs = wholeMillisecondsSince(start);

  // Taken from the raw text, because the cleaned one may already have lost the word.
  const bool submitWord = rawEndsWithSubmitWord(raw);
  const auto cleanupStart = std::chrono::steady_clock::now();
  std::string cleaned = cleaner_.cleanup(raw);
  if (submitWord && !cleanedEndsWithSubmitWord(cleaned)) {
    cleaned = reappendSubmitWord(cleaned);
    LOG("over-guard: cleaner dropped 'over', re-appended");
  }
  const long long cleanupMs = wholeMillisecondsSince(cleanupStart);

  LOG("stt=" + std::to_string(sttMs) + "ms cleanup=" + std::to_string(cleanupMs) +
      "ms prior_len=" + std::to_string(characterCount(prior)) + ": " + characterPrefix(cleaned, 80));
  return cleaned;
}

}  // namespace vornic::quillo
