/*
 * Follows the .jsonl files below a root directory and turns finished assistant answers appended to
 * them into spoken summaries, announced through a hand-off file. run() first arms, recording where
 * the existing files end, then sleeps and polls until it is stopped. A poll compares each file's
 * size, device and inode with its record in files_, reads the added bytes and gives whole lines to
 * handleLine(), which has the answer summarised and synthesised, writes the hand-off file and
 * pauses. All this runs in the caller's thread without a lock, so one slow answer delays the other
 * transcripts and calls on one watcher must not overlap.
 */
#include "apps/quillo_ondrel/transcript_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <chrono>
#include <filesystem>
#include <thread>

#include "apps/quillo_ondrel/service_log.h"
#include "apps/quillo_ondrel/text_utils.h"

namespace vornic::quillo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSwitchFileMaxBytes = 4096;

// Logs what fn throws and returns normally, so a failing step does not end the watcher. It is used
// at two levels: around each file, and around the whole poll for failures of the scan itself.
template <typename Fn>
void loggingFailures(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LOG(std::string("cc-watch ") + what + " err: " + e.what());
  } catch (...) {
    LOG(std::string("cc-watch ") + what + " err: unknown error");
  }
}

// Reads a small regular file without blocking on a FIFO; nullopt when that is not possible.
std::optional<std::string> readSmallRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> content;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes(kSwitchFileMaxBytes + 1, '\0');
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.resize(static_cast<std::size_t>(n));
      content = std::move(bytes);
    }
  }
  ::close(fd);
  return content;
}

}  // namespace

// The variable must be exactly "1"; after that the switch file can only turn the watcher off. A
// file that is missing, not a regular file or not valid UTF-8 leaves it on, while readable content
// must be "1" once trimmed: "1\n" is on, "0" and an empty file are off.
bool isCCEnabled(const EnvironmentLookup& env, const std::string& switchFile) {
  const auto watch = env("QUILLO_CC_WATCH");
  if (!watch || *watch != "1") return false;
  const auto content = readSmallRegularFile(switchFile);
  if (!content || !isValidUtf8(*content)) return true;
  return trimWhitespace(*content) == "1";
}

std::vector<std::string> scanTranscriptFiles(const std::string& root) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return files;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string relative = it->path().lexically_relative(root).string();
    if (relative.size() >= 6 && relative.compare(relative.size() - 6, 6, ".jsonl") == 0) {
      files.push_back(root + "/" + relative);
    }
  }
  return files;
}

std::optional<std::string> finishedAnswerText(std::string_view line) {
  const std::string trimmed = trimWhitespace(line);
  if (trimmed.empty()) return std::nullopt;
  // With exceptions off, malformed JSON gives a discarded value, which the object test below turns
  // away too.
  const auto json = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto type = json.find("type");
  if (type == json.end() || !type->is_string() || *type != "assistant") return std::nullopt;
  const auto message = json.find("message");
  if (message == json.end() || !message->is_object()) return std::nullopt;
  const auto stop = message->find("stop_reason");
  if (stop == message->end() || !stop->is_string() || *stop != "end_turn") return std::nullopt;

  std::string text;
  const auto content = message->find("content");
  // Content that is not an array, or an array with even one element that is not an object, leaves
  // the text empty and so gives nullopt. Otherwise the text blocks are joined in order, a line
  // feed after each, and other blocks are passed over.
  if (content != message->end() && content->is_array() &&
      std::all_of(content->begin(), content->end(), [](const auto& b) { return b.is_object(); })) {
    for (const auto& block : *content) {
      const auto blockType = block.find("type");
      const auto blockText = block.find("text");
      if (blockType != block.end() && blockType->is_string() && *blockType == "text" && blockText != block.end() &&
          blockText->is_string()) {
        text += blockText->template get<std::string>() + "\n";
      }
    }
  }
  text = trimWhitespace(text);
  if (text.empty()) return std::nullopt;
  return text;
}

// 160000 bytes give 5.0; 8000 give 0.25, raised to 0.5; 2000000 give 62.5, lowered to 30.0.
double waitAfterSpeaking(std::uintmax_t wavBytes) {
  return std::clamp(static_cast<double>(wavBytes) / 32000.0, 0.5, 30.0);
}

