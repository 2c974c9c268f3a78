/*
 * Exercises speech generation as a sequence of audio frames, through one-shot calls, streams,
 * sessions and the manager, against a small fixture repository on disk. Most tests load a store
 * from that repository, enter its context with withModelStore, obtain a stream or session there
 * and drain it outside. Expected frame counts follow from the fixture: once end of speech is set
 * to come at once, a chunk of five or more words gives 3 frames and a shorter one 5. Tests where a
 * mistake would hang or abort run in a guarded child process with a time limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_pocket.h"
#include "tests/support/guarded_child.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/tts/pocket/pocket_tts_manager.h"
#include "vornic/tts/pocket/pocket_tts_session.h"
#include "vornic/tts/pocket/pocket_tts_synthesizer.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
namespace S = PocketTtsSynthesizer;
using testing::TempDir;

// Gives the text of a std::exception thrown by the call, or the marker "(no error)", so one
// EXPECT_EQ checks both that it failed and why.
std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Reads until next() returns nullopt. If the stream ends with a failure, next() throws and the
// frames gathered so far are lost, so a test that needs their count must loop itself.
std::vector<S::AudioFrame> drain(const AsyncStream<S::AudioFrame>& stream) {
  std::vector<S::AudioFrame> frames;
  while (auto frame = stream.next()) frames.push_back(std::move(*frame));
  return frames;
}

// Sixty known words: two chunks of 50 and 10 tokens.
std::string sixtyWords() {
  std::string text;
  // The space goes before every repeat but the first, so the text has no leading blank: 10 repeats
  // of 6 words make 60.
  for (int i = 0; i < 10; ++i) text += std::string(i ? " " : "") + "the cat sat on the mat";
  return text;
}

// The repository is written once for the whole suite and shared by its tests, so a test that
// damages a file in it must put it back. Only the BOS values are rewritten as tests need them, by
// store() or directly.
class PocketTtsStreamingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir("pocket-stream");
    testing::writePocketRepository(repo(), {"alba", "bob"}, 4);
  }
  static void TearDownTestSuite() { delete dir; }
  static fs::path repo() { return dir->path() / "Models" / "pocket-tts"; }
  static inline TempDir* dir = nullptr;

  // End of speech at every chunk's first step (3 frames for 5+ words, 5 for fewer), or never.
  std::shared_ptr<PocketTtsModelStore> store(bool quickEnd) {
    // Must come before loadIfNeeded(), since the store takes its constants from disk at load time.
    testing::writePocketBos(repo(), quickEnd ? 3.5f : 1e6f);
    auto s = std::make_shared<PocketTtsModelStore>(dir->path());
    s->loadIfNeeded();
    return s;
  }
};

TEST_F(PocketTtsStreamingTest, StreamsEqualOneShotSynthesisFrameForFrame) {
  auto s = store(true);
  const std::string text = sixtyWords();
  auto oneShot = S::withModelStore(s, [&] { return S::synthesize(text, "alba", 0.7f, 99, false); });
  // The stream leaves the withModelStore scope before it is drained, so generation must not depend
  // on the caller's context still being there. Text, voice, temperature 0.7 and seed 99 match the
  // one-shot call, without which the samples could not be compared.
  auto frames = drain(S::withModelStore(s, [&] { return S::synthesizeStreaming(text, "alba", 0.7f, 99); }));
  ASSERT_EQ(static_cast<int>(frames.size()), oneShot.frameCount);
  // Two chunks of at least five words each, at 3 frames per chunk.
  ASSERT_EQ(frames.size(), 6u);
  std::vector<float> joined;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].chunkCount, 2);
    EXPECT_EQ(frames[i].chunkIndex, i < 3 ? 0 : 1);
    // The frame index restarts in each chunk: overall frame 4 is frame 1 of chunk 1.
    EXPECT_EQ(frames[i].frameIndex, static_cast<int>(i % 3));
    EXPECT_FALSE(frames[i].utteranceIndex.has_value());
    joined.insert(joined.end(), frames[i].samples.begin(), frames[i].samples.end());
  }
  // Compared exactly, with no tolerance: both paths must draw the same noise and carry the same
  // state from chunk to chunk.
  EXPECT_EQ(joined, oneShot.samples);
  // An empty text: one chunk of at most 25 frames.
  auto empty = drain(S::withModelStore(s, [&] { return S::synthesizeStreaming("", "alba", 0.0f, 1); }));
  EXPECT_EQ(empty.size(), 5u);  // eight spaces are a short text: five frames from end of speech
  // Called outside withModelStore on purpose: the missing context is reported by the call itself,
  // not later by next().
  EXPECT_EQ(messageOf([&] { S::synthesizeStreaming("x", "alba"); }),
            "Processing failed: PocketTtsSynthesizer requires a model store context.");
}

TEST_F(PocketTtsStreamingTest, AFailureInTheSecondChunkEndsTheStreamAfterTheFirst) {
  // The second chunk prefills to fewer positions than the first: the model fails below that.
  auto tokenizer = store(true)->constants()->tokenizer;
  auto chunks = S::chunkText(sixtyWords(), tokenizer, 50);
  ASSERT_EQ(chunks.size(), 2u);
  const auto prefill = [&](const std::string& chunk) {
    // The position reached after prefill: the 4 frames of the voice prompt plus the tokens of the
    // normalised chunk.
    return 4 + static_cast<int>(tokenizer.encode(S::normalizeText(chunk).text).size());
  };
  // Guards the premise of the test: the first chunk must start well above the failure threshold,
  // or it would fail too.
  ASSERT_GT(prefill(chunks[0]), prefill(chunks[1]) + 5);
  TempDir failing{"pocket-stream-fail"};
  const fs::path failingRepo = failing.path() / "Models" / "pocket-tts";
  testing::PocketFixtureOptions options;
  // The half puts the threshold between two whole positions. If the second chunk prefills to 14,
  // the limit is 14.5: its first step at 14 fails, while the first chunk starts above 19 and
  // passes.
  options.flowlmFailBelowPosition = static_cast<float>(prefill(chunks[1])) + 0.5f;
  testing::writePocketRepository(failingRepo, {"alba"}, 4, options);
  testing::writePocketBos(failingRepo, 3.5f);
  // Built by hand because store() loads from the shared repository, not from this failing one.
  auto s = std::make_shared<PocketTtsModelStore>(failing.path());
  s->loadIfNeeded();
  auto stream = S::withModelStore(s, [&] { return S::synthesizeStreaming(sixtyWords(), "alba", 0.0f, 1); });
  // Counted here instead of with drain(), which would lose the count when next() throws.
  int frames = 0;
  try {
    while (stream.next()) ++frames;
    FAIL() << "the stream ended without the failure after " << frames << " frames";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("fixture flowlm_step failure"), std::string::npos) << e.what();
  }
  // All 3 frames of the first chunk arrive before the error, and none of the second.
  EXPECT_EQ(frames, 3);
}

TEST_F(PocketTtsStreamingTest, AReaderThatStopsEndsGeneration) {
  // Without end of speech each chunk runs to its frame limit, so plenty of work is left when the
  // reader stops.
  auto s = store(false);
  testing::LogRecorder log;
  std::string text;
  for (int i = 0; i < 4; ++i) text += std::string(i ? ". " : "") + std::string(200, 'a' + i);  // four long chunks
  {
    auto stream = S::withModelStore(s, [&] { return S::synthesizeStreaming(text, "alba", 0.0f, 1); });
    ASSERT_TRUE(stream.next().has_value());
    stream.cancel();
    EXPECT_EQ(stream.next(), std::nullopt);  // ends normally
  }  // dropping the stream joins its worker
  int prefills = 0;
  // Each line with this prefix adds one. Reaching 4 would mean that all four chunks were started
  // despite the cancel. The stream is gone by now, so no further line can appear.
  for (const auto& line : log.lines()) prefills += line.message.rfind("KV cache prefilled", 0) == 0;
  EXPECT_LT(prefills, 4);
}

TEST_F(PocketTtsStreamingTest, SessionsSpeakTextAfterTextInOneStream) {
  auto s = store(true);
  testing::LogRecorder log;
  auto voice = s->voiceData("alba");
  // The voice is handed over at creation and prefilled there, before any text is known; the log
  // line below shows position 4 for the 4-frame prompt.
  auto session = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 5); });
  EXPECT_TRUE(log.contains("Session voice prefill at position 4"));
  session->enqueue(" \n ");  // nothing to say: no frame, no utterance
  session->enqueue("hello world");
  session->enqueue("the cat sat on the mat");
  session->finish();
  // Text after finish() is dropped without an error; the frame count below has no room for it.
  session->enqueue("too late");
  auto frames = drain(session->frames());
  // "hello world" has two words and gives 5 frames; the six-word sentence gives 3.
  ASSERT_EQ(frames.size(), 5u + 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    // The blank text took no number, so the first spoken text is utterance 0.
    EXPECT_EQ(frames[i].utteranceIndex, i < 5 ? 0 : 1);
    EXPECT_EQ(frames[i].frameIndex, static_cast<int>(i < 5 ? i : i - 5));
    EXPECT_EQ(frames[i].chunkIndex, 0);
  }
  // The decoder runs on across texts: its step counter does not restart.
  EXPECT_EQ(frames.back().samples[0], 8.0f + 1.0f);

  // A 125-frame voice is prefilled once.
  PocketTtsVoiceData stock{std::vector<float>(125 * 1024, 0.0f), 125};
  // The prompt holds 1024 floats for each of its 125 frames, and prefill advances one position per
  // frame.
  auto second = S::withModelStore(s, [&] { return S::makeSession(stock, 0.0f, 5); });
  EXPECT_TRUE(log.contains("Session voice prefill at position 125"));
}

TEST_F(PocketTtsStreamingTest, SessionsSkipTextsOfUnicodeWhiteSpaceOnly) {
  // Before, only ASCII white space was trimmed: these were spoken as 25 frames and counted.
  auto s = store(true);
  auto voice = s->voiceData("alba");
  auto session = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 5); });
  const std::vector<std::string> blanks = {
      "\u00A0",                 // no-break space
      "\u3000",                 // ideographic space
      "\u2028",                 // line separator
      "\u2029",                 // paragraph separator
      "\u0085",                 // next line
      "\u2003\t\u000B\u000C\r\n",  // em space and ASCII controls
      " \u00A0\u2028\u3000 ",   // mixed
  };
  for (const auto& blank : blanks) session->enqueue(blank);
  session->enqueue("hello world");
  // A blank between two spoken texts must not use up a number either, or the last text would be
  // utterance 2.
  session->enqueue("\u00A0");
  session->enqueue("the cat sat on the mat");
  session->finish();
  auto frames = drain(session->frames());
  ASSERT_EQ(frames.size(), 5u + 3u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].utteranceIndex, i < 5 ? 0 : 1);
}

TEST_F(PocketTtsStreamingTest, StartingASessionAgainChangesNothing) {
  // Before, a second start() waited forever for the first generation thread.
  auto s = store(true);
  auto voice = s->voiceData("alba");
  auto session = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 5); });
  // makeSession() returns a session that is already running, so even this call is a repeated
  // start; the next one comes with text queued.
  session->start();
  session->enqueue("hello world");
  session->start();
  session->finish();
  // Five frames: the text is spoken once, however many starts were asked for.
  EXPECT_EQ(drain(session->frames()).size(), 5u);
}

TEST_F(PocketTtsStreamingTest, AnObserverOfASecondStartMayCallBackIntoTheSession) {
  // Before, the warning was logged with the session's lock held: an observer that cancelled the session hung.
  const auto child = testing::runGuardedChild(
      "observer cancels",
      [&] {
        auto s = store(true);
        auto voice = s->voiceData("alba");
        // Static, so that the observer can reach it without a capture, and never deleted, so no
        // session destructor runs while the child exits.
        static auto* session = new std::shared_ptr<PocketTtsSession>;
        *session = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 5); });
        AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
          if (message == "Session already started") (*session)->cancel();
        });
        (*session)->start();
        AppLogger::setObserver(nullptr);
        // Nothing was enqueued and finish() is never called, so drain() returns only if the
        // observer's cancel took effect. Otherwise the child waits until its limit.
        return std::string(drain((*session)->frames()).empty() ? "cancelled" : "spoke");
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(child.finished) << child.log;
  EXPECT_EQ(child.report, "cancelled");
}

TEST_F(PocketTtsStreamingTest, AnObserverOfAChunkMayCallBackIntoTheSessionWhileItIsCancelled) {
  // Before, cancel() held the session's lock while it waited for the generation thread, whose chunk observer waited for that lock.
  const auto child = testing::runGuardedChild(
      "observer calls back during cancel",
      [&] {
        auto s = store(true);
        auto voice = s->voiceData("alba");
        static auto* session = new std::shared_ptr<PocketTtsSession>;
        static std::atomic<bool> observed{false};
        *session = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 5); });
        AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
          // The prefix is tested first, so other messages do not set the flag. exchange() then
          // lets only the first chunk message through, which also wakes the waiting main thread.
          if (!message.starts_with("Session chunk") || observed.exchange(true)) return;
          // Main polls every millisecond, so 300 ms is ample for it to enter cancel() and wait for
          // this very thread.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the owner is in cancel() by now
          (*session)->cancel();
          (*session)->start();
        });
        (*session)->enqueue("hello world");
        while (!observed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (*session)->cancel();
        AppLogger::setObserver(nullptr);
        // Getting here is the whole check: a deadlock between the two threads would never reach
        // this line.
        return std::string("returned");
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(child.finished) << child.log;
  EXPECT_EQ(child.report, "returned");
}

TEST_F(PocketTtsStreamingTest, AnObserverMayDropTheLastReferenceToTheSessionOnItsThread) {
  // Before, the session destroyed on its generation thread joined that thread: abort.
  const auto child = testing::runGuardedChild(
      "observer drops the session",
      [&] {
        auto s = store(true);
        auto voice = s->voiceData("alba");
        static auto* session = new std::shared_ptr<PocketTtsSession>;
        // The session is dropped only once main is done with it: main's second enqueue must not
        // meet the reset.
        static std::atomic<bool> enqueued{false};
        *session = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 5); });
        // Runs on the generation thread. It waits until main has made its last use of the pointer,
        // then drops the only reference, so the session's destructor runs on the thread it owns.
        AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
          if (!message.starts_with("Session chunk 0:")) return;
          while (!enqueued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          session->reset();
        });
        // Taken before any text is queued: the pointer may be null later, while this stream handle
        // stays usable and must still see the end.
        const auto frames = (*session)->frames();
        (*session)->enqueue("hello world");
        (*session)->enqueue("never spoken");
        enqueued = true;
        drain(frames);
        AppLogger::setObserver(nullptr);
        return std::string("ended");
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(child.finished) << child.log;
  // Tells an abort apart from a normal end, which the finished flag alone would not.
  EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << child.log;
  EXPECT_EQ(child.report, "ended");
}

TEST_F(PocketTtsStreamingTest, ALongUnbrokenTokenRunIsCutAndLaterTextsAreSpoken) {
  // Before, a chunk of more tokens than the cache holds failed the request (and ended a session).
  auto s = store(true);
  testing::LogRecorder log;
  const std::string run(600, 'a');  // one word of 609 tokens once normalised
  auto oneShot = S::withModelStore(s, [&] { return S::synthesize(run + ". hello world", "alba", 0.0f, 1, false); });
  // The cut run counts as one word and "hello world" as two, so both chunks get the 5 frames of a
  // short text.
  EXPECT_EQ(oneShot.frameCount, 5 + 5);
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Chunk 1 has 609 tokens"));
  // 471 tokens, 37 frames and the 4 positions of the voice add up to 512; the other 138 tokens of
  // the run are dropped.
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "keeping the first 471 to leave room for 37 frames"));

  auto voice = s->voiceData("alba");
  auto session = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 5); });
  session->enqueue(run);
  session->enqueue("hello world");
  session->finish();
  auto frames = drain(session->frames());
  ASSERT_EQ(frames.size(), 5u + 5u);
  EXPECT_EQ(frames.back().utteranceIndex, 1);
  // One-shot synthesis numbers chunks from 1 in its log, a session from 0.
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Session chunk 0 has 609 tokens"));
}

TEST_F(PocketTtsStreamingTest, TheMimiInitialStateIsReadOncePerModel) {
  // Before, every synthesis, stream and session read the manifest and state files again.
  auto s = store(true);
  EXPECT_EQ(S::withModelStore(s, [&] { return S::synthesize("hello", "alba", 0.0f, 1, false); }).frameCount, 5);
  const fs::path manifest = repo() / "constants_bin" / "manifest.json";
  const std::string original = testing::readFile(manifest);
  // From here on any attempt to parse the manifest again would fail, so the one-shot call, the
  // stream and the session below must all use the state already read.
  testing::writeFile(manifest, "not json");
  EXPECT_EQ(S::withModelStore(s, [&] { return S::synthesize("hello", "alba", 0.0f, 1, false); }).frameCount, 5);
  EXPECT_EQ(drain(S::withModelStore(s, [&] { return S::synthesizeStreaming("hello", "alba", 0.0f, 1); })).size(), 5u);
  auto voice = s->voiceData("alba");
  auto session = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 5); });
  session->enqueue("hello");
  session->finish();
  EXPECT_EQ(drain(session->frames()).size(), 5u);
  // The repository is shared with the other tests, whose stores would meet the broken manifest.
  testing::writeFile(manifest, original);
}

TEST_F(PocketTtsStreamingTest, CancellingOrDroppingASessionEndsItsFrames) {
  auto s = store(false);
  auto voice = s->voiceData("alba");
  auto session = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 5); });
  auto frames = session->frames();
  session->enqueue("one two three");  // 62 frames without end of speech
  session->enqueue("queued behind");
  ASSERT_TRUE(frames.next().has_value());
  session->cancel();  // returns after the current step
  int rest = 0;
  while (frames.next()) ++rest;  // ends normally
  // One of the 62 frames was already read, so 61 would mean the first text ran to its end. The
  // queued text must not be spoken either.
  EXPECT_LT(rest, 61);

  // Destroyed mid-generation: the reader still sees the end.
  auto other = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 5); });
  auto otherFrames = other->frames();
  other->enqueue("one two three");
  ASSERT_TRUE(otherFrames.next().has_value());
  other.reset();
  // Finishing this loop is the check: it would block forever if the destroyed session left its
  // stream open.
  while (otherFrames.next()) {
  }
  SUCCEED();

  // A reader that stops reading cancels the session.
  auto third = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 5); });
  third->enqueue("one two three");
  auto thirdFrames = third->frames();
  ASSERT_TRUE(thirdFrames.next().has_value());
  thirdFrames.cancel();
  third->cancel();
  // Text given to a cancelled session is ignored, and the stream stays at its end.
  third->enqueue("never spoken");
  EXPECT_EQ(thirdFrames.next(), std::nullopt);
}

TEST_F(PocketTtsStreamingTest, ManagerStatesDefaultVoiceAndFiles) {
  // The manager loads its own store, so the BOS values are set here instead of through store().
  testing::writePocketBos(repo(), 3.5f);
  PocketTtsManager manager("alba", dir->path());
  const fs::path out = dir->path() / "out.wav";
  testing::writeFile(out, "old audio");
  const std::string notInitialized = "Model PocketTTS model not initialized not found";
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(messageOf([&] { manager.synthesize("hello"); }), notInitialized);
  // Refused before anything is loaded, and the old file stays.
  EXPECT_EQ(messageOf([&] { manager.synthesizeToFile("hello", out); }), notInitialized);
  EXPECT_EQ(testing::readFile(out), "old audio");
  EXPECT_FALSE(manager.isVoiceCloningAvailable());

  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  testing::LogRecorder log;
  manager.setDefaultVoice("bob");
  auto wav = manager.synthesize("hello", std::nullopt, 0.0f, false);
  EXPECT_TRUE(log.contains("with voice 'bob'"));
  // A 44-byte WAV header plus 5 frames of 1920 samples at 2 bytes each: 19244 bytes.
  EXPECT_EQ(wav.size(), 44u + 2 * 5 * 1920);
  // A synthesis that fails (a voice nobody has) leaves the file as it was.
  EXPECT_ANY_THROW(manager.synthesizeToFile("hello", out, std::string("nobody")));
  EXPECT_EQ(testing::readFile(out), "old audio");
  manager.synthesizeToFile("hello", out, std::nullopt, 0.0f, false);
  EXPECT_EQ(fs::file_size(out), wav.size());

  manager.cleanup();
  // After cleanup() the manager refuses work with the same error as before its first initialize().
  EXPECT_EQ(messageOf([&] { manager.makeSession(); }), notInitialized);
  EXPECT_EQ(messageOf([&] { manager.synthesizeStreaming("hello"); }), notInitialized);
  manager.initialize();  // nothing to load again
  EXPECT_EQ(drain(manager.synthesizeStreaming("hello", std::nullopt, 0.0f)).size(), 5u);
}

TEST_F(PocketTtsStreamingTest, ConcurrentStreamsAndSessionsShareTheModels) {
  auto s = store(true);
  auto voice = s->voiceData("alba");
  // Made alone, before any thread starts, as the result that the concurrent runs with the same
  // seed must reproduce.
  auto reference = drain(S::withModelStore(s, [&] { return S::synthesizeStreaming(sixtyWords(), "alba", 0.7f, 3); }));
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      if (i == 2) {
        auto session = S::withModelStore(s, [&] { return S::makeSession(voice, 0.0f, 1); });
        session->enqueue("hello world");
        session->finish();
        if (drain(session->frames()).size() == 5) ++same;
        return;
      }
      auto frames = drain(S::withModelStore(s, [&] { return S::synthesizeStreaming(sixtyWords(), "alba", 0.7f, 3); }));
      // The last frame depends on the steps before it, so state leaking between streams would show
      // up there.
      if (frames.size() == reference.size() && frames.back().samples == reference.back().samples) ++same;
    });
  }
  for (auto& t : threads) t.join();
  // One for each thread: two identical streams and one session with its 5 frames.
  EXPECT_EQ(same.load(), 3);
}

}  // namespace
}  // namespace vornic
