/*
 * Turns the content of a say-as element into English words. interpret normalises the kind, trims
 * the content and hands it to one reader per kind; the readers pull out numbers and build their
 * phrases from words, ordinalWord and interpretYear. Those three rest on magnitudeWords, which
 * takes a sign and an unsigned magnitude so that the whole 64-bit range can be spoken. Below it,
 * SpellOutFormatter uses an ICU formatter cloned for each thread from one shared prototype.
 * Readers that need a number or a date generally return the content itself when they cannot find
 * one.
 */
#include "vornic/tts/text/say_as_interpreter.h"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/uchar.h>

#include <limits>
#include <memory>
#include <vector>

#include "vornic/tts/text/unicode_text.h"

namespace vornic {

using text::fromUtf8;
using text::toUtf8;

namespace {

const icu::RuleBasedNumberFormat& prototypeFormatter() {
  // Never destroyed, as every table and pattern here: a synthesis may use them while exit runs.
  static const auto& f = *new std::unique_ptr<icu::RuleBasedNumberFormat>([] {
    UErrorCode st = U_ZERO_ERROR;
    auto p = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), st);
    if (U_FAILURE(st) || !p) text::icuSetUpFailed("number spell-out formatter", st);
    return p;
  }());
  return *f;
}

// ICU formatters are not documented as safe for concurrent use: one clone per thread.
const icu::RuleBasedNumberFormat& threadFormatter() {
  // The clone is made on a thread's first call and lives until that thread ends, so later calls
  // pay only for formatting.
  thread_local std::unique_ptr<icu::RuleBasedNumberFormat> f(
      static_cast<icu::RuleBasedNumberFormat*>(prototypeFormatter().clone()));
  return *f;
}

}  // namespace

std::optional<std::string> SpellOutFormatter::string(std::int64_t n) const {
  icu::UnicodeString out;
  threadFormatter().format(static_cast<int64_t>(n), out);
  if (out.isEmpty()) return std::nullopt;
  // Beyond its rules the formatter falls back to digits, which are not words.
  for (int32_t i = 0; i < out.length(); ++i) {
    if (out[i] >= u'0' && out[i] <= u'9') return std::nullopt;
  }
  return toUtf8(out);
}

const SpellOutFormatter& spellOutFormatter() {
  static const auto& formatter = *new SpellOutFormatter();
  return formatter;
}

