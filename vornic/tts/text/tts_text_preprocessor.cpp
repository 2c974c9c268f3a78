/*
 * Turns written text into words a voice can say: amounts, times, decimals, units, abbreviations
 * and whole numbers become spelled-out words. preprocessDetailed runs the stages in a fixed order,
 * each taking the whole text and returning a new one, and later stages rely on what earlier ones
 * wrote or left alone. Pronunciations forced by SSML or by bracket markup travel through the
 * rewriting as anchor characters in the text and become word positions only at the end. The stages
 * share patterns and unit tables that are built on first use and then only read.
 */
#include "vornic/tts/text/tts_text_preprocessor.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "vornic/tts/text/pronunciation_markup.h"
#include "vornic/tts/text/say_as_interpreter.h"
#include "vornic/tts/text/unicode_text.h"
#include "vornic/tts/text/word_positions.h"

namespace vornic::TtsTextPreprocessor {

using icu::UnicodeString;
using text::compilePattern;
using text::fromUtf8;
using text::Match;
using text::replaceMatches;
using text::toUtf8;

namespace {

// ---------------------------------------------------------------- tables

struct Currency {
  UChar32 symbol;
  const char16_t* bill;
  const char16_t* cent;
  const char16_t* oneCent;  // the sub-unit word after "one"
  const char16_t* cents;    // and after any other amount
};
constexpr std::array<Currency, 3> kCurrencies = {{
    {u'$', u"dollar", u"cent", u"cent", u"cents"},
    {0x00A3, u"pound", u"pence", u"penny", u"pence"},
    {0x20AC, u"euro", u"cent", u"cent", u"cents"},
}};

struct UnitEntry {
  std::u16string abbreviation;
  std::u16string singular;
  std::u16string plural;
};

struct UnitTable {
  std::vector<UnitEntry> entries;
  std::shared_ptr<const icu::RegexPattern> numericPattern;
  std::shared_ptr<const icu::RegexPattern> wordPattern;
};

// The words that may make up a number in front of a unit. The list feeds the lookahead for «in»,
// the backward walk before a unit and the check that decides whether the unit stage runs, so a
// word added here changes all three.
constexpr std::array<const char16_t*, 34> kNumberWords = {
    u"zero",     u"one",      u"two",     u"three",    u"four",     u"five",      u"six",
    u"seven",    u"eight",    u"nine",    u"ten",      u"eleven",   u"twelve",    u"thirteen",
    u"fourteen", u"fifteen",  u"sixteen", u"seventeen", u"eighteen", u"nineteen", u"twenty",
    u"thirty",   u"forty",    u"fifty",   u"sixty",    u"seventy",  u"eighty",    u"ninety",
    u"hundred",  u"thousand", u"million", u"billion",  u"trillion", u"point"};

// \Q and \E make the period in «e.g.» match a period and not any character.
UnicodeString quoted(const std::u16string& literal) {
  UnicodeString out(u"\\Q");
  out.append(UnicodeString(literal.data(), static_cast<int32_t>(literal.size())));
  out.append(u"\\E");
  return out;
}

UnicodeString numberWordAlternation() {
  UnicodeString w;
  for (const char16_t* word : kNumberWords) {
    if (!w.isEmpty()) w.append(u'|');
    w.append(word);
  }
  return w;
}

// Builds the entries first, then the two patterns from them. pluralize is run on every word, even
// «pounds», which comes out as «poundses»; alreadyPlural then puts such entries right.
UnitTable makeTable(std::vector<std::pair<std::u16string, std::u16string>> raw,
                    std::vector<std::pair<std::u16string, std::u16string>> alreadyPlural = {}) {
  UnitTable table;
  for (auto& [abbreviation, word] : raw) {
    std::string plural = pluralize(toUtf8(UnicodeString(word.data(), static_cast<int32_t>(word.size()))));
    UnicodeString p = fromUtf8(plural);
    table.entries.push_back(UnitEntry{abbreviation, word, std::u16string(p.getBuffer(), p.length())});
  }
  // Words the table gives in the plural keep it, and "one" takes their singular.
  for (auto& [abbreviation, singular] : alreadyPlural) {
    for (auto& e : table.entries) {
      if (e.abbreviation == abbreviation) {
        // Order matters: the plural takes the old singular («pounds») before that is overwritten
        // with «pound».
        e.plural = e.singular;
        e.singular = singular;
      }
    }
  }
  // Longest abbreviations first so that an alternation prefers "kg" to "g" and "lbs" to "lb".
  std::vector<const UnitEntry*> ordered;
  for (const auto& e : table.entries) ordered.push_back(&e);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const UnitEntry* a, const UnitEntry* b) { return a->abbreviation.size() > b->abbreviation.size(); });
  const UnicodeString w = numberWordAlternation();
  UnicodeString alternation;
  for (const UnitEntry* e : ordered) {
    if (!alternation.isEmpty()) alternation.append(u'|');
    alternation.append(quoted(e->abbreviation));
    // "in" before a number or an article is the preposition: «one in ten», «1 in 10».
    if (e->abbreviation == u"in") {
      // The lookahead sits inside this one branch, so it limits «in» alone: «5 in long» is inches,
      // «5 in the» is left.
      alternation.append(u"(?!(?i:\\s+(?:\\d|(?:").append(w).append(u"|a|an|the)\\b)))");
    }
  }
  // Case matters here, so «5 m» is meters and «5 M» is not touched; the closing \b keeps the g of
  // «5 grapes» from being read as grams.
  table.numericPattern =
      compilePattern(UnicodeString(u"\\b(\\d+(?:\\.\\d+)?)\\s*(").append(alternation).append(u")\\b"));
  // The word pass looks for the abbreviation after white space and then walks back over
  // the number words before it (see numberWordRunBefore): a pattern that starts at every
  // number word and looks ahead for a unit is quadratic in runs of number words.
  table.wordPattern =
      compilePattern(UnicodeString(u"(?<=\\s)(").append(alternation).append(u")\\b"), UREGEX_CASE_INSENSITIVE);
  return table;
}

