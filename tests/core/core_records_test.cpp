#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/patience.h"
#include "vornic/core/asr_constants.h"
#include "vornic/core/asr_performance_metrics.h"
#include "vornic/core/json_text.h"
#include "vornic/core/progress_emitter.h"
#include "vornic/core/string_utils.h"
#include "vornic/core/system_info.h"

namespace vornic {
namespace {

std::vector<double> drain(const AsyncStream<double>& stream) {
  std::vector<double> values;
  while (auto v = stream.next()) values.push_back(*v);
  return values;
}

TEST(ProgressEmitterTest, SessionStartsAtZeroClampsAndFinishesAtOne) {
  ProgressEmitter emitter;
  emitter.report(0.3);  // no stream yet: dropped
  auto stream = emitter.ensureSession();
  EXPECT_TRUE(emitter.ensureSession().sameStream(stream));
  emitter.report(-0.5);
  emitter.report(0.25);
  emitter.report(1.7);
  emitter.finishSession();
  emitter.finishSession();
  EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 0.0, 0.25, 1.0, 1.0}));
  // A new session starts over at 0.0.
  auto next = emitter.ensureSession();
  EXPECT_FALSE(next.sameStream(stream));
  EXPECT_EQ(next.next(), 0.0);
}

TEST(ProgressEmitterTest, FailureEndsTheReaderWithTheError) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  std::thread reader([&] {
    EXPECT_EQ(stream.next(), 0.0);
    EXPECT_THROW(stream.next(), std::runtime_error);
  });
  emitter.failSession(std::make_exception_ptr(std::runtime_error("boom")));
  reader.join();
  emitter.failSession(nullptr);  // harmless without a session
}

// A session let go under a lock of the caller's own is ended later: meanwhile no report reaches
// it and the next session is a new stream; only the later call runs its termination handler.
TEST(ProgressEmitterTest, ASessionLetGoEndsItsStreamOnlyWhenToldTo) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  int ended = 0;
  stream.setOnTermination([&] { ++ended; });
  const auto end = emitter.endSessionLater(nullptr);
  emitter.report(0.5);
  EXPECT_FALSE(emitter.ensureSession().sameStream(stream));
  EXPECT_EQ(ended, 0);
  end();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 1.0}));

  auto failing = emitter.ensureSession();
  const auto fail = emitter.endSessionLater(std::make_exception_ptr(std::runtime_error("boom")));
  fail();
  EXPECT_EQ(failing.next(), 0.0);
  EXPECT_THROW(failing.next(), std::runtime_error);
  emitter.endSessionLater(nullptr)();  // harmless without a session
}

// Before: the emitter dropped its copy of the stream under its lock; where the caller kept none,
// that ended the stream and ran the termination handler with the lock held, and a handler (or
// another thread it waited for) that reported progress waited for the emitter for ever.
TEST(ProgressEmitterTest, TheTerminationHandlerRunsWithTheEmitterFree) {
  ProgressEmitter emitter;
  std::atomic<int> free{0};
  const auto endWithTheEmitterFree = [&] {
    auto reported = std::make_shared<std::atomic<bool>>(false);
    std::thread([&emitter, reported] {
      emitter.report(0.5);
      *reported = true;
    }).detach();
    // Only a fault leaves the emitter locked this long: it then fails rather than hangs.
    if (testing::eventually([&] { return reported->load(); }, std::chrono::seconds(20))) ++free;
  };
  emitter.ensureSession().setOnTermination(endWithTheEmitterFree);
  emitter.finishSession();
  emitter.ensureSession().setOnTermination(endWithTheEmitterFree);
  emitter.endSessionLater(nullptr)();
  EXPECT_EQ(free.load(), 2);
}

TEST(PerformanceMetricsTest, SummaryAndJson) {
  ASRPerformanceMetrics m{0.0123, 0.5, 1.25, 2.0, 12.34f, 512.0f, std::nullopt};
  EXPECT_EQ(m.summary(),
            "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 0.500s\n- Decoder: 1.250s\n- Total: 2.000s\n"
            "- RTFx: 12.3x real-time\n- Peak Memory: 512.0 MB\n- GPU Utilization: N/A");
  m.gpuUtilization = 40.0f;
  EXPECT_TRUE(m.summary().ends_with("- GPU Utilization: 40.0%"));

  nlohmann::json j = m;
  EXPECT_EQ(j.size(), 7u);
  m.gpuUtilization.reset();
  j = m;
  EXPECT_FALSE(j.contains("gpuUtilization"));
  EXPECT_EQ(j.get<ASRPerformanceMetrics>(), m);
  j.erase("rtfx");
  EXPECT_THROW(j.get<ASRPerformanceMetrics>(), nlohmann::json::exception);
}