namespace SayAsInterpreter {
namespace {

// The empty first entry makes the index equal the number. ordinalOf reads only 1 to 19, so the
// blank is not spoken.
constexpr std::array<std::string_view, 20> kOrdinalWords = {
    "",          "first",      "second",     "third",      "fourth",     "fifth",     "sixth",
    "seventh",   "eighth",     "ninth",      "tenth",      "eleventh",   "twelfth",   "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

// Indexed by month number from 1; the range check in formatDate keeps the empty entry 0 out of
// reach.
constexpr std::array<std::string_view, 13> kMonthNames = {
    "", "January", "February", "March", "April", "May", "June", "July", "August", "September",
    "October", "November", "December"};

constexpr std::uint64_t kQuintillion = 1'000'000'000'000'000'000ULL;

// Words for every 64-bit magnitude: the formatter's rules end below 10^18, so the quintillions
// are said in front of the formatter's words for the rest.
std::string magnitudeWords(std::uint64_t magnitude, bool negative) {
  // Zero gets no "minus", whatever the flag says.
  std::string out = negative && magnitude != 0 ? "minus " : "";
  const auto say = [](std::uint64_t below) {
    return spellOutFormatter().string(static_cast<std::int64_t>(below)).value_or(std::to_string(below));
  };
  if (magnitude < kQuintillion) return out + say(magnitude);
  // The quotient is at most 18, since the largest 64-bit value is a little over 18 quintillion.
  // 2000000000000000005 becomes "two quintillion five", and a zero rest adds nothing.
  out += say(magnitude / kQuintillion) + " quintillion";
  if (const std::uint64_t rest = magnitude % kQuintillion; rest != 0) out += " " + say(rest);
  return out;
}

std::uint64_t magnitudeOf(std::int64_t n) {
  // Negated in unsigned arithmetic, so the smallest value has its magnitude too.
  return n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

// Signed entry point for cardinals: -5 is split into magnitude 5 and a minus flag, giving "minus
// five".
std::string words(std::int64_t n) { return magnitudeWords(magnitudeOf(n), n < 0); }

// ASCII digits only, read as an unsigned 64-bit integer (an ordinal has no sign, so all twenty
// digits up to 18446744073709551615 read); nothing on anything else or on overflow.
std::optional<std::uint64_t> parseUInt64(const icu::UnicodeString& s) {
  if (s.isEmpty()) return std::nullopt;
  std::uint64_t value = 0;
  for (int32_t i = 0; i < s.length(); ++i) {
    const char16_t c = s[i];
    if (c < u'0' || c > u'9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - u'0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a next digit of 5 still fits, while 6 makes the limit one smaller and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  // The size test comes first, or the subtraction would wrap for a string shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// w: the cardinal words of a number whose magnitude is `magnitude`.
std::string addOrdinalSuffix(const std::string& w, std::uint64_t magnitude) {
  const std::uint64_t mod100 = magnitude % 100;
  struct Rule {
    std::string_view ending, replacement;
  };
  auto replaceEnding = [&](std::string_view ending, std::string_view replacement) -> std::optional<std::string> {
    if (!endsWith(w, ending)) return std::nullopt;
    return w.substr(0, w.size() - ending.size()) + std::string(replacement);
  };
  // These come before the last-digit rules, which do not fit them: 12 would look for "two", miss
  // it in "twelve" and end as "twelveth". Using the remainder by 100 also covers 112, "one hundred
  // twelfth".
  if (mod100 == 11 || mod100 == 12 || mod100 == 13) {
    for (Rule r : {Rule{"eleven", "eleventh"}, Rule{"twelve", "twelfth"}, Rule{"thirteen", "thirteenth"}}) {
      if (auto out = replaceEnding(r.ending, r.replacement)) return *out;
    }
  }
  const std::uint64_t mod10 = magnitude % 10;
  std::optional<Rule> rule;
  switch (mod10) {
    // Meant for the tens, "twenty" to "twentieth". 10 and 100 also end in 0 but their words have
    // no final "y", so they fall through to "tenth" and "one hundredth".
    case 0: rule = Rule{"y", "ieth"}; break;
    case 1: rule = Rule{"one", "first"}; break;
    case 2: rule = Rule{"two", "second"}; break;
    case 3: rule = Rule{"three", "third"}; break;
    case 5: rule = Rule{"five", "fifth"}; break;
    case 8: rule = Rule{"eight", "eighth"}; break;
    case 9: rule = Rule{"nine", "ninth"}; break;
    // 4, 6 and 7 need no change of stem: "four" becomes "fourth".
    default: break;
  }
  if (rule) {
    if (auto out = replaceEnding(rule->ending, rule->replacement)) return *out;
  }
  return w + "th";
}

// Keeps the characters for which keep() holds, by scalar.
icu::UnicodeString filterScalars(const icu::UnicodeString& s, bool (*keep)(UChar32)) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    if (keep(c)) out.append(c);
    i += U16_LENGTH(c);
  }
  return out;
}

// Wider than the ASCII digits: characters such as "½" have a numeric type and are kept too.
// parseUInt64 then refuses them, so an ordinal of "2½" comes back as written.
bool isNumberScalar(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }
bool isNumberOrMinus(UChar32 c) { return c == '-' || isNumberScalar(c); }

// Separates by grapheme rather than by code unit, so a letter stays together with its combining
// accents: "AB1" gives "A B 1".
std::string interpretCharacters(const icu::UnicodeString& c) {
  std::string out;
  bool first = true;
  text::forEachGrapheme(c, [&](int32_t s, int32_t e) {
    if (!first) out += ' ';
    first = false;
    out += toUtf8(icu::UnicodeString(c, s, e - s));
  });
  return out;
}

// Plain 1 to 19 come from the table. Zero, negatives and larger numbers go through their cardinal
// words, giving "zeroth", "minus third" and "twentieth".
std::string ordinalOf(std::uint64_t magnitude, bool negative) {
  if (!negative && magnitude >= 1 && magnitude <= 19)
    return std::string(kOrdinalWords[static_cast<std::size_t>(magnitude)]);
  return addOrdinalSuffix(magnitudeWords(magnitude, negative), magnitude);
}

// Dropping the other characters first lets grouped numbers through: "1,234" is read as 1234.
std::string interpretCardinal(const icu::UnicodeString& c) {
  icu::UnicodeString kept = filterScalars(c, isNumberOrMinus);
  if (auto n = text::parseInt64(kept)) return words(*n);
  return toUtf8(c);
}

// Letters are dropped before parsing, so "21st" is read as 21 and spoken "twenty-first".
std::string interpretOrdinal(const icu::UnicodeString& c) {
  icu::UnicodeString kept = filterScalars(c, isNumberScalar);
  if (auto n = parseUInt64(kept)) return ordinalOf(*n, false);
  return toUtf8(c);
}

std::string interpretDigits(const icu::UnicodeString& c) {
  std::string out;
  for (int32_t i = 0; i < c.length(); ++i) {
    char16_t ch = c[i];
    if (ch >= u'0' && ch <= u'9') {
      if (!out.empty()) out += ' ';
      out += digitWords[ch - u'0'];
    }
  }
  return out;
}

// Punctuation and spaces vanish and the digits are read singly: "555-0199" gives "five five five
// zero one nine nine".
std::string interpretTelephone(const icu::UnicodeString& c) {
  return interpretDigits(filterScalars(c, isNumberScalar));
}

// Takes the runs of digits in text order, whatever separates them: "2024-03-05" gives 2024, 3, 5.
// Which one is the year or the month is decided later by the format.
std::vector<std::int64_t> extractDateComponents(const icu::UnicodeString& c) {
  static const auto& digitPattern = *new auto(text::compilePattern(u"\\d+"));
  std::vector<std::int64_t> out;
  UErrorCode st = U_ZERO_ERROR;
  // The matcher refers to c without copying it, so c has to stay alive and unchanged while the
  // matcher is in use.
  std::unique_ptr<icu::RegexMatcher> m(digitPattern->matcher(c, st));
  while (m->find(st) && U_SUCCESS(st)) {
    if (auto n = text::parseInt64(m->group(st))) out.push_back(*n);
  }
  return out;
}

// An empty result means the date does not fit the format, and interpretDate then returns the
// content. For "dmy", 5, 3, 2024 gives "fifth March twenty twenty-four".
std::string formatDate(const std::vector<std::int64_t>& c, const std::string& format) {
  auto month = [](std::int64_t k) -> std::optional<std::string> {
    if (k < 1 || k > 12) return std::nullopt;
    return std::string(kMonthNames[static_cast<std::size_t>(k)]);
  };
  auto join = [](std::initializer_list<std::optional<std::string>> parts) -> std::string {
    std::string out;
    for (const auto& p : parts) {
      // One missing part voids the whole date, so a month of 13 does not yield a phrase with a
      // gap.
      if (!p) return std::string();
      if (!out.empty()) out += ' ';
      out += *p;
    }
    return out;
  };
  // Each format checks the count before it indexes the components; extra components are ignored.
  auto need = [&](std::size_t n) { return c.size() >= n; };
  if (format == "dmy") return need(3) ? join({ordinalWord(c[0]), month(c[1]), interpretYear(c[2])}) : "";
  if (format == "ymd") return need(3) ? join({interpretYear(c[0]), month(c[1]), ordinalWord(c[2])}) : "";
  if (format == "md") return need(2) ? join({month(c[0]), ordinalWord(c[1])}) : "";
  if (format == "dm") return need(2) ? join({ordinalWord(c[0]), month(c[1])}) : "";
  if (format == "y") return need(1) ? interpretYear(c[0]) : "";
  if (format == "m") return need(1) ? join({month(c[0])}) : "";
  if (format == "d") return need(1) ? ordinalWord(c[0]) : "";
  // Month, day, year serves both "mdy" and formats not listed above.
  return need(3) ? join({month(c[0]), ordinalWord(c[1]), interpretYear(c[2])}) : "";
}

std::string interpretDate(const icu::UnicodeString& c, const std::optional<std::string>& format) {
  std::vector<std::int64_t> components = extractDateComponents(c);
  if (components.empty()) return toUtf8(c);
  std::string f = "mdy";
  if (format) {
    icu::UnicodeString lower = fromUtf8(*format);
    // The root locale keeps the result independent of the machine's language settings.
    lower.toLower(icu::Locale::getRoot());
    f = toUtf8(lower);
  }
  std::string out = formatDate(components, f);
  return out.empty() ? toUtf8(c) : out;
}

// Splits at colons and uses the first two numbers as hour and minute: "9:00" gives "nine o'clock",
// "7:05" gives "seven oh five" and "12:30" gives "twelve thirty". With fewer than two numbers the
// content is returned.
std::string interpretClockTime(const icu::UnicodeString& c) {
  std::vector<std::int64_t> values;
  int32_t start = 0;
  while (start <= c.length()) {
    int32_t colon = c.indexOf(u':', start);
    int32_t end = colon < 0 ? c.length() : colon;
    if (end > start) {
      if (auto n = text::parseInt64(text::trimSpacesAndTabs(icu::UnicodeString(c, start, end - start)))) {
        values.push_back(*n);
      }
    }
    if (colon < 0) break;
    start = colon + 1;
  }
  if (values.size() < 2) return toUtf8(c);
  std::int64_t h = values[0], m = values[1];
  if (m == 0) return words(h) + " o'clock";
  if (m >= 1 && m <= 9) return words(h) + " oh " + words(m);
  return words(h) + " " + words(m);
}

// Returns the number captured by the first match. Zero also stands for no match, which suits
// interpretDuration because it leaves out zero parts anyway.
std::int64_t firstGroupValue(const icu::RegexPattern& pattern, const icu::UnicodeString& c) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(c, st));
  if (!m->find(st) || U_FAILURE(st)) return 0;
  return text::parseInt64(m->group(1, st)).value_or(0);
}

// An apostrophe marks minutes and a double quote seconds, each searched for on its own, so either
// may be absent: 5'30" gives "five minutes thirty seconds" and 1' gives "one minute".
std::string interpretDuration(const icu::UnicodeString& c) {
  static const auto& minutePattern = *new auto(text::compilePattern(u"(\\d+)'"));
  static const auto& secondPattern = *new auto(text::compilePattern(u"(\\d+)\""));
  std::int64_t minutes = firstGroupValue(*minutePattern, c);
  std::int64_t seconds = firstGroupValue(*secondPattern, c);
  std::string out;
  if (minutes >= 1) out = words(minutes) + (minutes == 1 ? " minute" : " minutes");
  if (seconds >= 1) {
    if (!out.empty()) out += ' ';
    out += words(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return out.empty() ? toUtf8(c) : out;
}

std::string interpretTime(const icu::UnicodeString& c) {
  // Quote marks are tested before the colon, so content holding both is read as a duration.
  if (c.indexOf(u'\'') >= 0 || c.indexOf(u'"') >= 0) return interpretDuration(c);
  if (c.indexOf(u':') >= 0) return interpretClockTime(c);
  return toUtf8(c);
}

// Halves and quarters have their own names; other denominators use the ordinal, with "s" unless
// the numerator is 1: 1/3 is "one third", 2/3 is "two thirds". The caller ensures d is at least 1.
std::string spellFraction(std::int64_t n, std::int64_t d) {
  if (d == 2) return n == 1 ? "one half" : words(n) + " halves";
  if (d == 4) return n == 1 ? "one quarter" : words(n) + " quarters";
  return words(n) + " " + ordinalWord(d) + (n == 1 ? "" : "s");
}

std::optional<std::string> parseFractionPart(const icu::UnicodeString& s) {
  std::vector<icu::UnicodeString> pieces;
  int32_t start = 0;
  while (true) {
    int32_t slash = s.indexOf(u'/', start);
    int32_t end = slash < 0 ? s.length() : slash;
    if (end > start) pieces.emplace_back(s, start, end - start);
    if (slash < 0) break;
    start = slash + 1;
  }
  // Exactly two parts are required, so "1/2/3" is not taken for a fraction.
  if (pieces.size() != 2) return std::nullopt;
  auto n = text::parseInt64(text::trimSpacesAndTabs(pieces[0]));
  auto d = text::parseInt64(text::trimSpacesAndTabs(pieces[1]));
  if (!n || !d || *d < 1) return std::nullopt;
  return spellFraction(*n, *d);
}

std::string interpretFraction(const icu::UnicodeString& c) {
  icu::UnicodeString spaced(c);
  // A plus sign counts as a space, and empty pieces are skipped below, so "1 1/2", "1+1/2" and "1
  // + 1/2" all give "one and one half".
  spaced.findAndReplace(u"+", u" ");
  std::vector<icu::UnicodeString> pieces;
  int32_t start = 0;
  while (true) {
    int32_t sp = spaced.indexOf(u' ', start);
    int32_t end = sp < 0 ? spaced.length() : sp;
    if (end > start) pieces.emplace_back(spaced, start, end - start);
    if (sp < 0) break;
    start = sp + 1;
  }
  if (pieces.size() == 2) {
    auto whole = text::parseInt64(pieces[0]);
    auto part = parseFractionPart(pieces[1]);
    if (whole && part) return words(*whole) + " and " + *part;
  }
  // Starts again from the unsplit content, because spaces round the slash break the split above:
  // "3 / 4" makes three pieces there but reads here as "three quarters".
  if (auto part = parseFractionPart(c)) return *part;
  return toUtf8(c);
}

}  // namespace

std::string ordinalWord(std::int64_t n) { return ordinalOf(magnitudeOf(n), n < 0); }

std::string interpretYear(std::int64_t y) {
  // Only four-digit years are split into two pairs; others are read as plain numbers.
  if (y < 1000 || y > 9999) return words(y);
  std::int64_t hi = y / 100, lo = y % 100;
  if (lo == 0) return y == 2000 ? "two thousand" : words(hi) + " hundred";
  // Has to precede the "oh" rule, which would turn 2005 into "twenty oh five". From 2010 on the
  // pairs are used again: 2024 is "twenty twenty-four".
  if (y >= 2001 && y <= 2009) return "two thousand " + words(lo);
  if (lo >= 1 && lo <= 9) return words(hi) + " oh " + words(lo);
  return words(hi) + " " + words(lo);
}

std::string interpret(std::string_view content, std::string_view interpretAs, const std::optional<std::string>& format) {
  icu::UnicodeString kindText = text::trimSpacesAndTabs(fromUtf8(interpretAs));
  // Kinds match in any letter case. Under a Turkish locale the "I" of "DIGITS" would become a
  // dotless i and miss its branch, hence the root locale.
  kindText.toLower(icu::Locale::getRoot());
  const std::string kind = toUtf8(kindText);
  const icu::UnicodeString c = text::trimSpacesAndTabs(fromUtf8(content));
  if (kind == "characters" || kind == "spell-out") return interpretCharacters(c);
  if (kind == "cardinal" || kind == "number") return interpretCardinal(c);
  if (kind == "ordinal") return interpretOrdinal(c);
  if (kind == "digits") return interpretDigits(c);
  if (kind == "date") return interpretDate(c, format);
  if (kind == "time") return interpretTime(c);
  if (kind == "telephone") return interpretTelephone(c);
  if (kind == "fraction") return interpretFraction(c);
  // Returns the argument itself rather than c, so an unknown kind keeps its outer spaces.
  return std::string(content);
}

}  // namespace SayAsInterpreter
}  // namespace vornic