const std::array<UnitTable, 5>& unitTables() {
  // Never destroyed, as every table and pattern here: a synthesis may use them while exit runs.
  static const auto& tables = *new std::array<UnitTable, 5>{
      makeTable({{u"g", u"gram"},
                 {u"kg", u"kilogram"},
                 {u"mg", u"milligram"},
                 {u"lb", u"pound"},
                 {u"lbs", u"pounds"},
                 {u"oz", u"ounce"},
                 {u"t", u"ton"},
                 {u"ton", u"ton"}},
                {{u"lbs", u"pound"}}),
      makeTable({{u"ml", u"milliliter"},
                 {u"l", u"liter"},
                 {u"cl", u"centiliter"},
                 {u"dl", u"deciliter"},
                 {u"fl oz", u"fluid ounce"},
                 {u"cup", u"cup"},
                 {u"pt", u"pint"},
                 {u"qt", u"quart"},
                 {u"gal", u"gallon"},
                 {u"tsp", u"teaspoon"},
                 {u"tbsp", u"tablespoon"}}),
      makeTable({{u"mm", u"millimeter"},
                 {u"cm", u"centimeter"},
                 {u"m", u"meter"},
                 {u"km", u"kilometer"},
                 {u"in", u"inch"},
                 {u"ft", u"foot"},
                 {u"yd", u"yard"},
                 {u"mi", u"mile"}}),
      makeTable({{u"°C", u"degrees Celsius"},
                 {u"°F", u"degrees Fahrenheit"},
                 {u"°K", u"degrees Kelvin"},
                 {u"C", u"degrees Celsius"},
                 {u"F", u"degrees Fahrenheit"}},
                {{u"°C", u"degree Celsius"},
                 {u"°F", u"degree Fahrenheit"},
                 {u"°K", u"degree Kelvin"},
                 {u"C", u"degree Celsius"},
                 {u"F", u"degree Fahrenheit"}}),
      makeTable({{u"s", u"second"}, {u"sec", u"second"}, {u"min", u"minute"}, {u"hr", u"hour"}, {u"h", u"hour"}}),
  };
  return tables;
}

