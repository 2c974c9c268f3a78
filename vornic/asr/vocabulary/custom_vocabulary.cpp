/*
 * Turns a JSON document or a plain term list into a CustomVocabularyContext of cleaned terms and
 * thresholds. load parses into a CustomVocabularyConfig through the from_json functions, whose
 * strict readers reject wrong types and out-of-range numbers, then cleans the terms and fills
 * absent thresholds with defaults. loadFromSimpleFormat splits the lines itself and takes every
 * threshold from the defaults. Both pass terms and aliases through sanitizeVocabularyTerm and drop
 * what ends up empty. loadWithCtcTokens builds on the text form and needs the model download
 * first, because the tokenizer comes from the same cache folder.
 */
#include "vornic/asr/vocabulary/custom_vocabulary.h"

#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/vocabulary/context_biasing_constants.h"
#include "vornic/asr/vocabulary/ctc_tokenizer.h"
#include "vornic/asr/vocabulary/vocabulary_text.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"

namespace fs = std::filesystem;

namespace vornic {

namespace {

namespace C = ContextBiasingConstants;

// Binary mode keeps the bytes as they are, so line ends reach the callers unchanged. An empty file
// sets the fail state of buffer, not of in, and so gives an empty string instead of an error.
std::string readWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open vocabulary file", file, std::make_error_code(std::errc::no_such_file_or_directory));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("cannot read vocabulary file", file, std::make_error_code(std::errc::io_error));
  return buffer.str();
}

// 302 is the id nlohmann uses for its own type mismatches, so a handler for the library's
// type_error also covers these.
[[noreturn]] void wrongType(const nlohmann::json& value, const char* key, const std::string& what) {
  throw nlohmann::json::type_error::create(302, std::string("'") + key + "' must be " + what, &value);
}

// An explicit null counts as a missing member. The pointer refers into j and is valid only as long
// as j is alive and unchanged.
const nlohmann::json* presentMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// A whole number within [low, high]: a JSON integer, or a number without fraction. JSON
// readers wrap or truncate silently, so the range is checked on the value as written.
int64_t integerIn(const nlohmann::json& v, const char* key, int64_t low, int64_t high, const char* what) {
  // Unsigned is tested first because is_number_integer() is also true for unsigned values, and
  // reading 9223372036854775808 as int64_t would wrap to a negative number; here it exceeds high
  // and is refused. low is not compared in this branch, so it must not be above zero; the callers
  // pass the type minimum.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (high >= 0 && u <= static_cast<uint64_t>(high)) return static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i >= low && i <= high) return i;
  } else if (v.is_number_float()) {
    // 2^63 is exact as a double; every double below it converts.
    const double d = v.get<double>();
    // The bounds are tested before the casts, since converting a double outside the int64_t range
    // is undefined. 3.0 and 1e3 give 3 and 1000, while 3.5 fails the floor test and ends in
    // wrongType.
    if (std::isfinite(d) && std::floor(d) == d && d >= static_cast<double>(low) && d < 9223372036854775808.0 &&
        static_cast<int64_t>(d) <= high)
      return static_cast<int64_t>(d);
  }
  wrongType(v, key, what);
}

std::optional<int64_t> optionalInteger(const nlohmann::json& j, const char* key) {
  const nlohmann::json* v = presentMember(j, key);
  if (!v) return std::nullopt;
  return integerIn(*v, key, INT64_MIN, INT64_MAX, "an integer within 64 bits");
}

// A number that a 32-bit float holds (underflow to zero is fine, overflow to infinity is not).
std::optional<float> optionalFloat(const nlohmann::json& j, const char* key) {
  const nlohmann::json* v = presentMember(j, key);
  if (!v) return std::nullopt;
  if (v->is_number()) {
    const double d = v->get<double>();
    // Tested as a double before narrowing: 1e39 is above the float maximum and is refused, while
    // 1e-60 passes and becomes 0.
    if (std::isfinite(d) && std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))
      return static_cast<float>(d);
  }
  wrongType(*v, key, "a number within the range of a 32-bit float");
}

// An empty array gives a present, empty list, which differs from an absent one. One bad element
// rejects the whole list, and the error names the key, not the position.
std::optional<std::vector<int>> optionalTokenIds(const nlohmann::json& j, const char* key) {
  const nlohmann::json* v = presentMember(j, key);
  if (!v) return std::nullopt;
  const char* what = "an array of integers within 32 bits";
  if (!v->is_array()) wrongType(*v, key, what);
  std::vector<int> ids;
  ids.reserve(v->size());
  for (const auto& element : *v)
    ids.push_back(static_cast<int>(integerIn(element, key, INT32_MIN, INT32_MAX, what)));
  return ids;
}

