/*
 * Checks HttpClient's send, download and path encoding, mostly by running real requests against
 * servers on 127.0.0.1. The usual path is: register handlers, start the server, build an
 * HttpRequest from the port it was given, then compare the HttpResponse or the kind of the thrown
 * HttpError with what the handler did. Handlers run on server threads and report through locals
 * captured by reference, which the tests read after the client call has returned. Stalled, slow or
 * held replies put the client in the state where a time-out, a cancellation or the exit signal has
 * to end the transfer.
 */
#include "vornic/hub/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/fake_hub.h"
#include "tests/support/guarded_child.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/exit_signal.h"

using namespace vornic;
namespace vt = vornic::testing;
using namespace std::chrono_literals;

namespace {

// A bare cpp-httplib server on 127.0.0.1 with an ephemeral port, stopped with the object.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  // Joining here means that no thread still uses server_ when the members are destroyed, even
  // after an assertion has left the test early.
  ~LoopbackServer() { stop(); }
  httplib::Server& server() { return server_; }
  // Handlers are registered before this call, and port() and url() are useful after it. Binding
  // happens on the calling thread, so the port is known before the listener runs. A failed ASSERT
  // returns from start() alone, not from the calling test.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // Listening blocks until stop(), so it gets its own thread. The wait that follows keeps
    // start() from returning before the server runs, so an immediate stop() finds something to
    // stop.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    // False before start() and after an earlier stop(), which makes a repeated call harmless, such
    // as the destructor's after an explicit one.
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// What a handler saw, one entry per request in both vectors, so headers[i] and targets[i] belong
// together.
struct Seen {
  std::mutex mutex;
  std::vector<httplib::Headers> headers;
  std::vector<std::string> targets;
  void record(const httplib::Request& req) {
    // httplib may serve requests on several threads at once; the lock also keeps the two vectors
    // in step.
    std::lock_guard lock(mutex);
    headers.push_back(req.headers);
    targets.push_back(req.target);
  }
};

}  // namespace

TEST(HttpClient, GetKeepsStatusHeadersAndBodyForEveryStatus) {
  LoopbackServer s;
  Seen seen;
  s.server().Get("/ok", [&](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_header("X-Thing", "yes");
    res.set_content("hello", "text/plain");
  });
  s.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  s.start();

  HttpRequest request;
  request.url = s.url("/ok");
  request.headers = {{"Authorization", "Bearer abc"}};
  auto response = HttpClient::send(request);
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_TRUE(response.isSuccess());
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.header("x-thing").value_or(""), "yes");
  // The server sent "X-Thing"; finding it in lower and in upper case shows that the lookup ignores
  // case.
  EXPECT_EQ(response.header("X-THING").value_or(""), "yes");
  ASSERT_EQ(seen.headers.size(), 1u);
  EXPECT_EQ(seen.headers[0].find("Authorization")->second, "Bearer abc");

  request.url = s.url("/missing");
  // A 404 comes back as an ordinary response with its body. HttpError is for transfers that yield
  // no usable answer, so callers must check isSuccess() themselves.
  response = HttpClient::send(request);
  EXPECT_EQ(response.statusCode, 404);
  EXPECT_FALSE(response.isSuccess());
  EXPECT_EQ(response.body, "nope");
}

TEST(HttpClient, PostSendsBodyAndContentType) {
  LoopbackServer s;
  std::string body, type;
  s.server().Post("/api/generate", [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    type = req.get_header_value("Content-Type");
    res.set_content(R"({"response":"ok"})", "application/json");
  });
  s.start();
  HttpRequest request;
  request.method = "POST";
  request.url = s.url("/api/generate");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"model":"m"})";
  request.totalTimeoutSeconds = 20;
  // Keeps a proxy named in the environment from getting between the client and the loopback
  // server.
  request.proxy = HttpProxySettings::direct();
  auto response = HttpClient::send(request);
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(body, R"({"model":"m"})");
  EXPECT_EQ(type, "application/json");
  EXPECT_EQ(response.body, R"({"response":"ok"})");
}