// The exact spelling is looked for first, then one that differs only in case, which the
// case-insensitive word pass needs: «five KG» finds kg.
const UnitEntry* findUnit(const UnitTable& table, const UnicodeString& abbreviation) {
  for (const auto& e : table.entries) {
    UnicodeString a(e.abbreviation.data(), static_cast<int32_t>(e.abbreviation.size()));
    if (a == abbreviation) return &e;
  }
  for (const auto& e : table.entries) {
    UnicodeString a(e.abbreviation.data(), static_cast<int32_t>(e.abbreviation.size()));
    if (a.caseCompare(abbreviation, U_FOLD_CASE_DEFAULT) == 0) return &e;
  }
  return nullptr;
}

UnicodeString spell(std::int64_t n) {
  if (auto w = spellOutFormatter().string(n)) return fromUtf8(*w);
  return UnicodeString(std::to_string(n).c_str(), -1, US_INV);
}

bool containsAny(const UnicodeString& s, std::u16string_view chars) {
  for (char16_t c : chars) {
    if (s.indexOf(c) >= 0) return true;
  }
  return false;
}

bool containsDigit(const UnicodeString& s) {
  for (int32_t i = 0; i < s.length(); ++i) {
    if (u_isdigit(s[i])) return true;
  }
  return false;
}

// Reads digits one by one, as after a decimal point: 14 gives «one four», and a leading zero keeps
// its own word. Other characters are passed over.
UnicodeString digitWordsOf(const UnicodeString& digits) {
  UnicodeString out;
  for (int32_t i = 0; i < digits.length(); ++i) {
    char16_t c = digits[i];
    if (c >= u'0' && c <= u'9') {
      if (!out.isEmpty()) out.append(u' ');
      out.append(fromUtf8(std::string(digitWords[c - u'0'])));
    }
  }
  return out;
}

bool isLetterAt(const UnicodeString& s, int32_t offset) {
  return offset < s.length() && (U_GET_GC_MASK(s.char32At(offset)) & U_GC_L_MASK) != 0;
}

// ---------------------------------------------------------------- stages

UnicodeString replaceQuotes(UnicodeString s) {
  s.findAndReplace(UnicodeString(static_cast<UChar32>(0x2018)), u"'");
  s.findAndReplace(UnicodeString(static_cast<UChar32>(0x2019)), u"'");
  s.findAndReplace(UnicodeString(static_cast<UChar32>(0x201C)), u"\"");
  s.findAndReplace(UnicodeString(static_cast<UChar32>(0x201D)), u"\"");
  return s;
}

UnicodeString removeThousandsSeparators(const UnicodeString& s) {
  if (s.indexOf(u',') < 0) return s;
  // Both lookarounds want a digit, so «1,500» becomes 1500 while «one, two» keeps its comma. Later
  // patterns then see the whole number; otherwise «$1,500» would be read as one dollar followed by
  // ,500.
  static const auto& pattern = *new auto(compilePattern(u"(?<=\\d),(?=\\d)"));
  return replaceMatches(s, *pattern, [](const Match&, const UnicodeString&) { return UnicodeString(); });
}

UnicodeString processRanges(const UnicodeString& s) {
  if (s.indexOf(u'-') < 0) return s;
  // Starting only where a digit run starts keeps long digit runs linear; a range found
  // inside a run would start at the run anyway.
  static const auto& pattern = *new auto(compilePattern(u"(?<!\\d)([\\$£€]?\\d+)-([\\$£€]?\\d+)"));
  // The hyphen alone gives way: «$5-$10» becomes «$5 to $10», and both amounts keep their symbol
  // for the currency stage.
  return replaceMatches(s, *pattern, [](const Match& m, const UnicodeString&) {
    return UnicodeString(m.groups[1]).append(u" to ").append(m.groups[2]);
  });
}

