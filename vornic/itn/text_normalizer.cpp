/*
 * Finds a C library's nemo_* functions among the symbols already loaded into the process and runs
 * text through them. The constructor binds the function pointers once, and every later call only
 * reads them. Availability depends on three required functions; the rest may be null, so callers
 * check them and fall back or do nothing. Sentence text first passes through filterAmbiguousWords,
 * then callPieces cuts it at NULs, and callOwned copies and frees each string the library returns.
 */
#include "vornic/itn/text_normalizer.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace vornic {

namespace {
// The entries must be lower case, since filterAmbiguousWords lowers each word before looking it up
// here.
const std::set<std::string>& ambiguousWords() {
  // Never destroyed, as the instance below.
  static const auto& words = *new std::set<std::string>{"period", "dash", "colon", "pipe", "slash",
                                                        "dot",    "plus", "hash",  "percent"};
  return words;
}

// A missing symbol comes back as a null pointer. Nothing checks Fn against the real function, so
// the aliases in the class must match the library's C signatures.
template <typename Fn>
Fn lookup(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}
}  // namespace

TextNormalizer::TextNormalizer() {
  // A null name opens the running program itself. A library that was loaded with RTLD_LOCAL is not
  // found this way.
  void* handle = dlopen(nullptr, RTLD_NOW);
  if (!handle) {
    logger_.debug("Process symbol table unavailable; text normalisation disabled");
    return;
  }
  auto normalize = lookup<NormalizeFn>(handle, "nemo_normalize");
  auto freeString = lookup<FreeFn>(handle, "nemo_free_string");
  auto version = lookup<VersionFn>(handle, "nemo_version");
  // Members are assigned only after this check, so a partial library leaves every pointer null.
  // Without the free function, returned strings could not be released.
  if (!normalize || !freeString || !version) {
    logger_.debug("Text normalisation library not found");
    return;
  }
  nemoNormalize_ = normalize;
  nemoFreeString_ = freeString;
  nemoVersion_ = version;
  // These may stay null although isNativeAvailable_ becomes true.
  nemoNormalizeSentence_ = lookup<NormalizeFn>(handle, "nemo_normalize_sentence");
  nemoNormalizeSentenceMaxSpan_ = lookup<NormalizeSpanFn>(handle, "nemo_normalize_sentence_with_max_span");
  nemoAddRule_ = lookup<AddRuleFn>(handle, "nemo_add_rule");
  nemoRemoveRule_ = lookup<RemoveRuleFn>(handle, "nemo_remove_rule");
  nemoClearRules_ = lookup<ClearRulesFn>(handle, "nemo_clear_rules");
  nemoRuleCount_ = lookup<RuleCountFn>(handle, "nemo_rule_count");
  isNativeAvailable_ = true;
  // The handle to the process itself is deliberately never closed.
}

// The symbols are looked up on the first call, so a library loaded later is not noticed by this
// instance.
TextNormalizer& TextNormalizer::shared() {
  // Never destroyed: a transcription that exit waits for may still normalise its text.
  static auto& instance = *new TextNormalizer;
  return instance;
}

// Takes ownership of result. It is copied before it is freed, and null yields the fallback, which
// callPieces sets to the input piece.
std::string TextNormalizer::callOwned(char* result, const std::string& fallback) const {
  if (!result) return fallback;
  std::string copy(result);
  nemoFreeString_(result);
  return copy;
}

std::string TextNormalizer::callPieces(const std::string& text, const std::function<char*(const char*)>& fn) const {
  if (text.find('\0') == std::string::npos) return callOwned(fn(text.c_str()), text);
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t nul = text.find('\0', start);
    const size_t end = nul == std::string::npos ? text.size() : nul;
    // Empty pieces never reach the library: "a", NUL, NUL, "b" makes two calls, and both NULs are
    // put back between the results.
    if (end > start) {
      const std::string piece = text.substr(start, end - start);
      out += callOwned(fn(piece.c_str()), piece);
    }
    if (nul == std::string::npos) break;
    out += '\0';
    start = nul + 1;
  }
  return out;
}

std::string TextNormalizer::normalize(const std::string& text) const {
  if (!isNativeAvailable_ || !nemoNormalize_ || !nemoFreeString_) return text;
  return callPieces(text, nemoNormalize_);
}

std::string TextNormalizer::filterAmbiguousWords(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t space = text.find(' ', start);
    // At the last word space becomes the text's size, so start ends one past it and the loop
    // stops. Runs of spaces yield no empty pieces.
    if (space == std::string::npos) space = text.size();
    if (space > start) pieces.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  // Each word is taken by value, so lowering it leaves pieces in their original case. The unsigned
  // char parameter keeps tolower defined for bytes above 127.
  bool any = std::any_of(pieces.begin(), pieces.end(), [](std::string p) {
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
    return ambiguousWords().count(p) > 0;
  });
  if (!any) return text;
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined += ' ';
    joined += pieces[i];
  }
  return joined;
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
  if (!isNativeAvailable_) return text;
  std::string filtered = filterAmbiguousWords(text);
  if (nemoNormalizeSentence_) return callPieces(filtered, nemoNormalizeSentence_);
  // nemoNormalize_ is one of the required functions, so it is bound whenever this line is reached.
  return callPieces(filtered, nemoNormalize_);
}

std::string TextNormalizer::normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const {
  if (!isNativeAvailable_) return text;
  std::string filtered = filterAmbiguousWords(text);
  if (nemoNormalizeSentenceMaxSpan_) {
    const NormalizeSpanFn fn = nemoNormalizeSentenceMaxSpan_;
    return callPieces(filtered, [fn, maxSpanTokens](const char* piece) { return fn(piece, maxSpanTokens); });
  }
  // The fallbacks have no span parameter, so maxSpanTokens has no effect from here on.
  if (nemoNormalizeSentence_) return callPieces(filtered, nemoNormalizeSentence_);
  return callPieces(filtered, nemoNormalize_);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
  std::string text = normalizeSentence(result.text);
  // The comparison is with the original text, so a change in spacing alone also counts and drops
  // the metrics.
  if (text == result.text) return result;
  ASRResult updated = result;
  updated.text = std::move(text);
  updated.performanceMetrics.reset();
  return updated;
}

// Does nothing when the library lacks the function. Unlike the normalising calls, the strings are
// passed whole, so they end at their first NUL.
void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
  if (nemoAddRule_) nemoAddRule_(spoken.c_str(), written.c_str());
}

// False also when the library has no such function.
bool TextNormalizer::removeRule(const std::string& spoken) const {
  return nemoRemoveRule_ ? nemoRemoveRule_(spoken.c_str()) != 0 : false;
}

void TextNormalizer::clearRules() const {
  if (nemoClearRules_) nemoClearRules_();
}

int TextNormalizer::ruleCount() const { return nemoRuleCount_ ? static_cast<int>(nemoRuleCount_()) : 0; }

std::optional<std::string> TextNormalizer::version() const {
  if (!isNativeAvailable_ || !nemoVersion_) return std::nullopt;
  // The string is copied and, unlike the normalising results, not freed here.
  const char* v = nemoVersion_();
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace vornic
