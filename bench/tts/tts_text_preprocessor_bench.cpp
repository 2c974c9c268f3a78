// Preprocessing throughput, in characters per second, over a mixed English text of about
// 100 KB (numbers, money, times, units, abbreviations), side by side with espeak-ng's
// text-to-phoneme front end (`espeak-ng -q -x`) on the same text.
//
//   bench_tts_text_preprocessor [--kb N] [--rounds N] [--espeak PATH]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vornic/tts/text/tts_text_preprocessor.h"

// Generates a fixed-seed English text and times the preprocessor on it in this process, then
// writes the same text to a temporary file and times a complete espeak-ng process reading it. Each
// side keeps its fastest round, and one character count serves both speeds, so the printed ratio
// is purely a ratio of times. When espeak-ng cannot be run or fails, the first result is still
// printed and the comparison is left out.
extern char** environ;

namespace {

// Adds pairs of one filled template and one plain sentence until the target is reached, so the
// text overshoots by at most one pair. The constant seed makes repeated runs of one build measure
// the same text.
std::string mixedText(std::size_t targetBytes) {
  const std::vector<std::string> plain = {
      "The committee met on Tuesday to review the plan.",
      "She walked along the river, thinking about the trip ahead.",
      "Nobody expected the weather to change so quickly.",
      "He said the results were better than anyone had hoped.",
      "The library closes early during the summer months.",
  };
  // Placeholders: {n} is 1 to 2500, {d} one digit, {c} two digits from 10 to 99, {h} 1 to 12 and
  // {m} 00 to 59. So "${d}.{c}" can become "$7.45".
  const std::vector<std::string> templates = {
      "The ticket cost ${d}.{c} and the hotel was ${n} per night.",
      "We left at {h}:{m} and arrived by {h}:{m}, about {n} km later.",
      "Mr. Smith bought {n} lbs of apples and {n} kg of flour, e.g. for baking.",
      "The tank holds {n} gal, i.e. roughly {n} l, at {n} °C.",
      "Dr. Jones ran {n}.{c} mi in {n} min vs. {n} min last year, etc.",
      "Prices rose {n}% from 1,{d}{d}{d} to 2,{d}{d}{d} units in the 1990s.",
      "Add {n} tsp of salt, {n} tbsp of oil and {n} ml of water.",
      "The board is {n} ft long and {n} in wide; it weighs {n} oz.",
      "Revenue reached €{n} million, while costs were £{n}.{c}.",
      "Only one in ten visitors stayed past {h}:{m} on St. Patrick's Day.",
  };
  std::mt19937 rng(42);
  auto pick = [&](int lo, int hi) { return std::to_string(std::uniform_int_distribution<int>(lo, hi)(rng)); };
  std::string out;
  while (out.size() < targetBytes) {
    const std::string& t = templates[rng() % templates.size()];
    std::string s;
    // One pass from left to right: a placeholder is three bytes, so its branch adds 2 to i and the
    // loop adds the third. Near the end of the template compare clips to what is left, which then
    // simply does not match.
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t.compare(i, 3, "{n}") == 0) {
        s += pick(1, 2500), i += 2;
      } else if (t.compare(i, 3, "{d}") == 0) {
        s += pick(0, 9), i += 2;
      } else if (t.compare(i, 3, "{c}") == 0) {
        s += pick(10, 99), i += 2;
      } else if (t.compare(i, 3, "{h}") == 0) {
        s += pick(1, 12), i += 2;
      } else if (t.compare(i, 3, "{m}") == 0) {
        int m = std::uniform_int_distribution<int>(0, 59)(rng);
        // Minutes keep two digits: 7 becomes "07", so a time reads "9:07".
        s += (m < 10 ? "0" : "") + std::to_string(m), i += 2;
      } else {
        s += t[i];
      }
    }
    // About one pair in four ends its line; the others run on after a space.
    out += s + ' ' + plain[rng() % plain.size()] + (rng() % 4 == 0 ? "\n" : " ");
  }
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes (binary 10xxxxxx): "€" is three bytes
// but one character.
std::size_t countCharacters(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// Returns wall-clock seconds from spawn to exit, so process start and data loading count too, or
// -1 if the spawn fails or the exit status is not zero. Output goes to /dev/null, which keeps
// terminal speed out of the figure.
double runEspeak(const std::string& espeak, const std::filesystem::path& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv wants mutable pointers; this named copy keeps the path alive until the spawn has used it.
  std::string file = input.string();
  std::vector<char*> argv = {const_cast<char*>(espeak.c_str()), const_cast<char*>("-q"), const_cast<char*>("-x"),
                             const_cast<char*>("-f"), file.data(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawn takes the path as given and does not search PATH. On failure it returns an error
  // number and there is no child to wait for.
  int rc = posix_spawn(&pid, espeak.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t kb = 100;
  int rounds = 5;
  std::string espeak = "/usr/bin/espeak-ng";
  // Flags are read in pairs with their values; a last flag without a value is ignored, and so is
  // an unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--kb")) kb = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--espeak")) espeak = argv[i + 1];
  }
  const std::string text = mixedText(kb * 1024);
  const std::size_t characters = countCharacters(text);

  // Warm-up builds the tables and patterns once, as a long-running service would.
  auto warm = vornic::TtsTextPreprocessor::preprocessDetailed(text.substr(0, 2000));
  double best = 1e30;
  std::size_t outputSize = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    auto result = vornic::TtsTextPreprocessor::preprocessDetailed(text);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    outputSize = result.text.size();
  }
  const double ours = characters / best;
  std::printf("input: %zu characters (%zu bytes), output %zu bytes\n", characters, text.size(), outputSize);
  std::printf("vornic TtsTextPreprocessor: %.3f s best of %d, %.0f characters/s\n", best, rounds, ours);

  auto file = std::filesystem::temp_directory_path() / ("vornic-bench-text-" + std::to_string(getpid()) + ".txt");
  // The temporary stream closes at the end of this statement, so the text is flushed before
  // espeak-ng opens the file.
  std::ofstream(file) << text;
  double espeakBest = 1e30;
  // At most three rounds here, whatever --rounds says. One failure ends the loop, and -1 then
  // marks the comparison as unavailable.
  for (int r = 0; r < std::min(rounds, 3); ++r) {
    double s = runEspeak(espeak, file);
    if (s < 0) {
      espeakBest = -1;
      break;
    }
    espeakBest = std::min(espeakBest, s);
  }
  std::filesystem::remove(file);
  if (espeakBest < 0) {
    std::printf("espeak-ng -q -x: not available at %s\n", espeak.c_str());
    return 0;
  }
  const double theirs = characters / espeakBest;
  std::printf("espeak-ng -q -x: %.3f s best of %d, %.0f characters/s\n", espeakBest, std::min(rounds, 3), theirs);
  // Above 1 means the preprocessor is faster: 0.05 s against 0.50 s prints 10.00x.
  std::printf("ratio (vornic / espeak-ng): %.2fx\n", ours / theirs);
  return 0;
}