std::optional<std::vector<std::string>> optionalStrings(const nlohmann::json& j, const char* key) {
  const nlohmann::json* v = presentMember(j, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrongType(*v, key, "an array of strings");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& element : *v) {
    if (!element.is_string()) wrongType(element, key, "an array of strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::string requiredString(const nlohmann::json& j, const char* key) {
  // at() throws nlohmann's out_of_range for a missing key. Unlike the optional readers, a null
  // here is a type error.
  const auto& v = j.at(key);
  if (!v.is_string()) wrongType(v, key, "a string");
  return v.get<std::string>();
}

// Keeps the non-empty sanitised aliases; none left means no aliases.
std::optional<std::vector<std::string>> sanitizeAliases(const std::vector<std::string>& aliases) {
  // Works on the text alone: the warnings for aliases are dropped, whereas load logs those for
  // terms.
  std::vector<std::string> kept;
  for (const auto& alias : aliases) {
    auto s = CustomVocabularyContext::sanitizeVocabularyTerm(alias).sanitized;
    if (!s.empty()) kept.push_back(std::move(s));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The minimum term length 3 also stands in load and in the struct's initialiser; the three have to
// change together.
CustomVocabularyContext withDefaults(std::vector<CustomVocabularyTerm> terms) {
  return CustomVocabularyContext(std::move(terms), C::defaultAlpha, C::defaultMinVocabCtcScore,
                                 C::defaultMinSimilarity, C::defaultMinCombinedConfidence, 3);
}

}  // namespace

// textLowercased is computed from the member text, because text_ has already been moved from. This
// relies on text being declared before textLowercased in the struct, since members are initialised
// in declaration order. A later assignment to text does not update it.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text_, std::optional<float> weight_,
                                           std::optional<std::vector<std::string>> aliases_,
                                           std::optional<std::vector<int>> tokenIds_,
                                           std::optional<std::vector<int>> ctcTokenIds_)
    : text(std::move(text_)),
      weight(weight_),
      aliases(std::move(aliases_)),
      tokenIds(std::move(tokenIds_)),
      ctcTokenIds(std::move(ctcTokenIds_)),
      textLowercased(vocabtext::lowercased(text)) {}

void to_json(nlohmann::json& j, const CustomVocabularyTerm& term) {
  j = nlohmann::json::object();
  j["text"] = term.text;
  if (term.weight) j["weight"] = *term.weight;
  if (term.aliases) j["aliases"] = *term.aliases;
  if (term.tokenIds) j["tokenIds"] = *term.tokenIds;
  if (term.ctcTokenIds) j["ctcTokenIds"] = *term.ctcTokenIds;
}

void from_json(const nlohmann::json& j, CustomVocabularyTerm& term) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a vocabulary term must be an object", &j);
  // Building through the constructor is what fills textLowercased. The order in which arguments
  // are evaluated is not fixed, so with several bad members any one of them may be the one
  // reported.
  term = CustomVocabularyTerm(requiredString(j, "text"), optionalFloat(j, "weight"), optionalStrings(j, "aliases"),
                              optionalTokenIds(j, "tokenIds"), optionalTokenIds(j, "ctcTokenIds"));
}

void to_json(nlohmann::json& j, const CustomVocabularyConfig& config) {
  j = nlohmann::json::object();
  if (config.alpha) j["alpha"] = *config.alpha;
  j["terms"] = config.terms;
  if (config.minCtcScore) j["minCtcScore"] = *config.minCtcScore;
  if (config.minSimilarity) j["minSimilarity"] = *config.minSimilarity;
  if (config.minCombinedConfidence) j["minCombinedConfidence"] = *config.minCombinedConfidence;
  if (config.minTermLength) j["minTermLength"] = *config.minTermLength;
}

void from_json(const nlohmann::json& j, CustomVocabularyConfig& config) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a vocabulary file must hold a JSON object", &j);
  // Members are assigned one after another, so a throw further down leaves config partly filled.
  // load is not affected, as it receives a config only when the whole conversion succeeds.
  config.alpha = optionalFloat(j, "alpha");
  const auto& terms = j.at("terms");
  if (!terms.is_array()) wrongType(terms, "terms", "an array of term objects");
  // Calls the term's from_json for each element; a single malformed term rejects the whole
  // document instead of being skipped.
  config.terms = terms.get<std::vector<CustomVocabularyTerm>>();
  config.minCtcScore = optionalFloat(j, "minCtcScore");
  config.minSimilarity = optionalFloat(j, "minSimilarity");
  config.minCombinedConfidence = optionalFloat(j, "minCombinedConfidence");
  config.minTermLength = optionalInteger(j, "minTermLength");
}