// The content goes to a temporary file beside the target, which is then renamed over it, so a
// reader of the path finds the old content or the complete new one, never a part. On failure the
// temporary file is removed and an earlier hand-off file stays as it was.
bool writeHandOffFile(const std::string& path, const std::string& wav, const std::string& text, double ts) {
  const nlohmann::json body = {{"wav", wav}, {"text", text}, {"ts", ts}};
  const std::string bytes = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string temporary = path + ".XXXXXX";
  const auto fail = [&](const char* what, int error) {
    LOG(std::string("cc-watch hand-off ") + what + " " + path + " failed: " + std::strerror(error));
    return false;
  };
  const int fd = ::mkstemp(temporary.data());  // 0600, created afresh
  if (fd < 0) return fail("write", errno);
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  for (std::size_t written = 0; error == 0 && written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only some of the bytes, and the loop goes on from there. One that takes
    // none without reporting an error becomes EIO, or the loop might not end.
    if (n <= 0) error = n < 0 ? errno : EIO;
    else written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return fail("write", error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return fail("rename to", error);
  }
  return true;
}

// With a block of 0 bytes pread() would return 0, which readGrownFile() takes for the end, so
// nothing would ever be read. With a line limit of 0 every line that is not empty would be
// dropped.
void TranscriptReadLimits::validate() const {
  if (readBlockBytes < 1) throw std::invalid_argument("TranscriptReadLimits.readBlockBytes must be at least 1");
  if (maxLineBytes < 1) throw std::invalid_argument("TranscriptReadLimits.maxLineBytes must be at least 1");
}

std::string TranscriptReadLimits::describe() const {
  return "readBlockBytes=" + std::to_string(readBlockBytes) + " maxLineBytes=" + std::to_string(maxLineBytes);
}

TranscriptWatcher::TranscriptWatcher(Paths paths, EnvironmentLookup env, TranscriptSpeech speech, Sleep sleep,
                                     Limits limits)
    : paths_(std::move(paths)),
      env_(std::move(env)),
      speech_(std::move(speech)),
      sleep_(std::move(sleep)),
      limits_(limits) {
  limits_.validate();
}

std::optional<std::uint64_t> TranscriptWatcher::offset(const std::string& file) const {
  auto it = files_.find(file);
  if (it == files_.end()) return std::nullopt;
  return it->second.offset;
}

std::optional<TranscriptWatcher::Followed> TranscriptWatcher::atEndOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Followed{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino)};
}

// Transcripts that already exist are recorded at their current end, so the answers in them are not
// spoken.
void TranscriptWatcher::arm() {
  for (const auto& file : scanTranscriptFiles(paths_.root)) {
    if (auto atEnd = atEndOf(file)) files_[file] = *atEnd;
  }
  LOG("cc-watch armed on " + std::to_string(files_.size()) + " transcript files");
}

void TranscriptWatcher::poll() {
  // Asked once per pass, so one poll treats all files alike. While it is off, pollFile() keeps
  // moving the records to the files' ends, so switching on does not speak what was written
  // meanwhile.
  const bool enabled = isCCEnabled(env_, paths_.switchFile);
  for (const auto& file : scanTranscriptFiles(paths_.root)) {
    // One transcript that cannot be read must not keep the others silent.
    loggingFailures("poll", [&] { pollFile(file, enabled); });
  }
}

void TranscriptWatcher::pollFile(const std::string& file, bool enabled) {
  const auto atEnd = atEndOf(file);
  if (!atEnd) return;
  auto it = files_.find(file);
  // Switched off or newly seen: followed from its end, nothing read.
  if (!enabled || it == files_.end()) {
    files_[file] = *atEnd;
    return;
  }
  Followed& followed = it->second;
  if (followed.device != atEnd->device || followed.inode != atEnd->inode) {
    // Another file renamed over it: everything in it is new.
    followed = Followed{0, atEnd->device, atEnd->inode};
  } else if (followed.offset >= atEnd->offset) {
    // Shrunk: followed from its new end.
    followed = *atEnd;
    return;
  }
  if (followed.offset < atEnd->offset) readGrownFile(file, followed, atEnd->offset);
}