// Takes a match of the currency pattern, symbol first. For «$1.5 million» rest is «1.5 million»,
// amount «1.5», wholeDigits «1» and fraction «5». A whole part that parseInt64 rejects yields no
// words.
std::optional<UnicodeString> currencyWords(const UnicodeString& match) {
  const Currency* currency = nullptr;
  for (const auto& c : kCurrencies) {
    if (match.char32At(0) == c.symbol) currency = &c;
  }
  if (!currency) return std::nullopt;
  UnicodeString rest(match, U16_LENGTH(match.char32At(0)));
  int32_t space = rest.indexOf(u' ');
  UnicodeString amount = space < 0 ? rest : UnicodeString(rest, 0, space);
  int32_t point = amount.indexOf(u'.');
  UnicodeString wholeDigits = point < 0 ? amount : UnicodeString(amount, 0, point);
  UnicodeString fraction = point < 0 ? UnicodeString() : UnicodeString(amount, point + 1);
  auto whole = text::parseInt64(wholeDigits);
  if (!whole) return std::nullopt;
  UnicodeString out = spell(*whole);

  // With scale words («$1.5 million») the amount is read as a number and the bill
  // word follows in the plural: «one point five million dollars».
  // With more than two digits after the point the amount is not dollars and cents.
  if (space >= 0 || fraction.length() > 2) {
    // «$1.234» gives «one point two three four dollars»: the fraction is read digit by digit here,
    // since it is part of a number and not a count of cents.
    if (!fraction.isEmpty()) out.append(u" point ").append(digitWordsOf(fraction));
    if (space >= 0) out.append(UnicodeString(rest, space));
    bool one = *whole == 1 && fraction.isEmpty() && space < 0;
    return out.append(u' ').append(currency->bill).append(one ? u"" : u"s");
  }

  out.append(u' ').append(currency->bill);
  if (*whole != 1) out.append(u's');
  std::int64_t sub = 0;
  if (!fraction.isEmpty()) {
    // The fraction counts hundredths: «$2.05» gives 5 and «£1.01» gives 1, hence «one pound and
    // one penny». «$3.00» gives 0, and the sub-unit is left out.
    sub = text::parseInt64(fraction).value_or(0);
    if (fraction.length() == 1) sub *= 10;  // «$2.5» is two dollars fifty
  }
  if (sub != 0) {
    out.append(u" and ").append(spell(sub)).append(u' ');
    out.append(sub == 1 ? currency->oneCent : currency->cents);
  }
  return out;
}

UnicodeString processCurrencies(const UnicodeString& s) {
  if (!containsAny(s, u"$£€")) return s;
  // Scale words are taken into the match so the bill word can come after them; without that «$5
  // million» would be read «five dollars million».
  static const auto& pattern = *new auto(compilePattern(
      u"[\\$£€]\\d+(?:\\.\\d+)?(?:\\ hundred|\\ thousand|\\ (?:[bm]|tr)illion)*\\b|[\\$£€]\\d+\\.\\d\\d?\\b"));
  return replaceMatches(s, *pattern, [](const Match& m, const UnicodeString&) { return currencyWords(m.groups[0]); });
}

UnicodeString processTimes(const UnicodeString& s) {
  if (s.indexOf(u':') < 0) return s;
  // Only hours 1 to 12 with minutes 00 to 59 match: «7:05» becomes «7 oh 5», «12:00» becomes «12
  // o'clock», and «13:30» is untouched. The digits that remain are left for spellOutWholeNumbers.
  static const auto& pattern = *new auto(compilePattern(u"\\b(?:[1-9]|1[0-2]):[0-5]\\d\\b"));
  return replaceMatches(s, *pattern, [](const Match& m, const UnicodeString&) -> std::optional<UnicodeString> {
    const UnicodeString& t = m.groups[0];
    int32_t colon = t.indexOf(u':');
    auto h = text::parseInt64(UnicodeString(t, 0, colon));
    auto minute = text::parseInt64(UnicodeString(t, colon + 1));
    if (!h || !minute) return std::nullopt;
    UnicodeString out(std::to_string(*h).c_str(), -1, US_INV);
    if (*minute == 0) return out.append(u" o'clock");
    out.append(*minute <= 9 ? u" oh " : u" ");
    return out.append(UnicodeString(std::to_string(*minute).c_str(), -1, US_INV));
  });
}

