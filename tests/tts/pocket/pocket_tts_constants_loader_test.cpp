/*
 * Loads the constants bundle and voice prompts of the flow-matching engine from files built by
 * hand, and checks what is accepted, what is refused and with which error. A load takes its files
 * in order, the BOS embedding first, and reports the first one that is wrong. Sizes are counted in
 * whole 32-bit floats, or in frames of 1024 floats for voices. Several tests pin down that size
 * and file type are checked before reading: they run the load under a memory cap, or on another
 * thread with a time limit.
 */
#include "vornic/tts/pocket/pocket_tts_constants_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"
#include "vornic/tts/pocket/pocket_tts_voice_cloner.h"
#include "tests/tts/pocket/pocket_test_support.h"

namespace vornic {
namespace {

using testing::TempDir;
using Loader = PocketTtsConstantsLoader;

// The raw bytes of count equal floats in the machine's own byte order, four bytes each, held in a
// string used as a plain buffer.
std::string floats(size_t count, float value = 0.25f) {
  std::string bytes(count * 4, '\0');
  for (size_t i = 0; i < count; ++i) std::memcpy(bytes.data() + 4 * i, &value, 4);
  return bytes;
}

// Each test gets its own empty repository. The constants folder appears only with the first
// write(), so a test can begin with nothing there.
class PocketTtsConstantsLoaderTest : public ::testing::Test {
 protected:
  TempDir repo{"pocket-constants"};
  std::filesystem::path constants() { return repo.path() / "constants_bin"; }
  void write(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(constants());
    testing::writeFile(constants() / name, bytes);
  }
  // The smallest set of files that load() accepts: 32 floats, a table of 4001 rows by 1024
  // (4097024 floats), and a tokenizer with one piece. Calling it again also repairs whatever an
  // earlier case broke. Voice prompts are not part of it.
  void writeComplete() {
    write("bos_emb.bin", floats(32));
    write("text_embed_table.bin", floats(4097024));
    write("tokenizer.model", testing::modelBytes({{testing::kMarker + "hi", -1}}));
  }
};

TEST_F(PocketTtsConstantsLoaderTest, LoadsTheBundleAndChecksEveryFileInOrder) {
  try {
    // Nothing is written yet, so the name in the error shows which file is looked at first.
    Loader::load(repo.path());
    FAIL();
  } catch (const Loader::LoadError& e) {
    EXPECT_EQ(e.kind(), Loader::LoadError::Kind::fileNotFound);
    EXPECT_EQ(e.name(), "bos_emb");
  }
  writeComplete();
  write("bos_emb.bin", floats(32) + "xy");  // up to three extra bytes are ignored
  auto bundle = Loader::load(repo.path());
  EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
  EXPECT_EQ(bundle.textEmbedTable.size(), 4097024u);
  EXPECT_EQ(bundle.textEmbedTable.back(), 0.25f);
  // "hi" matches the piece stored as marker plus "hi", so encoding puts the word marker in front
  // of the text.
  EXPECT_EQ(bundle.tokenizer.encode("hi"), (std::vector<int>{0}));

  struct Case {
    std::string file;
    std::string bytes;
    std::string name;
    long long expected, actual;
  };
  // The actual count is in whole floats: 31 floats plus "abc" are 127 bytes, and 127 / 4 gives 31.
  std::vector<Case> cases = {
      {"bos_emb.bin", floats(33), "bos_emb", 32, 33},
      {"bos_emb.bin", floats(31) + "abc", "bos_emb", 32, 31},
      {"text_embed_table.bin", floats(4097023), "text_embed_table", 4097024, 4097023},
  };
  for (const auto& c : cases) {
    // Restores every file first, so that the one under test is the only wrong one.
    writeComplete();
    write(c.file, c.bytes);
    try {
      Loader::load(repo.path());
      ADD_FAILURE() << c.file << " of " << c.bytes.size() << " bytes accepted";
    } catch (const Loader::LoadError& e) {
      EXPECT_EQ(e.kind(), Loader::LoadError::Kind::invalidSize);
      EXPECT_EQ(e.name(), c.name);
      EXPECT_EQ(e.expected(), c.expected);
      EXPECT_EQ(e.actual(), c.actual);
    }
  }

  writeComplete();
  // As a protobuf tag, 0x0b is field 1 with wire type 3 (a group start), not the length-delimited
  // type 2 that a piece has.
  write("tokenizer.model", std::string("\x0b", 1));
  try {
    Loader::load(repo.path());
    FAIL();
  } catch (const Loader::LoadError& e) {
    EXPECT_EQ(e.kind(), Loader::LoadError::Kind::tokenizerLoadFailed);
  }
  // An empty tokenizer model is a tokenizer without pieces.
  write("tokenizer.model", "");
  EXPECT_TRUE(Loader::load(repo.path()).tokenizer.encode("anything").empty());
}

// A 64 MB file of empty pieces was accepted (1.6 GB, 7.5 s), and then every text encoded to
// no ids. Pieces are ids, ids are rows of the embedding table: a tokenizer has at most its 4001
// rows of pieces, and one whose pieces hold no text at all is refused.
TEST_F(PocketTtsConstantsLoaderTest, TokenizerPiecesAreBoundedByTheEmbeddingTable) {
  writeComplete();
  auto pieces = [](size_t count, const std::string& text) {
    std::vector<std::pair<std::string, float>> all(count, {text, -1.0f});
    return testing::modelBytes(all);
  };
  std::string emptyPieces;
  // The length 2 is given because the literal contains a zero byte, which would otherwise end the
  // string. The bytes are a piece's tag and a length of 0.
  for (int i = 0; i < 1 << 20; ++i) emptyPieces += std::string("\x0a\x00", 2);  // 2 MB of empty pieces
  // 4001 pieces of 4000 bytes each, no two alike (16 MB): 43 s and 2.1 GB to load.
  std::vector<std::pair<std::string, float>> long16;
  // Each piece starts with its own number and is filled up with 'a' to 4000 bytes, which keeps
  // them all different.
  for (int i = 0; i < 4001; ++i) long16.push_back({std::to_string(i) + std::string(4000 - std::to_string(i).size(), 'a'), -1.0f});
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  // The first two cases hold only 4 bytes of text per piece, so the count alone decides. For the
  // text limit of 1048576 bytes, 4001 x 262 = 1048262 fits and 4001 x 263 = 1052263 does not.
  const Case cases[] = {
      {"4001 pieces", pieces(4001, testing::kMarker + "a"), true},
      {"4002 pieces", pieces(4002, testing::kMarker + "a"), false},
      {"a million empty pieces", emptyPieces, false},
      {"three empty pieces", pieces(3, ""), false},
      {"an empty piece beside one with text", testing::modelBytes({{"", -1}, {testing::kMarker + "hi", -1}}), true},
      // The pieces' text is bounded too: 1 MiB in all.
      {"4001 pieces of 262 bytes", pieces(4001, std::string(262, 'a')), true},
      {"4001 pieces of 263 bytes", pieces(4001, std::string(263, 'a')), false},
      {"16 MB of long pieces", testing::modelBytes(long16), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("tokenizer.model", c.bytes);
    if (c.accepted) {
      EXPECT_FALSE(Loader::load(repo.path()).tokenizer.pieces().empty());
      continue;
    }
    try {
      Loader::load(repo.path());
      ADD_FAILURE() << "accepted";
    } catch (const Loader::LoadError& e) {
      EXPECT_EQ(e.kind(), Loader::LoadError::Kind::tokenizerLoadFailed);
    }
  }
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceFileSizes) {
  struct Case {
    size_t values;
    bool loads;
    long long expected, actual;
  };
  // The unit of the error depends on the fault: too long is told in frames (251 against 250), less
  // than one frame in values (1023 against 1024).
  std::vector<Case> cases = {
      {1024 * 250, true, 0, 0}, {1024 * 125, true, 0, 0}, {1024 * 251, false, 250, 251},
      {1023, false, 1024, 1023}, {0, false, 1024, 0},
  };
  for (const auto& c : cases) {
    write("alba_audio_prompt.bin", floats(c.values));
    try {
      auto voice = Loader::loadVoice("alba", repo.path());
      // Reached only when the load succeeded, so a case that should have been refused fails here;
      // the handler below checks the reverse.
      EXPECT_TRUE(c.loads) << c.values;
      EXPECT_EQ(voice.promptLength, static_cast<int>(c.values / 1024));
      EXPECT_EQ(voice.audioPrompt.size(), c.values);
    } catch (const Loader::LoadError& e) {
      EXPECT_FALSE(c.loads) << c.values;
      EXPECT_EQ(e.kind(), Loader::LoadError::Kind::invalidSize);
      EXPECT_EQ(e.name(), "alba_audio_prompt");
      EXPECT_EQ(e.expected(), c.expected);
      EXPECT_EQ(e.actual(), c.actual);
    }
  }
  // 1024 values and three stray bytes still load.
  write("alba_audio_prompt.bin", floats(1024) + "abc");
  EXPECT_EQ(Loader::loadVoice("alba", repo.path()).promptLength, 1);
}

TEST_F(PocketTtsConstantsLoaderTest, OversizedFilesAreRefusedUnread) {
  // Before, every file was read whole before its size rule: a sparse 3 GiB file took 3 GiB.
  constexpr uint64_t huge = uint64_t{3} << 30;
  struct Case {
    std::string file;
    std::function<void()> load;
    std::string message;
  };
  const auto path = [&](const std::string& name) { return (constants() / name).string(); };
  // 3 GiB is 3221225472 bytes, thus 805306368 floats, thus 786432 frames of 1024. The messages
  // carry these numbers, so the size is known without reading the content.
  const std::vector<Case> cases = {
      {"bos_emb.bin", [&] { Loader::load(repo.path()); }, "Invalid size of bos_emb: expected 32, got 805306368"},
      {"text_embed_table.bin", [&] { Loader::load(repo.path()); },
       "Invalid size of text_embed_table: expected 4097024, got 805306368"},
      {"tokenizer.model", [&] { Loader::load(repo.path()); },
       "Tokenizer failed to load: tokenizer.model of 3221225472 bytes, more than the 67108864 a tokenizer model may "
       "have"},
      {"alba_audio_prompt.bin", [&] { Loader::loadVoice("alba", repo.path()); },
       "Invalid size of alba_audio_prompt: expected 250, got 786432"},
      {"cloned.bin", [&] { PocketTtsVoiceCloner::loadVoice(path("cloned.bin")); },
       "Processing failed: Voice file too large: 786432 frames (max 250)"},
  };
  for (const auto& c : cases) {
    writeComplete();
    // writeComplete() leaves voice prompts alone, so this one is put back separately after the
    // case that makes it huge.
    write("alba_audio_prompt.bin", floats(1024));
    testing::writeSparseFile(path(c.file), huge);
    // Comparing the whole message tells a refusal by size from a read that merely ran out of
    // memory under the 256 MiB cap.
    EXPECT_EQ(testing::messageWithMemoryCap(size_t{256} << 20, c.load), c.message) << c.file;
  }
}

TEST_F(PocketTtsConstantsLoaderTest, FilesAreReadAtTheirOwnSize) {
  // Before, a small tokenizer model was read into a zeroed buffer of the 64 MiB cap: the table
  // (16 MB) and that buffer did not fit in 48 MiB.
  writeComplete();
  write("alba_audio_prompt.bin", floats(1024));
  EXPECT_EQ(testing::messageWithMemoryCap(size_t{48} << 20,
                                          [&] {
                                            Loader::load(repo.path());
                                            Loader::loadVoice("alba", repo.path());
                                          }),
            "(no error)");
}

// Before, a FIFO in place of the tokenizer model or a voice prompt blocked the load for ever:
// opening one for reading waits for a writer.
TEST_F(PocketTtsConstantsLoaderTest, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  for (const char* file : {"tokenizer.model", "alba_audio_prompt.bin"}) {
    writeComplete();
    write("alba_audio_prompt.bin", floats(1024));
    const auto fifo = constants() / file;
    // mkfifo fails when the name already exists.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Needs a thread of its own: a deferred task would never become ready in wait_for and would
    // run, and block, inside get().
    auto loading = std::async(std::launch::async, [&]() -> std::string {
      try {
        Loader::load(repo.path());
        // Reached only in the second round; a FIFO as tokenizer model already stops the load
        // above.
        Loader::loadVoice("alba", repo.path());
        return "(no error)";
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    if (loading.wait_for(testing::generous(std::chrono::seconds(60))) != std::future_status::ready) {
      ADD_FAILURE() << file << ": the load blocked";
      // A writer lets the blocked open go on, so that the test ends.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // A non-blocking open for writing fails when no reader is waiting, so there may be no
      // descriptor to close.
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(loading.get(), "filesystem error: Cannot open: Operation not supported [" + fifo.string() + "]") << file;
    // Left in place, it would hold up the next writeComplete(), since opening a FIFO for writing
    // waits for a reader.
    std::filesystem::remove(fifo);
  }
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceNamesAreCleanedToPlainNames) {
  write("alba_audio_prompt.bin", floats(1024));
  // Two frames against one for "alba", so the prompt length tells which file was read.
  write("x_audio_prompt.bin", floats(2048));
  EXPECT_EQ(Loader::loadVoice("al-ba!", repo.path()).promptLength, 1);
  // Dots and slashes cannot leave the folder: "../x" reads "x".
  EXPECT_EQ(Loader::loadVoice("../x", repo.path()).promptLength, 2);
  // Letters outside ASCII, digits and underscores are kept.
  EXPECT_EQ(Loader::cleanVoiceName("caf\xC3\xA9_2"), "caf\xC3\xA9_2");
  try {
    Loader::loadVoice("?!./", repo.path());
    FAIL();
  } catch (const Loader::LoadError& e) {
    EXPECT_EQ(e.kind(), Loader::LoadError::Kind::fileNotFound);
    // Nothing is left of this name after cleaning, so the error quotes it as it was given; a
    // usable name with no file, as below, is reported by its file name without the extension.
    EXPECT_EQ(e.name(), "invalid voice name: ?!./");
  }
  try {
    Loader::loadVoice("nobody", repo.path());
    FAIL();
  } catch (const Loader::LoadError& e) {
    EXPECT_EQ(e.name(), "nobody_audio_prompt");
  }
}

TEST(PocketTTSErrorTest, Descriptions) {
  EXPECT_STREQ(PocketTTSError::downloadFailed("x").what(), "Download failed: x");
  EXPECT_STREQ(PocketTTSError::corruptedModel("x").what(), "Model x is corrupted");
  EXPECT_STREQ(PocketTTSError::modelNotFound("x").what(), "Model x not found");
  EXPECT_STREQ(PocketTTSError::processingFailed("x").what(), "Processing failed: x");
}

}  // namespace
}  // namespace vornic