CustomVocabularyContext::CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms_, float alpha_,
                                                 float minCtcScore_, float minSimilarity_,
                                                 float minCombinedConfidence_, int64_t minTermLength_)
    : terms(std::move(terms_)),
      alpha(alpha_),
      minCtcScore(minCtcScore_),
      minSimilarity(minSimilarity_),
      minCombinedConfidence(minCombinedConfidence_),
      minTermLength(minTermLength_) {}

// Changes the text only when it holds a control or format character; otherwise it comes back byte
// for byte and the remaining checks merely add warnings. Surrounding spaces are not trimmed here,
// so callers that want that do it first.
CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitizeVocabularyTerm(const std::string& text) {
  Sanitized result;
  std::vector<char32_t> cs = vocabtext::scalars(text);
  std::string current = text;

  bool hasControl = false;
  for (char32_t c : cs) hasControl = hasControl || vocabtext::isControlOrFormat(c);
  if (hasControl) {
    result.warnings.push_back("contains control characters");
    std::string rebuilt;
    // Goes by grapheme cluster and judges each by its first scalar, so a carriage return and line
    // feed pair goes as one. White space other than a plain space is removed, not replaced: "a b"
    // followed by a tab and "c" becomes "a bc". A control or format character that is neither a
    // line break nor white space stays.
    for (const auto& character : vocabtext::graphemes(text)) {
      const char32_t first = vocabtext::scalars(character).front();
      if (vocabtext::isLineBreak(first)) continue;
      if (vocabtext::isWhiteSpaceProperty(first) && character != " ") continue;
      rebuilt += character;
    }
    current = std::move(rebuilt);
    // The checks below must see the cleaned text, or removed characters would still be reported.
    cs = vocabtext::scalars(current);
  }

  // Folding serves as a test: if it changes anything, there were diacritics. The accents stay in
  // the result.
  if (vocabtext::foldDiacritics(current) != current)
    result.warnings.push_back("contains diacritics - consider adding ASCII alias");

  bool hasDigit = false, unusual = false;
  for (char32_t c : cs) {
    hasDigit = hasDigit || vocabtext::isDecimalDigit(c);
    // Digits are not in the usual set, so "COVID-19" gets both the number warning and the unusual
    // character warning, while its hyphen alone would raise neither.
    const bool usual = vocabtext::isLetterOrMark(c) || vocabtext::isSpaceOrTab(c) || c == '-' || c == '\'';
    unusual = unusual || !usual;
  }
  if (hasDigit) result.warnings.push_back("contains numbers");
  if (unusual) result.warnings.push_back("contains unusual characters");

  result.sanitized = std::move(current);
  return result;
}

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& file) {
  const AppLogger logger("CustomVocabulary");
  // Parse and type errors go to the caller; from here on, a bad term is a matter of a warning or a
  // skip.
  const CustomVocabularyConfig config = nlohmann::json::parse(readWholeFile(file)).get<CustomVocabularyConfig>();

  std::vector<CustomVocabularyTerm> kept;
  for (const auto& term : config.terms) {
    const Sanitized s = sanitizeVocabularyTerm(term.text);
    if (!s.warnings.empty()) logger.warning("Term '" + term.text + "': " + joined(s.warnings, ", "));
    if (s.sanitized.empty()) {
      logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
      continue;
    }
    std::optional<std::vector<std::string>> aliases;
    if (term.aliases) aliases = sanitizeAliases(*term.aliases);
    // Token ids pass through as read and are not recomputed from the cleaned text.
    kept.emplace_back(s.sanitized, term.weight, std::move(aliases), term.tokenIds, term.ctcTokenIds);
  }
  // Defaults replace absent values only: an explicit 0 in the document stays 0.
  return CustomVocabularyContext(std::move(kept), config.alpha.value_or(C::defaultAlpha),
                                 config.minCtcScore.value_or(C::defaultMinVocabCtcScore),
                                 config.minSimilarity.value_or(C::defaultMinSimilarity),
                                 config.minCombinedConfidence.value_or(C::defaultMinCombinedConfidence),
                                 config.minTermLength.value_or(3));
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& file) {
  std::string content = readWholeFile(file);
  // Checked before the text is split into scalars, so that everything below can count on
  // well-formed input.
  if (!vocabtext::isValidUtf8(content))
    throw fs::filesystem_error("vocabulary file is not valid UTF-8 text", file,
                               std::make_error_code(std::errc::illegal_byte_sequence));
  // Editors on some systems start UTF-8 files with a byte-order mark; it belongs to the file,
  // not to the first term (where it would spoil its tokens and reach transcripts unseen).
  if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);

  std::vector<std::string> lines;
  std::string line;
  // Splitting by scalar also catches line breaks that take several bytes in UTF-8. A carriage
  // return and line feed pair yields an empty line in between, which is dropped.
  for (char32_t c : vocabtext::scalars(content)) {
    if (vocabtext::isLineBreak(c)) {
      if (!line.empty()) lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // gathered.
      line.clear();
    } else {
      vocabtext::appendScalar(line, c);
    }
  }
  // Keeps a last line that has no line break after it.
  if (!line.empty()) lines.push_back(std::move(line));

  std::vector<CustomVocabularyTerm> terms;
  for (const auto& raw : lines) {
    const std::string trimmed = vocabtext::trimWhiteSpaceAndNewlines(raw);
    // Trimming comes first, so an indented '#' still starts a comment. Further along the line it
    // is ordinary text: "C#" is a term.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Only the first colon separates; later ones belong to the aliases, so "a: b:c" has the single
    // alias "b:c".
    const size_t colon = trimmed.find(':');
    if (colon == std::string::npos) {
      std::string text = sanitizeVocabularyTerm(trimmed).sanitized;
      // The text format has no place for a weight, so each term gets 10.
      if (!text.empty()) terms.emplace_back(std::move(text), 10.0f, std::nullopt, std::nullopt, std::nullopt);
      continue;
    }
    std::string text = sanitizeVocabularyTerm(vocabtext::trimSpacesAndTabs(trimmed.substr(0, colon))).sanitized;
    // Without a term the whole line goes, aliases included, as with ":x".
    if (text.empty()) continue;
    std::vector<std::string> pieces;
    const std::string rest = trimmed.substr(colon + 1);
    size_t start = 0;
    // For " b, c" the first comma is at 2 and gives "b"; start becomes 3, no comma follows, so the
    // size 5 stands in and gives "c"; start becomes 6 and the loop ends. Without that replacement,
    // npos + 1 would wrap to 0 and the loop would start over. For "term:" the rest is empty, one
    // pass yields nothing, and the term has no aliases.
    while (start <= rest.size()) {
      size_t comma = rest.find(',', start);
      if (comma == std::string::npos) comma = rest.size();
      std::string piece = vocabtext::trimSpacesAndTabs(rest.substr(start, comma - start));
      if (!piece.empty()) pieces.push_back(std::move(piece));
      start = comma + 1;
    }
    terms.emplace_back(std::move(text), 10.0f, sanitizeAliases(pieces), std::nullopt, std::nullopt);
  }
  return withDefaults(std::move(terms));
}

CustomVocabularyContext::WithCtcModels CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                   CtcModelVariant ctcVariant) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] {
    // With no target given, this is the variant's default cache folder, the one the tokenizer is
    // read from below. The vocabulary file is opened after the models are loaded, so a wrong path
    // shows up only then.
    const fs::path folder = CtcModels::download(std::nullopt, ctcVariant, false);
    CtcModels models = CtcModels::load(folder, ctcVariant);
    const CustomVocabularyContext read = loadFromSimpleFormat(fs::path(path));
    // Names the variant's folder because load() without an argument reads the 110M one, and the
    // ids have to match the encoder loaded above.
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));

    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(read.terms.size());
    // Rebuilds each term with ids for its text; aliases are carried over but not encoded.
    for (const auto& term : read.terms)
      terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, tokenizer->encode(term.text));
    // Applying the defaults again loses nothing, since the text format sets no thresholds of its
    // own.
    return WithCtcModels{withDefaults(std::move(terms)), std::move(models)};
  });
}

}  // namespace vornic