// Before: a bearer token went along to whatever host a redirect named.
TEST(HttpClient, RedirectToAnotherOriginDropsAuthorizationSameOriginKeepsIt) {
  LoopbackServer other;
  Seen seenOther;
  other.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    seenOther.record(req);
    res.set_content("payload", "text/plain");
  });
  other.start();

  LoopbackServer hub;
  Seen seenHub;
  hub.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/file"));
  });
  hub.server().Get("/here", [&](const httplib::Request&, httplib::Response& res) {
    // The address is built when a request arrives, not at registration, so the port is already
    // known although start() comes later.
    res.set_redirect(hub.url("/final"));
  });
  hub.server().Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
    seenHub.record(req);
    res.set_content("same", "text/plain");
  });
  hub.start();

  HttpRequest request;
  request.headers = {{"Authorization", "Bearer secret"}};
  request.url = hub.url("/away");
  auto response = HttpClient::send(request);
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.body, "payload");
  // The effective URL is the address that finally answered, not the one asked for.
  EXPECT_EQ(response.effectiveURL, other.url("/file"));
  ASSERT_EQ(seenOther.headers.size(), 1u);
  EXPECT_EQ(seenOther.headers[0].count("Authorization"), 0u);

  request.url = hub.url("/here");
  response = HttpClient::send(request);
  EXPECT_EQ(response.body, "same");
  ASSERT_EQ(seenHub.headers.size(), 1u);
  EXPECT_EQ(seenHub.headers[0].find("Authorization")->second, "Bearer secret");
}

TEST(HttpClient, DownloadWritesFileAndReportsProgress) {
  const std::string payload(300000, 'x');
  LoopbackServer s;
  s.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  s.server().Get("/gone", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  s.start();
  vt::TempDir dir;
  HttpRequest request;
  request.url = s.url("/big");
  int64_t last = 0, expected = 0;
  auto response = HttpClient::download(request, dir / "big.bin", [&](int64_t received, int64_t total) {
    // Equal values in a row are accepted, falling ones are not: the count must never restart or go
    // backwards within a transfer.
    EXPECT_GE(received, last);
    last = received;
    expected = total;
  });
  EXPECT_EQ(response.statusCode, 200);
  // The bytes go to the file alone; a caller of download() finds nothing in the response body.
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(vt::readFile(dir / "big.bin"), payload);
  EXPECT_EQ(last, static_cast<int64_t>(payload.size()));
  // The total comes from the length the server announced, as set_content knows the size in
  // advance.
  EXPECT_EQ(expected, static_cast<int64_t>(payload.size()));

  // A status answer is a response; the caller decides what to do with the body file.
  request.url = s.url("/gone");
  response = HttpClient::download(request, dir / "gone.bin");
  EXPECT_EQ(response.statusCode, 404);
}

// The idle limit cuts a stalled transfer but never a slow one that keeps moving. Before, the
// steady body was "text/plain", which the test server gzips and holds back until the end, so
// it reached the client as one late burst; and libcurl's once-a-second speed sampling made a
// 1 s limit coarse. Binary bodies (as the hub serves) and gaps of 100 ms against 2 s now.
TEST(HttpClient, IdleTimeoutStopsStalledBodyButNotSteadySlowBody) {
  LoopbackServer s;
  constexpr size_t steadyChunks = 30;  // about 3 s in all: longer than the idle limit
  s.server().Get("/steady", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      // The offset counts body bytes already written, two per call, so 30 calls bring it to 60 and
      // end the body.
      if (offset >= 2 * steadyChunks) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(100ms);
      sink.write("ab", 2);
      return true;
    });
  });
  // The stalled body waits until the client gives up (or the test ends), never for a fixed time.
  struct Release {
    std::atomic<bool> now{false};
    ~Release() { now = true; }
  };
  // Shared with the handler, because the server is destroyed after this local and a handler may
  // still be reading the flag then.
  auto release = std::make_shared<Release>();
  s.server().Get("/stall", [release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [release](size_t offset, httplib::DataSink& sink) {
      // The first call has offset 0 and sends one byte; the next has offset 1 and waits here. The
      // stall therefore comes after the reply has begun, in the middle of the body.
      if (offset > 0) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        // Three ways out: the test releases it, the client has closed the connection, or 60 s
        // pass, so a failing test cannot hang the server for good.
        while (!release->now && sink.is_writable() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(20ms);
        }
        sink.done();
        return true;
      }
      sink.write("a", 1);
      return true;
    });
  });
  s.start();
  vt::TempDir dir;
  HttpRequest request;
  request.idleTimeoutSeconds = 2;
  request.url = s.url("/steady");
  HttpClient::download(request, dir / "steady");
  std::string expected;
  for (size_t i = 0; i < steadyChunks; ++i) expected += "ab";
  EXPECT_EQ(vt::readFile(dir / "steady"), expected);

  request.url = s.url("/stall");
  try {
    HttpClient::download(request, dir / "stall");
    FAIL() << "expected a time-out";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::timedOut);
    EXPECT_STREQ(e.what(), "The request timed out.");
  }
  // Lets a handler that is still waiting leave at its next 20 ms check, so stopping the server is
  // not held up.
  release->now = true;
  // The one byte that did arrive must not remain under the destination name, where it could pass
  // for a finished download.
  EXPECT_FALSE(std::filesystem::exists(dir / "stall"));
}