// The writer for outside values: whole, it writes what dump() writes; cut, a prefix that ends
// on a character and says it goes on; nested deep, it neither recurses nor keeps more levels
// than the bytes it may write.
TEST(JsonTextTest, WholeAsDumpWritesCutAtACharacterAndNoRecursion) {
  for (const char* text : {R"(null)", R"(-1.5e+300)", R"("a\"\n\u0001é")", R"([])", R"({})",
                           R"({"b":[1,{"c":[true,null]},"x"],"a":{}})", R"([[[1],[]],[[{"k":"v"}]]])"}) {
    SCOPED_TRACE(text);
    const auto value = nlohmann::json::parse(text);
    EXPECT_EQ(jsonText(value), value.dump());
    EXPECT_EQ(jsonQuote(value), value.dump());
    const auto ordered = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(jsonText(ordered), ordered.dump());
  }
  const auto list = nlohmann::json::parse(R"([1234567890,"abcdefghij"])");
  EXPECT_EQ(jsonText(list, 10), "[123456789...");
  EXPECT_EQ(jsonText(list, 17), "[1234567890,\"abcd...");
  EXPECT_EQ(jsonText(list, list.dump().size()), list.dump());
  // A long string is not escaped whole, and a cut never splits a character.
  const nlohmann::json accents(std::string(1 << 20, 'x') + "\u00e9");
  EXPECT_EQ(jsonQuote(accents), "\"" + std::string(39, 'x') + "...");
  EXPECT_EQ(jsonText(nlohmann::json("ééé"), 4), "\"é...");
  const nlohmann::json key = nlohmann::json::parse(R"({"ééé":1})");
  EXPECT_EQ(jsonText(key, 5), "{\"é...");

  const std::string deep = std::string(100000, '[') + "7" + std::string(100000, ']');
  const auto nested = nlohmann::json::parse(deep);
  EXPECT_EQ(jsonQuote(nested), std::string(40, '[') + "...");
  std::string whole;
  std::thread([&] { whole = jsonText(nested); }).join();
  EXPECT_EQ(whole, deep);
}

// Read shallow, a document is what the library's parse gives down to the levels asked for, the
// containers at the last level kept empty; text that is not JSON fails with the library's own
// error; and a value nested deep costs no recursion.
TEST(JsonTextTest, ShallowReadKeepsTheLevelsAskedFor) {
  // A name given twice keeps its first place and takes the later value.
  const char* document =
      R"({"b":[1,{"c":[true,null]},"x"],"a":{},"b":"again","n":-2.5e3,"k":"x","k":[[1]],"o":{"p":1,"q":[2],"p":3}})";
  EXPECT_EQ(parseShallow<nlohmann::ordered_json>(document, 0).dump(), "{}");
  EXPECT_EQ(parseShallow<nlohmann::ordered_json>(document, 1).dump(),
            R"({"b":"again","a":{},"n":-2500.0,"k":[],"o":{}})");
  EXPECT_EQ(parseShallow<nlohmann::ordered_json>(document, 2).dump(),
            R"({"b":"again","a":{},"n":-2500.0,"k":[[]],"o":{"p":3,"q":[]}})");
  EXPECT_EQ(parseShallow<nlohmann::ordered_json>(document, 3), nlohmann::ordered_json::parse(document));
  const char* nested = R"([1,{"c":[true,null,{"d":[]}]},["x",[2]],{}])";
  EXPECT_EQ(parseShallow<nlohmann::json>(nested, 1).dump(), R"([1,{},[],{}])");
  EXPECT_EQ(parseShallow<nlohmann::json>(nested, 2).dump(), R"([1,{"c":[]},["x",[]],{}])");
  EXPECT_EQ(parseShallow<nlohmann::json>(nested, 4), nlohmann::json::parse(nested));
  EXPECT_EQ(parseShallow<nlohmann::ordered_json>(nested, 4), nlohmann::ordered_json::parse(nested));
  EXPECT_EQ(parseShallow<nlohmann::json>("\"t\"", 0), "t");

  for (const char* text : {"", "{", "[1] 2", "[1e999]", R"({"a" 1})", "[[[[[[[[[[[[[[[[[[[[x]]]]]]]]]]]]]]]]]]]]"}) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      ADD_FAILURE() << nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      expected = e.what();
    }
    try {
      parseShallow<nlohmann::ordered_json>(text, 1);
      ADD_FAILURE() << "read";
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }

  const std::string deep = std::string(100000, '[') + "7" + std::string(100000, ']');
  nlohmann::json kept;
  std::thread([&] { kept = parseShallow<nlohmann::json>(deep, 3); }).join();
  EXPECT_EQ(kept.dump(), "[[[[]]]]");
}

