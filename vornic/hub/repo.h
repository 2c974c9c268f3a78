#pragma once
// The model-hub repositories (or folders inside one) that the toolkit downloads.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornic {

class Repo {
 public:
  enum Case : int {
    vad,
    parakeet,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    parakeetCtcZhCn,
    parakeetCtcJa,
    parakeetTdtJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming1120,
    nemotronStreaming560,
    diarizer,
    kokoro,
    sortformer,
    lseend,
    pocketTts,
    qwen3Asr,
    qwen3AsrInt8,
    multilingualG2p,
    parakeetTdtCtc110m,
  };
  static constexpr std::size_t caseCount = 22;

  constexpr Repo(Case value) : value_(value) {}  // NOLINT: a case is a Repo
  constexpr operator Case() const { return value_; }
  constexpr Case value() const { return value_; }

  // Matches the raw values exactly (case-sensitive); anything else is absent.
  static std::optional<Repo> fromRawValue(std::string_view rawValue);
  static const std::array<Repo, caseCount>& allCases();

  // "Tessaro/" + name.
  std::string rawValue() const;
  // Repository name, plus "/" and a sub-folder for cases that live in a larger repository.
  std::string name() const;
  // Hub repository identifier: "Tessaro/" + repository name without sub-folder.
  std::string remotePath() const;
  // Folder inside the hub repository holding this case's files.
  std::optional<std::string> subPath() const;
  // Local cache folder below the models directory; may be two levels ("a/b").
  std::string folderName() const;

 private:
  Case value_;
};

}  // namespace vornic

template <>
struct std::hash<vornic::Repo> {
  std::size_t operator()(vornic::Repo r) const noexcept { return std::hash<int>()(static_cast<int>(r.value())); }
};