TEST(HttpClient, TotalTimeoutAndCancellation) {
  LoopbackServer s;
  // The answer waits until the test has seen both outcomes: a fixed delay let a canceller
  // that a loaded machine held back past it see a reply instead of a cancellation.
  auto released = std::make_shared<std::atomic<bool>>(false);
  s.server().Get("/slow", [released](const httplib::Request&, httplib::Response& res) {
    // The bound matters when FAIL() returns from the test before the flag is set: the handler then
    // ends by itself and the server can be joined.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!*released && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  s.start();
  HttpRequest request;
  request.url = s.url("/slow");
  request.totalTimeoutSeconds = 0.3;
  try {
    HttpClient::send(request);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::timedOut);
  }

  std::stop_source stop;
  // Zero means no total limit. Were it taken as zero seconds, the request would end as timedOut
  // before the cancellation at 200 ms.
  request.totalTimeoutSeconds = 0;
  request.stopToken = stop.get_token();
  // Declared after the stop source, so it is joined before the source it uses is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  try {
    HttpClient::send(request);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::cancelled);
  }
  *released = true;
}

// Exit cuts short only the transfers it waits for: those of a thread running such work end as
// exit begins and later ones fail before they reach the server; another thread's transfer keeps
// its time-outs. Exit's signal cannot be taken back, so this runs in a child of its own.
TEST(HttpClient, ExitEndsOnlyTheTransfersExitWaitsFor) {
  const auto child = vt::runGuardedChild(
      "exit",
      [] {
        vt::FakeHub hub;
        hub.addFile("owner/repo", "file", "bytes");
        hub.injectFault(vt::FakeHub::filePath("owner/repo", "file"), vt::FakeHub::Fault::held());
        HttpRequest request;
        request.url = hub.baseURL() + vt::FakeHub::filePath("owner/repo", "file");
        // Far above the child's 120 s, so no idle time-out can end a transfer and be mistaken for
        // the effect of the exit signal.
        request.idleTimeoutSeconds = 1800;
        auto send = [&](bool waitedOnAtExit) {
          // The flag is captured by value because the parameter is gone once the outer lambda
          // returns, while the new thread may not have read it yet.
          return std::async(std::launch::async, [&, waitedOnAtExit]() -> std::string {
            // The mark is made on the thread that sends and lives until the lambda returns, so it
            // covers the whole transfer.
            std::optional<ExitSignal::WaitedOnAtExit> mark;
            if (waitedOnAtExit) mark.emplace();
            try {
              return "status " + std::to_string(HttpClient::send(request).statusCode);
            } catch (const HttpError& e) {
              return e.what();
            }
          });
        };
        auto other = send(false);
        auto waitedOn = send(true);
        // Both requests must be held at the hub before exit begins; one that had not yet started
        // would test the "later" case instead.
        if (!vt::eventually([&] { return hub.heldCount() >= 2; }, 60s)) return std::string("the requests never reached the hub");
        ExitSignal::begin();
        // The hub still holds its replies here, so this get() can return only because the transfer
        // was cut short.
        std::string report = "waited on: " + waitedOn.get();
        // The count staying at 2 shows that the third request failed without reaching the hub.
        report += "; later: " + send(true).get() + ", " + std::to_string(hub.fileRequestCount()) + " requests";
        report += other.wait_for(0s) == std::future_status::ready ? "; the other ended" : "; the other goes on";
        // Has to come before other.get(), which would otherwise wait for a reply that is still
        // held.
        hub.releaseHeld();
        return report + ": " + other.get();
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(child.finished) << child.log;
  EXPECT_EQ(child.report,
            "waited on: The request was cancelled.; later: The request was cancelled., 2 requests; the other goes "
            "on: status 200");
}

TEST(HttpClient, BodyCapKeepsTheLastFittingReplyAndStopsAnEndlessOne) {
  LoopbackServer s;
  s.server().Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
  });
  s.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string block(64 * 1024, 'y');
      // Never calls done(), so this body has no end of its own; handing back the result of write()
      // stops it once the client has hung up.
      return sink.write(block.data(), block.size());
    });
  });
  s.start();
  HttpRequest request;
  // The cap is inclusive: 1000 bytes pass and 1001 fail.
  request.maxBodyBytes = 1000;
  request.totalTimeoutSeconds = 30;
  request.url = s.url("/sized?n=1000");
  EXPECT_EQ(HttpClient::send(request).body.size(), 1000u);
  // The endless reply is chunked and announces no length, so the cap has to act on the bytes as
  // they arrive.
  for (const char* path : {"/sized?n=1001", "/endless"}) {
    request.url = s.url(path);
    try {
      HttpClient::send(request);
      FAIL() << path;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::bodyTooLarge) << path;
    }
  }
}