TEST(ASRConstantsTest, EncoderFrames) {
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(240000), 188);
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(1), 1);
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(0), 0);
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(1280), 1);
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(1281), 2);
  EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
}

TEST(StringUtilsTest, LevenshteinOverGraphemes) {
  struct Case {
    std::string a, b;
    int d;
  };
  for (const auto& c : std::vector<Case>{{"", "abc", 3},
                                         {"abc", "", 3},
                                         {"kitten", "sitting", 3},
                                         {"ab", "ba", 2},
                                         {"Word", "word", 1},
                                         {"caf\xC3\xA9", "cafe\xCC\x81", 0},       // composed vs decomposed é
                                         {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "", 1}}) {  // one emoji cluster
    EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.d) << c.a << " / " << c.b;
  }
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

TEST(SystemInfoTest, SummaryAndFallbacks) {
  std::string s = SystemInfo::summary();
  EXPECT_EQ(s.rfind("Linux ", 0), 0u) << s;
  for (const char* part : {", arch=", ", chip=", ", cores=", ", mem=", ", rosetta=false"})
    EXPECT_NE(s.find(part), std::string::npos) << s;
  EXPECT_EQ(SystemInfo::chipNameFromCpuInfo("model name\t: Fancy CPU\n"), "Fancy CPU");
  EXPECT_EQ(SystemInfo::chipNameFromCpuInfo("processor: 0\nHardware\t: BCM2835\n"), "BCM2835");
  EXPECT_EQ(SystemInfo::chipNameFromCpuInfo("processor: 0\n"), "UnknownChip");
  EXPECT_EQ(SystemInfo::formatMemoryBytes(512), "512 bytes");
  EXPECT_EQ(SystemInfo::formatMemoryBytes(24ULL << 30), "24 GB");
  EXPECT_EQ(SystemInfo::formatMemoryBytes(1536ULL << 10), "1.5 MB");
  auto rss = SystemInfo::currentResidentMemoryBytes();
  auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(rss && peak);
  EXPECT_GE(*peak, *rss);
}

TEST(SystemInfoTest, LogOnceLogsExactlyOnce) {
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { logged += SystemInfo::logOnce(AppLogger("T")) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(logged.load(), 1);
  EXPECT_FALSE(SystemInfo::logOnce(AppLogger("Other")));
}

TEST(AsyncStreamTest, AReaderThatStopsEndsTheStreamAndStopsItsWorker) {
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  std::atomic<bool> terminated{false};
  stream.setOnTermination([&] { terminated = true; });
  std::atomic<int> produced{0};
  stream.adoptWorker(vornic::ExitRule::OwnedThread([c = continuation, &produced](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      c.yield(i);
      ++produced;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c.finish();
  }));
  EXPECT_EQ(stream.next(), 0);
  stream.cancel();
  EXPECT_TRUE(terminated);
  EXPECT_EQ(stream.next(), std::nullopt);  // ended normally, buffered values dropped
  EXPECT_FALSE(continuation.yield(99));
}

TEST(AsyncStreamTest, DroppingEveryCopyJoinsTheWorker) {
  std::atomic<bool> workerEnded{false};
  AsyncStream<int>::Continuation continuation;
  {
    auto [stream, c] = AsyncStream<int>::makeStream();
    continuation = c;
    stream.adoptWorker(vornic::ExitRule::OwnedThread([c, &workerEnded](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      c.finish();
      workerEnded = true;
    }));
  }
  EXPECT_TRUE(workerEnded);
  EXPECT_TRUE(continuation.isFinished());
}

}  // namespace
}  // namespace vornic