UnicodeString processDecimalNumbers(const UnicodeString& s) {
  if (s.indexOf(u'.') < 0) return s;
  static const auto& pattern = *new auto(compilePattern(u"\\b\\d*\\.\\d+(?=\\s|[a-zA-Z]|$)"));
  return replaceMatches(s, *pattern, [](const Match& m, const UnicodeString& text) -> std::optional<UnicodeString> {
    const UnicodeString& t = m.groups[0];
    int32_t point = t.indexOf(u'.');
    UnicodeString integer(t, 0, point);
    UnicodeString fraction(t, point + 1);
    UnicodeString out;
    if (!integer.isEmpty()) {
      auto n = text::parseInt64(integer);
      // A whole part that parseInt64 rejects stays as digits, and an empty one, as in «x.5», gives
      // just «point five».
      out = n ? spell(*n) : integer;
    }
    out.append(u" point ").append(digitWordsOf(fraction));
    // «2.5kg» becomes «two point five kg»: without this space the word pass, which wants white
    // space before a unit, would miss kg.
    if (isLetterAt(text, m.end)) out.append(u' ');
    return out;
  });
}

// «1990s» and «'90s» name decades, not seconds.
std::optional<UnicodeString> decadeWords(const Match& m, const UnicodeString& text) {
  // Groups come from the numeric unit pattern: 1 is the number and 2 the s. Each nullopt sends the
  // caller back to reading the s as seconds.
  const UnicodeString& digits = m.groups[1];
  if (m.groupStarts[2] != m.groupStarts[1] + digits.length()) return std::nullopt;  // «1990 s» is seconds
  if (digits.indexOf(u'.') >= 0 || digits[digits.length() - 1] != u'0') return std::nullopt;
  // Two digits need an apostrophe in front: «'90s» is a decade, while «90s» is ninety seconds.
  // «100s», with three digits, is seconds too.
  bool afterApostrophe = m.start > 0 && text::isPhoneticApostropheScalar(text.char32At(m.start - 1));
  if (!(digits.length() == 4 || (digits.length() == 2 && afterApostrophe))) return std::nullopt;
  auto n = text::parseInt64(digits);
  if (!n) return std::nullopt;
  std::string words = digits.length() == 4 ? SayAsInterpreter::interpretYear(*n) : toUtf8(spell(*n));
  // «ninety» becomes «nineties»; a word with another ending takes a plain s.
  if (!words.empty() && words.back() == 'y') {
    words.pop_back();
    words += "ies";
  } else {
    words += "s";
  }
  return fromUtf8(words);
}

bool isAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// A regex word character (letters, marks, digits, connector punctuation).
bool isRegexWordCharacter(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool isNumberWord(const UnicodeString& s, int32_t start, int32_t end) {
  UnicodeString word(s, start, end - start);
  for (const char16_t* w : kNumberWords) {
    if (word.caseCompare(UnicodeString(w), U_FOLD_CASE_DEFAULT) == 0) return true;
  }
  return false;
}

// The start of the run of number words, separated by white space, that ends right before
// the white space at `whitespaceEnd`, not reaching back past `limit`; -1 when there is none.
// The first word of the run must start at a word boundary.
int32_t numberWordRunBefore(const UnicodeString& s, int32_t whitespaceEnd, int32_t limit) {
  // For «twenty five kg» the walk starts at 12, just before kg, takes «five» at 7 and then
  // «twenty» at 0, and returns 0. runStart moves only after a word has passed the checks, so a
  // word that fails ends the run and leaves what was found.
  int32_t runStart = -1;
  int32_t p = whitespaceEnd;
  while (true) {
    int32_t wordEnd = p;
    while (wordEnd > limit && text::isWhitespaceOrNewline(s.char32At(wordEnd - 1))) --wordEnd;
    if (wordEnd == p || wordEnd <= limit) break;  // needs white space, then a word
    int32_t wordStart = wordEnd;
    while (wordStart > limit && isAsciiLetter(s[wordStart - 1])) --wordStart;
    if (wordStart == wordEnd || !isNumberWord(s, wordStart, wordEnd)) break;
    // The backward walk takes ASCII letters only, so «éone» would look like «one»; a word
    // character in front rejects it. moveIndex32 steps back over a whole surrogate pair.
    if (wordStart > 0 && isRegexWordCharacter(s.char32At(s.moveIndex32(wordStart, -1)))) break;
    runStart = wordStart;
    if (wordStart <= limit || !text::isWhitespaceOrNewline(s.char32At(wordStart - 1))) break;
    p = wordStart;
  }
  return runStart;
}

UnicodeString replaceWordPass(const UnicodeString& s, const UnitTable& table) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(table.wordPattern->matcher(s, st));
  UnicodeString out;
  int32_t last = 0;
  bool changed = false;
  while (m->find(st) && U_SUCCESS(st)) {
    int32_t unitStart = m->start(st), unitEnd = m->end(st);
    // last is the end of the previous replacement, so a run cannot reach into text already copied
    // to out.
    int32_t runStart = numberWordRunBefore(s, unitStart, last);
    if (runStart < 0) continue;
    const UnitEntry* unit = findUnit(table, m->group(1, st));
    if (!unit) continue;
    int32_t runEnd = unitStart;
    while (runEnd > runStart && text::isWhitespaceOrNewline(s.char32At(runEnd - 1))) --runEnd;
    UnicodeString numberWords(s, runStart, runEnd - runStart);
    // «one kg» is singular; «one hundred kg», a run of more than «one», takes the plural.
    bool one = numberWords.caseCompare(UnicodeString(u"one"), U_FOLD_CASE_DEFAULT) == 0;
    const std::u16string& word = one ? unit->singular : unit->plural;
    out.append(s, last, runStart - last);
    out.append(numberWords).append(u' ').append(UnicodeString(word.data(), static_cast<int32_t>(word.size())));
    last = unitEnd;
    changed = true;
  }
  if (!changed) return s;
  out.append(s, last, s.length() - last);
  return out;
}

