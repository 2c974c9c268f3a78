/*
 * Checks how request bytes become a Request and how handle() turns them into a reply on a socket.
 * The parsing tests compare parseRequest() with a table, field by field. The handling tests
 * replace the operations with lambdas whose results spell out their arguments, so the reply alone
 * shows which one ran and with what. Most of them go through serve(), which plays the client on
 * the other end of a socket pair.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "apps/quillo_ondrel/request.h"
#include "tests/service/socket_client.h"

namespace vornic::quillo {
namespace {

using Op = Request::Op;
using vornic::testing::readToEnd;

TEST(RequestParseTest, FormsAndDefaults) {
  struct Case {
    std::string bytes;
    Op op;
    std::string wav, prior, text, voice;
  };
  // Expected wherever the request gives no usable voice: none at all, or one that is not a string,
  // such as 3.
  const std::string dv = "af_bella";
  // Bytes that are not one whole JSON object count as a path, trimmed at both ends, while a "wav"
  // inside JSON keeps its spaces. A path that is not valid UTF-8 comes out empty. An "op" that is
  // unknown, not a string or in the wrong case ("Speak") means transcribe, yet the other fields
  // are still read.
  std::vector<Case> cases = {
      {"/tmp/a.wav\n", Op::transcribe, "/tmp/a.wav", "", "", dv},
      {"  \t/tmp/with space.wav \r\n", Op::transcribe, "/tmp/with space.wav", "", "", dv},
      {"{not json", Op::transcribe, "{not json", "", "", dv},
      {"[\"/tmp/a.wav\"]", Op::transcribe, "[\"/tmp/a.wav\"]", "", "", dv},
      {"{\"wav\":\"/a.wav\"} trailing", Op::transcribe, "{\"wav\":\"/a.wav\"} trailing", "", "", dv},
      {std::string("\xff\xfe/tmp/a.wav"), Op::transcribe, "", "", "", dv},
      {R"({"wav":" /a.wav ","prior":"earlier text"})", Op::transcribe, " /a.wav ", "earlier text", "", dv},
      {R"({"op":"transcribe","wav":"/a.wav"})", Op::transcribe, "/a.wav", "", "", dv},
      {R"({"op":5,"wav":"/a.wav"})", Op::transcribe, "/a.wav", "", "", dv},
      {R"({"op":"Speak","text":"hi","wav":"/a.wav"})", Op::transcribe, "/a.wav", "", "hi", dv},
      {R"({"op":"whatever"})", Op::transcribe, "", "", "", dv},
      {R"({"wav":7,"prior":["x"]})", Op::transcribe, "", "", "", dv},
      {R"({"op":"speak","text":"Hello.","voice":"am_adam"})", Op::speak, "", "", "Hello.", "am_adam"},
      {R"({"op":"speak"})", Op::speak, "", "", "", dv},
      {R"({"op":"talkback","text":"Done.","voice":3})", Op::talkback, "", "", "Done.", dv},
      {"\n{\"op\":\"speak\",\"text\":\"caf\u00e9\"}\n", Op::speak, "", "", "caf\u00e9", dv},
  };
  for (const Case& c : cases) {
    Request r = parseRequest(c.bytes, dv);
    EXPECT_EQ(r.op, c.op) << c.bytes;
    EXPECT_EQ(r.wav, c.wav) << c.bytes;
    EXPECT_EQ(r.prior, c.prior) << c.bytes;
    EXPECT_EQ(r.text, c.text) << c.bytes;
    EXPECT_EQ(r.voice, c.voice) << c.bytes;
  }
}

TEST(RequestParseTest, DeeplyNestedJsonIsHandledWithoutExhaustingTheStack) {
  // The brackets balance, so this is valid JSON and "wav" must still be found. A parser that
  // recursed once per level would go 100,000 calls deep.
  std::string deep = "{\"wav\":\"/a.wav\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  Request r = parseRequest(deep, "v");
  EXPECT_EQ(r.op, Op::transcribe);
  EXPECT_EQ(r.wav, "/a.wav");
}

struct Recorded {
  std::atomic<int> calls{0};
};

// The lambdas hold a reference to rec, so it must outlive the returned Operations. The letter
// names the operation and the bar parts its arguments: path "/a.wav" with prior "p" gives
// "T[/a.wav|p]".
Operations recordingOperations(Recorded& rec) {
  Operations ops;
  ops.transcribe = [&rec](const std::string& wav, const std::string& prior) {
    ++rec.calls;
    return "T[" + wav + "|" + prior + "]";
  };
  ops.speak = [&rec](const std::string& text, const std::string& voice) {
    ++rec.calls;
    return "S[" + text + "|" + voice + "]";
  };
  ops.talkback = [&rec](const std::string& text, const std::string& voice) {
    ++rec.calls;
    return "B[" + text + "|" + voice + "]";
  };
  return ops;
}

// Runs handle() with `request` on one end of a socket pair and reads the reply from the other
// until the end of the stream.
std::string serve(const std::string& request, const Operations& ops) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Needs its own thread: a reply larger than the socket buffer blocks the sender until someone
  // reads. handle() must also end the stream on sv[0], since nothing here closes that end and
  // readToEnd() would wait on.
  std::thread server([&] { handle(sv[0], request, "af_bella", ops); });
  std::string reply = readToEnd(sv[1]);
  server.join();
  ::close(sv[1]);
  return reply;
}

TEST(RequestHandleTest, DispatchesAndReplies) {
  Recorded rec;
  Operations ops = recordingOperations(rec);
  EXPECT_EQ(serve("/tmp/x.wav\n", ops), "T[/tmp/x.wav|]");
  EXPECT_EQ(serve(R"({"op":"speak","text":"Hi"})", ops), "S[Hi|af_bella]");
  EXPECT_EQ(serve(R"({"op":"talkback","text":"Done.","voice":"am_adam"})", ops), "B[Done.|am_adam]");
  EXPECT_EQ(serve(R"({"wav":"/a.wav","prior":"p"})", ops), "T[/a.wav|p]");
  // One call for each of the four requests, so none ran a second operation.
  EXPECT_EQ(rec.calls, 4);
}

TEST(RequestHandleTest, NothingReceivedMeansNoReplyAndNoWork) {
  Recorded rec;
  EXPECT_EQ(serve("", recordingOperations(rec)), "");
  EXPECT_EQ(rec.calls, 0);
}

TEST(RequestHandleTest, EmptyReplyEndsTheStream) {
  Operations ops;
  ops.transcribe = [](const std::string&, const std::string&) { return std::string(); };
  EXPECT_EQ(serve("/nothing.wav", ops), "");
}

TEST(RequestHandleTest, ALargeReplyArrivesWhole) {
  // Larger than a socket buffer: one send call would deliver only part of it.
  std::string big;
  // Running numbers instead of one repeated character, so a lost, doubled or swapped piece shows
  // in the comparison.
  for (int i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i) + " ";
  Operations ops;
  ops.transcribe = [&big](const std::string&, const std::string&) { return big; };
  EXPECT_EQ(serve("/a.wav", ops), big);
}

TEST(RequestHandleTest, AClientThatLeavesBeforeTheReplyDoesNotHurtTheService) {
  std::string big(3'000'000, 'x');
  Operations ops;
  ops.transcribe = [&big](const std::string&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return big;
  };
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test process.
  handle(sv[0], "/a.wav", "af_bella", ops);
  // Getting here is the whole check.
  SUCCEED();
}

}  // namespace
}  // namespace vornic::quillo
