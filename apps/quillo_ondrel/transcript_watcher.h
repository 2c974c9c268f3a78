#pragma once
// Follows the coding assistant's conversation transcripts and speaks a summary of each
// finished answer, handing the WAV file to the front end through a small JSON file.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "apps/quillo_ondrel/service_config.h"

namespace vornic::quillo {

inline constexpr const char* CC_SPEAK_FILE = "/tmp/quillo_cc_speak.json";

// What the watcher needs of speech.
struct TranscriptSpeech {
  std::function<std::string(const std::string& answer)> summarise;
  std::function<bool()> ready;
  // The WAV file written for the summary; nullopt when synthesis failed.
  std::function<std::optional<std::string>(const std::string& summary)> synthesize;
};

// Speaking is on when QUILLO_CC_WATCH is "1" and the switch file is missing, unreadable, not a
// regular file, or holds "1" (white space around it allowed).
bool isCCEnabled(const EnvironmentLookup& env, const std::string& switchFile = CC_ENABLED_FILE);

// Full paths of every ".jsonl" file below `root`, at any depth; empty when the root cannot be
// read.
std::vector<std::string> scanTranscriptFiles(const std::string& root);

// The text of a finished assistant answer on one transcript line (its text blocks, one line
// feed after each, trimmed); nullopt for any other line.
std::optional<std::string> finishedAnswerText(std::string_view line);

// Seconds to wait after speaking a WAV file of this size: size / 32,000, within 0.5 to 30.
double waitAfterSpeaking(std::uintmax_t wavBytes);

// Writes {"wav", "text", "ts"} to a new private file beside `path` and renames it into place, so
// that a reader never sees a torn file and a link at `path` is replaced, never followed. A
// failure is logged with its reason (another user's file at the fixed name cannot be replaced).
bool writeHandOffFile(const std::string& path, const std::string& wav, const std::string& text, double ts);

// A transcript's growth is read in blocks of this size, carrying only the line not yet ended; a
// line longer than maxLineBytes, or one the process has no memory for, is dropped up to its line
// feed and logged once. Whatever a transcript grows by, the watcher holds at most one block and
// one line.
struct TranscriptReadLimits {
  std::size_t readBlockBytes = 1024 * 1024;
  std::uint64_t maxLineBytes = 64ull * 1024 * 1024;

  // Throws std::invalid_argument naming the field: both must be at least 1.
  void validate() const;
  // One line for logs: "readBlockBytes=1048576 maxLineBytes=67108864".
  std::string describe() const;
};

class TranscriptWatcher {
 public:
  struct Paths {
    std::string root;  // home + "/.claude/projects"
    std::string switchFile = CC_ENABLED_FILE;
    std::string handOffFile = CC_SPEAK_FILE;
  };
  using Limits = TranscriptReadLimits;
  using Sleep = std::function<void(double seconds)>;

  TranscriptWatcher(Paths paths, EnvironmentLookup env, TranscriptSpeech speech, Sleep sleep, Limits limits = {});

  // Takes every transcript as it is now: what exists at start is never spoken.
  void arm();
  // One poll: reads what was appended to each transcript since the last one. A transcript
  // replaced by another file (a new device or inode) is read from its start. Each transcript is
  // read on its own: what one throws is logged and the others are read all the same.
  void poll();
  // arm(), then poll every 500 ms until a stop is requested. Anything one poll throws is logged
  // and the next poll goes on: nothing the watcher meets ends the service.
  void run(std::stop_token stop);

  // The byte offset up to which a transcript has been taken into account.
  std::optional<std::uint64_t> offset(const std::string& file) const;

 private:
  // How far one transcript file has been taken into account, and which file it was (device and
  // inode). Replaced whole whenever the offset is reset, so a reset never inherits a line being
  // dropped.
  struct Followed {
    std::uint64_t offset = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool droppingLine = false;  // the offset lies inside a line that is being dropped
  };

  // The file as it is now, its offset at its size; nullopt when it cannot be looked at.
  static std::optional<Followed> atEndOf(const std::string& file);
  void pollFile(const std::string& file, bool enabled);
  void readGrownFile(const std::string& file, Followed& followed, std::uint64_t size);
  void handleLine(std::string_view line, const std::string& file);

  Paths paths_;
  EnvironmentLookup env_;
  TranscriptSpeech speech_;
  Sleep sleep_;
  Limits limits_;
  std::map<std::string, Followed> files_;
};

}  // namespace vornic::quillo