// The numeric pass keeps the digits («5 kg» becomes «5 kilograms») and leaves their spelling to
// spellOutWholeNumbers; the word pass then takes numbers already in words, such as the decimals an
// earlier stage spelled out.
UnicodeString processUnits(const UnicodeString& input, const UnitTable& table, bool numbersPresent) {
  UnicodeString s = input;
  if (numbersPresent) {
    s = replaceMatches(s, *table.numericPattern, [&](const Match& m, const UnicodeString& text) -> std::optional<UnicodeString> {
      const UnitEntry* unit = findUnit(table, m.groups[2]);
      if (!unit) return std::nullopt;
      if (unit->abbreviation == u"s") {
        if (auto decade = decadeWords(m, text)) return decade;
      }
      auto value = text::parseDouble(m.groups[1]);
      bool plural = value && *value != 1.0;
      const std::u16string& word = plural ? unit->plural : unit->singular;
      return UnicodeString(m.groups[1]).append(u' ').append(UnicodeString(word.data(), static_cast<int32_t>(word.size())));
    });
  }
  return replaceWordPass(s, table);
  return s;
}

struct Abbreviation {
  const char16_t* text;
  const char16_t* expansion;
};
// Entries ending with a period are matched before the bare ones so that «vs.» and «etc.»
// lose their period; «Mr. Smith» has no word boundary after the period, so these end
// where no word character follows instead.
constexpr std::array<Abbreviation, 9> kPeriodAbbreviations = {{{u"Prof.", u"Professor"},
                                                               {u"Mrs.", u"Missus"},
                                                               {u"etc.", u"etcetera"},
                                                               {u"e.g.", u"for example"},
                                                               {u"i.e.", u"that is"},
                                                               {u"vs.", u"versus"},
                                                               {u"Mr.", u"Mister"},
                                                               {u"Dr.", u"Doctor"},
                                                               {u"St.", u"Saint"}}};
constexpr std::array<Abbreviation, 2> kBareAbbreviations = {{{u"etc", u"etcetera"}, {u"vs", u"versus"}}};

template <std::size_t N>
const Abbreviation* findAbbreviation(const std::array<Abbreviation, N>& table, const UnicodeString& text) {
  for (const auto& a : table) {
    if (UnicodeString(a.text).caseCompare(text, U_FOLD_CASE_DEFAULT) == 0) return &a;
  }
  return nullptr;
}

