/*
 * Checks that speech pieces are joined into one WAV, both in memory and through a writer that puts
 * the result on disk. The in-memory join is pinned first, byte by byte, and then serves as the
 * reference for the writer: the same pieces must give the same bytes. The writer is used in the
 * order construct, append, finish. Only a successful finish puts a file at the requested name, so
 * several tests end the writer's scope before they look at the directory.
 */
#include "apps/quillo_ondrel/wav_join.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vornic::quillo {
namespace {

using vornic::testing::readFile;
using vornic::testing::TempDir;

std::uint32_t u32At(const std::vector<std::uint8_t>& b, size_t at) {
  // Reads little-endian and does not check bounds, so at + 3 must lie inside b. The top byte is
  // widened to unsigned first because a value of 0x80 or more shifted by 24 does not fit a signed
  // int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A piece whose header claims something else entirely: only its bytes after 44 count.
std::vector<std::uint8_t> piece(std::vector<std::uint8_t> audio) {
  std::vector<std::uint8_t> wav(44, 0xEE);
  wav.insert(wav.end(), audio.begin(), audio.end());
  return wav;
}

TEST(ConcatWavsWithSilenceTest, JoinsAudioAndSilenceUnderAFixedHeader) {
  const auto empty = concatWavsWithSilence({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(std::memcmp(empty.data(), "RIFF", 4), 0);
  EXPECT_EQ(u32At(empty, 4), 36u);
  EXPECT_EQ(std::memcmp(empty.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32At(empty, 16), 16u);
  // One 32-bit read covers two 16-bit fields, the earlier one in the low half.
  EXPECT_EQ(u32At(empty, 20), 1u | (1u << 16));  // PCM, mono
  EXPECT_EQ(u32At(empty, 24), 24000u);
  // 24000 samples of 2 bytes give 48000 bytes a second, hence 48 bytes for each millisecond of
  // silence below.
  EXPECT_EQ(u32At(empty, 28), 48000u);
  EXPECT_EQ(u32At(empty, 32), 2u | (16u << 16));
  EXPECT_EQ(std::memcmp(empty.data() + 36, "data", 4), 0);
  EXPECT_EQ(u32At(empty, 40), 0u);

  // Silence counts only after a piece that has audio, and a negative length adds none. The audio
  // is 2 + 48 + 4 + 2 = 56 bytes, so the whole is 100 bytes and the RIFF size is 92.
  const auto joined = concatWavsWithSilence({{piece({1, 2}), 1},
                                             {std::vector<std::uint8_t>(44, 9), 500},  // header only: nothing
                                             {piece({3, 4, 5, 6}), 0},
                                             {piece({7, 8}), -5},
                                             {{}, 100}});
  std::vector<std::uint8_t> audio = {1, 2};
  audio.insert(audio.end(), 48, 0);
  for (std::uint8_t b : {3, 4, 5, 6, 7, 8}) audio.push_back(b);
  ASSERT_EQ(joined.size(), 44 + audio.size());
  EXPECT_EQ(u32At(joined, 40), audio.size());
  EXPECT_EQ(u32At(joined, 4), 36 + audio.size());
  EXPECT_EQ(std::vector<std::uint8_t>(joined.begin() + 44, joined.end()), audio);
}

TEST(LooksLikeWavTest, NeedsTheRiffWaveMarksAndAWholeHeader) {
  std::string wav(44, '\0');
  wav.replace(0, 4, "RIFF");
  wav.replace(8, 4, "WAVE");
  EXPECT_TRUE(looksLikeWav(wav));
  EXPECT_FALSE(looksLikeWav(wav.substr(0, 43)));
  // This text is longer than 44 bytes, so it is the missing marks that reject it, not the length.
  EXPECT_FALSE(looksLikeWav("<html>not audio</html> padded to be long enough to pass"));
  EXPECT_FALSE(looksLikeWav(""));
}

TEST(WavFileWriterTest, WritesWhatTheJoinMakesAndLeavesNothingWhenNotFinished) {
  const TempDir dir{"quillo-wav"};
  const std::vector<WavPiece> pieces = {
      {piece({1, 2, 3, 4}), 1}, {std::vector<std::uint8_t>(44, 9), 100}, {piece({5, 6}), 0}, {piece({7, 8}), 2}};
  const std::string path = (dir / "joined.wav").string();
  WavFileWriter out(path, 1000);
  for (const auto& [wav, silenceMs] : pieces) out.append(wav, silenceMs);
  const auto joined = concatWavsWithSilence(pieces);
  // The returned size includes the header: 44 + 4 + 48 + 2 + 2 + 96 = 196.
  EXPECT_EQ(out.finish(), joined.size());
  EXPECT_EQ(readFile(path), std::string(joined.begin(), joined.end()));

  {
    WavFileWriter refused((dir / "long.wav").string(), 100);
    // 60 bytes of audio pass a limit of 100 although the header would bring them to 104. The
    // second 60 make 120 and are refused.
    refused.append(piece(std::vector<std::uint8_t>(60, 1)), 0);
    EXPECT_THROW(refused.append(piece(std::vector<std::uint8_t>(60, 1)), 0), std::length_error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "long.wav"));
  EXPECT_THROW(WavFileWriter(path, 1000), std::exception) << "never reuses a name";
}

std::vector<std::string> entriesOf(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Directory order is unspecified, so the names are sorted to compare with fixed lists.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports on a link itself rather than its target. A failed call gives 0, which cannot
  // match the expected 0600.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Before: the file sat at its name from the start, its header saying 0 bytes of audio, until
// the last piece was written.
TEST(WavFileWriterTest, TheFileAppearsAtItsNameOnlyComplete) {
  using Kind = PrivateOutputFile::Kind;
  for (const Kind kind : {Kind::unnamedWhenPossible, Kind::temporaryName}) {
    const bool unnamed = kind == Kind::unnamedWhenPossible;
    const TempDir dir{"quillo-wav"};
    const auto path = dir / "joined.wav";
    {
      WavFileWriter out(path.string(), 1000, kind);
      out.append(piece({1, 2, 3, 4}), 1);
      EXPECT_FALSE(std::filesystem::exists(path)) << unnamed;
      const auto whileWritten = entriesOf(dir.path());
      // Must stop the test on a mismatch, since whileWritten[0] is read next.
      ASSERT_EQ(whileWritten.size(), unnamed ? 0u : 1u) << "an unnamed file has no name at all";
      if (!unnamed) {
        EXPECT_EQ(modeOf(dir / whileWritten[0]), 0600u);
      }
      EXPECT_EQ(out.finish(), 44u + 4 + 48);
    }
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"joined.wav"}) << unnamed;
    EXPECT_EQ(modeOf(path), 0600u);
    const std::string wav = readFile(path);
    EXPECT_EQ(wav.size(), 44u + 4 + 48);
    // 0x34 is 52, the 4 audio bytes plus 48 of silence. The explicit length keeps the zero bytes
    // in the string.
    EXPECT_EQ(wav.substr(40, 4), std::string("\x34\x00\x00\x00", 4));

    // Whatever is put at the name while the file is written is neither replaced nor followed,
    // and the file leaves nothing behind.
    testing::writeFile(dir / "target", "keep");
    {
      WavFileWriter out((dir / "planted.wav").string(), 1000, kind);
      out.append(piece({1, 2}), 0);
      // The link is made after the writer has opened its file, so only finish can notice that the
      // name is taken.
      std::filesystem::create_symlink(dir / "target", dir / "planted.wav");
      EXPECT_THROW(out.finish(), std::exception) << unnamed;
    }
    EXPECT_EQ(readFile(dir / "target"), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "planted.wav"));
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"joined.wav", "planted.wav", "target"})) << unnamed;
    {
      WavFileWriter dropped((dir / "dropped.wav").string(), 1000, kind);
      dropped.append(piece({1, 2}), 0);
    }
    EXPECT_EQ(entriesOf(dir.path()).size(), 3u) << "a writer not finished leaves nothing";
  }
}

}  // namespace
}  // namespace vornic::quillo
