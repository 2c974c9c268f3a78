#include "vornic/asr/vocabulary/arpa_language_model.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string_view>
#include <vector>

#include "vornic/asr/vocabulary/vocabulary_text.h"
#include "vornic/core/app_logger.h"

namespace vornic {

namespace {

// Never destroyed: work that exit waits for may still log while exit destroys static objects.
const AppLogger& logger() {
  static const auto* log = new AppLogger("ARPALanguageModel");
  return *log;
}

// Reads lines of a file in fixed pieces, so a large model is never held whole in memory.
class ARPALineReader {
 public:
  explicit ARPALineReader(std::FILE* file) : file_(file) {}
  ~ARPALineReader() {
    if (file_) std::fclose(file_);
  }
  ARPALineReader(const ARPALineReader&) = delete;
  ARPALineReader& operator=(const ARPALineReader&) = delete;

  static constexpr size_t chunkSize = 65536;

  struct Line {
    std::string text;
    bool validUtf8 = true;
  };

  // The next line trimmed of white space at both ends; none at the end of the file.
  std::optional<Line> readLine() {
    for (;;) {
      const size_t feed = buffer_.find('\n', std::max(scanned_, start_));
      if (feed != std::string::npos) {
        Line line = decode(std::string_view(buffer_).substr(start_, feed - start_));
        start_ = feed + 1;
        scanned_ = start_;
        return line;
      }
      scanned_ = buffer_.size();
      if (eof_) {
        if (start_ >= buffer_.size()) return std::nullopt;
        Line line = decode(std::string_view(buffer_).substr(start_));
        buffer_.clear();
        start_ = scanned_ = 0;
        return line;
      }
      // Drop the lines already returned before reading on, so the buffer holds one piece at most.
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      char chunk[chunkSize];
      const size_t got = std::fread(chunk, 1, chunkSize, file_);
      if (got == 0) {
        eof_ = true;
      } else {
        buffer_.append(chunk, got);
      }
    }
  }

 private:
  static Line decode(std::string_view raw) {
    if (!vocabtext::isValidUtf8(raw)) return {std::string(raw), false};
    return {vocabtext::trimWhiteSpaceAndNewlines(raw), true};
  }

  std::FILE* file_;
  std::string buffer_;
  size_t start_ = 0;    // first byte not yet returned
  size_t scanned_ = 0;  // bytes already searched for a line feed
  bool eof_ = false;
};

// The whole field as a number, nothing around it.
std::optional<float> parseFloat(const std::string& field) {
  if (field.empty() || std::isspace(static_cast<unsigned char>(field.front())) ||
      std::isspace(static_cast<unsigned char>(field.back())))
    return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const float value = std::strtof(field.c_str(), &end);
  if (end != field.c_str() + field.size()) return std::nullopt;
  return value;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

}  // namespace

float ARPALanguageModel::log10ToNat() {
  static const float value = static_cast<float>(std::log(10.0));
  return value;
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
  std::FILE* handle = std::fopen(file.c_str(), "rb");
  if (!handle) throw ARPAError::cannotOpen(file.string());
  ARPALineReader reader(handle);
  const float ln10 = log10ToNat();

  ARPALanguageModel model;
  std::string section;
  size_t lineNumber = 0;
  while (auto line = reader.readLine()) {
    ++lineNumber;
    if (!line->validUtf8) {
      // Such a line once ended the load without a word, leaving a model that looked complete.
      logger().warning("Skipping ARPA line " + std::to_string(lineNumber) + " of " + file.string() +
                       ": not valid UTF-8 text");
      continue;
    }
    const std::string& text = line->text;
    if (text.empty() || text.rfind("\\data\\", 0) == 0) continue;
    if (text == "\\end\\") break;
    if (text[0] == '\\') {
      section = text;
      continue;
    }
    if (text.rfind("ngram ", 0) == 0) continue;

    const std::vector<std::string> fields = splitTabs(text);
    const std::optional<float> logProb = parseFloat(fields[0]);
    if (!logProb) {
      logger().warning("Skipping malformed ARPA line: " + text);
      continue;
    }
    auto backoffAt = [&](size_t index) {
      if (fields.size() <= index) return 0.0f;
      const auto value = parseFloat(fields[index]);
      return value ? ln10 * *value : 0.0f;
    };
    if (section == "\\1-grams:" && fields.size() >= 2) {
      model.unigrams[fields[1]] = {*logProb * ln10, backoffAt(2)};
    } else if (section == "\\2-grams:" && fields.size() >= 3) {
      model.bigrams[fields[1]][fields[2]] = {*logProb * ln10, backoffAt(3)};
    }
  }
  return model;
}

float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& prev) const {
  float backoff = 0;
  if (prev) {
    if (auto first = bigrams.find(*prev); first != bigrams.end()) {
      if (auto pair = first->second.find(word); pair != first->second.end()) return pair->second.logProb;
    }
    if (auto unigram = unigrams.find(*prev); unigram != unigrams.end()) backoff = unigram->second.backoff;
  }
  auto unigram = unigrams.find(word);
  return backoff + (unigram != unigrams.end() ? unigram->second.logProb : unkLogProb);
}

}  // namespace vornic