UnicodeString processCommonAbbreviations(const UnicodeString& input) {
  static const auto& periodPattern = *new auto([] {
    UnicodeString alternation;
    for (const auto& a : kPeriodAbbreviations) {
      if (!alternation.isEmpty()) alternation.append(u'|');
      alternation.append(quoted(a.text));
    }
    return compilePattern(UnicodeString(u"\\b(?:").append(alternation).append(u")(?!\\w)"), UREGEX_CASE_INSENSITIVE);
  }());
  static const auto& barePattern = *new auto(compilePattern(u"\\b(?:etc|vs)\\b", UREGEX_CASE_INSENSITIVE));
  static const auto& sentenceGoesOn = *new auto(compilePattern(u"\\s+\\p{Lu}"));
  UnicodeString s = input;
  if (s.indexOf(u'.') >= 0) {
    s = replaceMatches(s, *periodPattern, [](const Match& m, const UnicodeString& text) -> std::optional<UnicodeString> {
      const Abbreviation* a = findAbbreviation(kPeriodAbbreviations, m.groups[0]);
      if (!a) return std::nullopt;
      UnicodeString out(a->expansion);
      // The period also ended the sentence: at the end of the text, and for «etc.»
      // before a capitalised word.
      int32_t after = m.end;
      while (after < text.length() && text::isWhitespaceOrNewline(text.char32At(after))) ++after;
      // «Dr. Smith» becomes «Doctor Smith», but a text ending in «etc.» ends in «etcetera.», and
      // «etc. Then» also keeps its period through the capital letter test. That test is kept to
      // etc. because a title is normally followed by a capitalised name.
      bool endsSentence = after >= text.length();
      if (!endsSentence && UnicodeString(a->text) == u"etc.") {
        UErrorCode st = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> next(sentenceGoesOn->matcher(text, st));
        endsSentence = next->lookingAt(m.end, st) && U_SUCCESS(st);
      }
      if (endsSentence) out.append(u'.');
      return out;
    });
  }
  // Runs after the period forms. The «etcetera» they write cannot match again, since no word
  // boundary follows its etc.
  return replaceMatches(s, *barePattern, [](const Match& m, const UnicodeString&) -> std::optional<UnicodeString> {
    const Abbreviation* a = findAbbreviation(kBareAbbreviations, m.groups[0]);
    if (!a) return std::nullopt;
    return UnicodeString(a->expansion);
  });
}

UnicodeString processAliasReplacement(const UnicodeString& s) {
  if (s.indexOf(u'[') < 0 || s.indexOf(u"](") < 0) return s;
  static const auto& aliasRegex = *new auto(compilePattern(u"\\[[^\\[\\]]{1,256}\\]\\(\\s*([^\\)]{1,512}?)\\s*\\)"));
  return replaceMatches(s, *aliasRegex, [](const Match& m, const UnicodeString&) -> std::optional<UnicodeString> {
    // Anchors are taken out first, since one in front of the alias would hide the slash tested
    // next.
    UnicodeString alias = text::trimWhitespaceAndNewlines(text::stripAnchors(m.groups[1]));
    // An alias between slashes is not a word to speak, so the whole markup is left for the markup
    // stage that runs later; a lone slash is too short to count.
    if (alias.length() > 1 && alias[0] == u'/' && alias[alias.length() - 1] == u'/') return std::nullopt;
    return alias;
  });
}

UnicodeString spellOutWholeNumbers(const UnicodeString& s) {
  // The word boundaries leave out digits joined to letters or an underscore, as in «x_21». A
  // number that parseInt64 or the formatter cannot handle yields no replacement.
  static const auto& pattern = *new auto(compilePattern(u"\\b\\d+\\b"));
  return replaceMatches(s, *pattern, [](const Match& m, const UnicodeString&) -> std::optional<UnicodeString> {
    auto n = text::parseInt64(m.groups[0]);
    if (!n) return std::nullopt;
    auto words = spellOutFormatter().string(*n);
    if (!words) return std::nullopt;
    return fromUtf8(*words);
  });
}

