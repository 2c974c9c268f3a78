/*
 * Answers every question about a Repo from one constant table, indexed by the case's integer
 * value. The accessors read a single row and build fresh strings from it, adding the owner prefix
 * where the hub needs it. Going the other way, fromRawValue compares a text with the rawValue of
 * each case in allCases, so both directions rest on the same rows. Nothing here changes after
 * allCases builds its array on first use.
 */
#include "vornic/hub/repo.h"

#include <utility>

namespace vornic {

namespace {

// The row's position is its only link to a Case: inserting or reordering enumerators without
// moving the rows gives cases the wrong repository. A row too few still compiles and leaves a null
// name, from which no std::string may be built.
struct RepoRow {
  const char* name;
  const char* repository;  // hub repository name, without owner
  // Not derivable from name: the row named ".../1120ms" keeps its files in
  // "nemotron_coreml_1120ms".
  const char* subPath;     // nullptr for a whole repository
  const char* folderName;  // nullptr: name with "-coreml" removed
};

// One row per case, in case order.
constexpr RepoRow kRows[Repo::caseCount] = {
    {"silero-vad-coreml", "silero-vad-coreml", nullptr, nullptr},
    {"parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml", nullptr, nullptr},
    {"parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml", nullptr, nullptr},
    {"parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {"parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {"parakeet-ctc-0.6b-zh-cn-coreml", "parakeet-ctc-0.6b-zh-cn-coreml", nullptr, "parakeet-ctc-zh-cn"},
    {"parakeet-ctc-0.6b-ja-coreml", "parakeet-ctc-0.6b-ja-coreml", nullptr, "parakeet-ctc-ja"},
    {"parakeet-tdt-0.6b-ja-coreml", "parakeet-tdt-0.6b-ja-coreml", nullptr, "parakeet-tdt-ja"},
    {"parakeet-realtime-eou-120m-coreml/160ms", "parakeet-realtime-eou-120m-coreml", "160ms",
     "parakeet-eou-streaming/160ms"},
    {"parakeet-realtime-eou-120m-coreml/320ms", "parakeet-realtime-eou-120m-coreml", "320ms",
     "parakeet-eou-streaming/320ms"},
    {"parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-realtime-eou-120m-coreml", "1280ms",
     "parakeet-eou-streaming/1280ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {"speaker-diarization-coreml", "speaker-diarization-coreml", nullptr, nullptr},
    {"kokoro-82m-coreml", "kokoro-82m-coreml", nullptr, "kokoro"},
    {"diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml", nullptr, "sortformer"},
    {"ls-eend-coreml", "ls-eend-coreml", nullptr, nullptr},
    {"pocket-tts-coreml", "pocket-tts-coreml", nullptr, nullptr},
    {"qwen3-asr-0.6b-coreml/f32", "qwen3-asr-0.6b-coreml", "f32", nullptr},
    {"qwen3-asr-0.6b-coreml/int8", "qwen3-asr-0.6b-coreml", "int8", nullptr},
    {"charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5-coreml", nullptr, nullptr},
    {"parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m-coreml", nullptr, "parakeet-tdt-ctc-110m"},
};

constexpr std::string_view kOwner = "Tessaro/";

// The index is not range-checked, so r must hold one of the declared enumerators.
const RepoRow& row(Repo r) { return kRows[static_cast<int>(r.value())]; }

}  // namespace

// The owner is part of the match: "Tessaro/ls-eend-coreml" is found, "ls-eend-coreml" alone is
// not.
std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
  for (Repo r : allCases()) {
    if (r.rawValue() == rawValue) return r;
  }
  return std::nullopt;
}

namespace {
// Repo has no default constructor, so the array is filled by expanding the indices 0 to caseCount
// - 1, each cast to its Case.
template <std::size_t... I>
std::array<Repo, sizeof...(I)> makeAllCases(std::index_sequence<I...>) {
  return {Repo(static_cast<Repo::Case>(I))...};
}
}  // namespace

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
  static const std::array<Repo, caseCount> cases = makeAllCases(std::make_index_sequence<caseCount>{});
  return cases;
}

std::string Repo::rawValue() const { return std::string(kOwner) + name(); }

std::string Repo::name() const { return row(*this).name; }

// Cases can share this value: the 160ms, 320ms and 1280ms rows all give
// "Tessaro/parakeet-realtime-eou-120m-coreml", and only subPath tells them apart.
std::string Repo::remotePath() const { return std::string(kOwner) + row(*this).repository; }

std::optional<std::string> Repo::subPath() const {
  const char* s = row(*this).subPath;
  if (!s) return std::nullopt;
  return std::string(s);
}

std::string Repo::folderName() const {
  // An explicit name is returned untouched, which is how "parakeet-ctc-110m-coreml" keeps its
  // ending.
  if (const char* explicitName = row(*this).folderName) return explicitName;
  std::string out = name();
  static constexpr std::string_view suffix = "-coreml";
  // Removes the text wherever it stands, not just at the end: "qwen3-asr-0.6b-coreml/f32" becomes
  // "qwen3-asr-0.6b/f32". After an erase, pos already points at what followed, so the search
  // resumes there.
  for (auto pos = out.find(suffix); pos != std::string::npos; pos = out.find(suffix, pos)) {
    out.erase(pos, suffix.size());
  }
  return out;
}

}  // namespace vornic