TEST(HttpClient, UnreachableAndMalformedAddresses) {
  // A port that was just bound and released has nobody listening.
  int port;
  {
    LoopbackServer s;
    s.start();
    port = s.port();
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  try {
    HttpClient::send(request);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::cannotConnect);
  }
  // The scheme decides here: the kind must be invalidURL, not the cannotConnect that a tried and
  // failed connection gives.
  request.url = "ftp://127.0.0.1/x";
  try {
    HttpClient::send(request);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::invalidURL);
  }
}

TEST(HttpClient, ExplicitProxyCarriesRequestAndDirectModeIgnoresEnvironment) {
  LoopbackServer proxy;
  Seen seen;
  // A proxied request names the full URL as its target instead of a path, so the pattern has to
  // match anything.
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  LoopbackServer origin;
  origin.server().Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  origin.start();

  HttpRequest request;
  request.url = "http://127.0.0.2:9/thing";  // never contacted: the proxy answers
  request.proxy.mode = HttpProxySettings::Mode::explicitly;
  request.proxy.http = HttpProxy{"127.0.0.1", proxy.port()};
  auto response = HttpClient::send(request);
  EXPECT_EQ(response.body, "via proxy");
  ASSERT_EQ(seen.targets.size(), 1u);
  EXPECT_EQ(seen.targets[0], "http://127.0.0.2:9/thing");

  // This proxy works and would answer, so a client that obeyed the variable would return "via
  // proxy" and add a second target.
  vt::ScopedEnv env("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  vt::ScopedEnv noProxy("no_proxy", nullptr);
  vt::ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  HttpRequest direct;
  direct.url = origin.url("/direct");
  direct.proxy = HttpProxySettings::direct();
  EXPECT_EQ(HttpClient::send(direct).body, "direct");
  EXPECT_EQ(seen.targets.size(), 1u);
}

TEST(HttpClient, PercentEncodePathKeepsPathCharacters) {
  EXPECT_EQ(HttpClient::percentEncodePath("DIHARD III/ls_eend_dih3_step.json"), "DIHARD%20III/ls_eend_dih3_step.json");
  EXPECT_EQ(HttpClient::percentEncodePath("a/b-c_d.e~f"), "a/b-c_d.e~f");
  // Left bare, "?" would start a query and "#" a fragment, cutting the path short; "%" would read
  // as the start of an escape.
  EXPECT_EQ(HttpClient::percentEncodePath("100%?#"), "100%25%3F%23");
}