// A quick test by substring that may say yes too often («stone» holds «one»); that costs only a
// needless unit pass, while a missed number word would leave its unit unexpanded.
bool containsNumberWord(const UnicodeString& s) {
  UnicodeString lower(s);
  // The process locale must not decide this: Turkish lower-casing turns «SIX» into «sıx», which
  // would not be found.
  lower.toLower(icu::Locale::getRoot());
  for (const char16_t* w : kNumberWords) {
    if (lower.indexOf(w) >= 0) return true;
  }
  return false;
}

}  // namespace

// Rules run from the special to the general, and the first that fits returns: «foot» gives «feet»,
// «inch» gives «inches», «penny» gives «pennies» but «day» gives «days». The endings are compared
// as bytes, in lower case only.
std::string pluralize(std::string_view word) {
  std::string w(word);
  auto endsWith = [&](std::string_view suffix) {
    return w.size() >= suffix.size() && w.compare(w.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (w == "foot") return "feet";
  if (endsWith("s") || endsWith("x") || endsWith("ch") || endsWith("sh")) return w + "es";
  if (endsWith("y") && w.size() > 1) {
    char before = w[w.size() - 2];
    if (before == 'a' || before == 'e' || before == 'i' || before == 'o' || before == 'u') return w + "s";
    return w.substr(0, w.size() - 1) + "ies";
  }
  if (endsWith("f")) return w.substr(0, w.size() - 1) + "ves";
  if (endsWith("fe")) return w.substr(0, w.size() - 2) + "ves";
  return w + "s";
}

TtsPreprocessingResult preprocessDetailed(std::string_view input) {
  if (input.empty()) return {};
  // Anchors mark the words that overrides belong to while later stages rewrite the
  // text; a caller's own private-use characters in that range are dropped first.
  UnicodeString s = replaceQuotes(text::stripAnchors(fromUtf8(input)));
  std::size_t anchors = 0;
  std::vector<TtsPhoneticOverride> ssmlOverrides;
  // SSML comes first so that the words an alias or a say-as element brings in pass through the
  // number and unit stages too. Its attribute patterns accept straight quotes only, which is why
  // replaceQuotes has already run.
  s = text::processSsmlAnchored(s, ssmlOverrides, anchors);
  // Commas go first so that numbers are whole. Ranges come before currencies, as «$5-$10» must
  // still have its digits and symbols; currencies come before decimals, which would otherwise take
  // the 2.50 out of «$2.50».
  s = removeThousandsSeparators(s);
  s = processRanges(s);
  s = processCurrencies(s);
  s = processTimes(s);
  s = processDecimalNumbers(s);
  // Taken after the stages above, which may have turned all digits into words; then only the word
  // pass has work.
  const bool digits = containsDigit(s);
  if (digits || containsNumberWord(s)) {
    // Units are read while whole numbers are still digits, as the numeric pattern needs. Each
    // table works on the text the previous one has rewritten.
    for (const UnitTable& table : unitTables()) s = processUnits(s, table, digits);
  }
  s = processCommonAbbreviations(s);
  s = processAliasReplacement(s);
  // Asked again because the unit stage can use up the last digits: «1990s» is words by now.
  if (containsDigit(s)) s = spellOutWholeNumbers(s);
  // The markup stage is handed the same counter, so that its anchors go on from the numbers
  // already given to SSML ones.
  std::vector<TtsPhoneticOverride> markupOverrides;
  s = text::processMarkupAnchored(s, markupOverrides, anchors);

  if (anchors == 0) return TtsPreprocessingResult{toUtf8(s), {}};
  text::ResolvedText resolved = text::resolveAnchors(s, anchors);
  text::placeOverrides(resolved, ssmlOverrides);
  text::placeOverrides(resolved, markupOverrides);
  // SSML overrides were gathered last element first, so they need putting in word order; the
  // stable sort keeps the order of any that share a word.
  std::stable_sort(ssmlOverrides.begin(), ssmlOverrides.end(),
                   [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
  std::stable_sort(markupOverrides.begin(), markupOverrides.end(),
                   [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
  return TtsPreprocessingResult{toUtf8(resolved.text),
                                PronunciationMarkup::mergePhoneticOverrides(ssmlOverrides, markupOverrides)};
}

}  // namespace vornic::TtsTextPreprocessor