void TranscriptWatcher::readGrownFile(const std::string& file, Followed& followed, std::uint64_t size) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;  // tried again at the next poll
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The path was looked up a second time by open(), so the descriptor may belong to another file
  // than the one stat() saw, where the recorded offset would mean nothing.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != followed.device ||
      static_cast<std::uint64_t>(st.st_ino) != followed.inode) {
    return;  // replaced since it was looked at: the next poll sees the new file
  }

  // Only whole lines are taken, and the offset moves past each line before it is handled: a
  // line still being written is read again whole at the next poll, and a line whose handling
  // fails is not tried again and again.
  bool dropping = followed.droppingLine;
  std::string line;
  const auto drop = [&](const std::string& why) {
    // Swapping with an empty string gives the memory back at once; clear() would keep the buffer.
    std::string().swap(line);
    dropping = true;
    LOG("cc-watch skipping a line: " + why + " file=" + fs::path(file).filename().string());
  };
  // A line too long to keep, or one there is no memory for, is given up up to its line feed,
  // whenever that comes: failing on it at every poll would silence the transcript for good.
  const auto hold = [&](std::string_view piece) {
    if (dropping) return;
    // Tested before the append, so the held line never exceeds the limit. A line of exactly
    // maxLineBytes is kept, its line feed not counted.
    if (line.size() + piece.size() > limits_.maxLineBytes) {
      return drop("more than " + std::to_string(limits_.maxLineBytes) + " bytes");
    }
    try {
      line.append(piece);
    } catch (const std::bad_alloc& e) {
      drop(std::string("no memory for it (") + e.what() + ")");
    } catch (const std::length_error& e) {
      drop(std::string("no memory for it (") + e.what() + ")");
    }
  };
  std::vector<char> block(limits_.readBlockBytes);
  // The size was taken before reading, so bytes appended meanwhile wait for the next poll and a
  // busy writer cannot keep this loop going. With a block of 4096, 5000 new bytes are asked for as
  // 4096 and then 904.
  for (std::uint64_t at = followed.offset; at < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    const ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // shrunk meanwhile, or unreadable: the next poll sees the new size
    std::string_view rest(block.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
    for (std::size_t lineFeed; (lineFeed = rest.find('\n')) != std::string_view::npos;) {
      hold(rest.substr(0, lineFeed));
      const bool take = !dropping;
      rest.remove_prefix(lineFeed + 1);
      // The position just after the line feed. If reading from 100 gives "ab\ncd", at is 105 and
      // two bytes are left, so the offset becomes 103 and "cd" is read again once its line is
      // complete.
      followed.offset = at - rest.size();
      followed.droppingLine = dropping = false;
      if (take && !line.empty() && isValidUtf8(line)) handleLine(line, file);
      line.clear();
    }
    hold(rest);
  }
  if (dropping) {
    followed.offset = size;
    followed.droppingLine = true;
  }
}

void TranscriptWatcher::handleLine(std::string_view line, const std::string& file) {
  const auto answer = finishedAnswerText(line);
  if (!answer) return;
  LOG("cc-watch end_turn len=" + std::to_string(characterCount(*answer)) +
      " file=" + fs::path(file).filename().string());
  // The summary is made and logged before ready() is asked. Each early return below gives the
  // answer up for good, because the offset has already moved past its line.
  const std::string summary = speech_.summarise(*answer);
  LOG("cc-watch summary: " + characterPrefix(summary, 80));
  if (!speech_.ready()) return;
  const auto wav = speech_.synthesize(summary);
  if (!wav) return;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  writeHandOffFile(paths_.handOffFile, *wav, summary, now);
  std::error_code ec;
  const auto bytes = fs::file_size(*wav, ec);
  // Holds up all polling, so that the next answer does not replace the hand-off file straight
  // away. A size that cannot be read counts as 0 and gives the shortest wait, 0.5.
  sleep_(waitAfterSpeaking(ec ? 0 : bytes));
}

void TranscriptWatcher::run(std::stop_token stop) {
  // Should arming fail, the polls still follow: a file without a record starts at its end there,
  // so old answers stay unspoken.
  loggingFailures("arm", [this] { arm(); });
  while (!stop.stop_requested()) {
    sleep_(0.5);
    // Asked again after the sleep, so that a stop requested during it does not start another poll.
    if (stop.stop_requested()) break;
    loggingFailures("poll", [this] { poll(); });
  }
}

}  // namespace vornic::quillo
