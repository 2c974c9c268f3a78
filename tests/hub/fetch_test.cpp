/*
 * Covers fetching single files, copying a subdirectory, clearing caches and plain asset downloads,
 * again with a fake hub as the server. fetchHuggingFaceFile wraps one request in retries, waits
 * and a stop token, while fetchWithAuth hands the response back as it came, whatever its status.
 * AssetDownloader is a separate path that works from a descriptor and sends no hub token. The
 * proxy tests at the end run in child processes because the hub session is set up once per
 * process, from the environment it finds at its first use.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "tests/hub/hub_test_fixture.h"
#include "vornic/core/app_logger.h"
#include "vornic/hub/asset_downloader.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_registry.h"

using namespace vornic;
using namespace vornic::hubtest;
using Fault = vornic::testing::FakeHub::Fault;
namespace fs = std::filesystem;

namespace {
const std::string kPocket = Repo(Repo::pocketTts).remotePath();
const std::string kKokoro = Repo(Repo::kokoro).remotePath();

// Builds file addresses through ModelRegistry, the way callers do, instead of joining the fake
// hub's address by hand.
class FetchTest : public HubTest {
 protected:
  std::string fileURL(const std::string& repo, const std::string& path) {
    return ModelRegistry::resolveModel(repo, path);
  }
};
}  // namespace

TEST_F(FetchTest, FetchHuggingFaceFileReturnsBodyAndSendsToken) {
  hub->addFile(kKokoro, "vocab_index.json", R"({"a":1})");
  vt::ScopedEnv token("HF_TOKEN", "tok");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(fileURL(kKokoro, "vocab_index.json"), "vocabulary", 1, 0.5),
            R"({"a":1})");
  // A first attempt that succeeds must log nothing; the retry messages belong to failures only.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(hub->requestCount(), 1u);
  EXPECT_EQ(hub->requests()[0].header("Authorization"), "Bearer tok");

  // fetchWithAuth doesn't turn a 404 into an exception, so its callers have to look at statusCode
  // themselves. The token is sent all the same.
  auto response = DownloadUtils::fetchWithAuth(fileURL(kKokoro, "missing.json"));
  EXPECT_EQ(response.statusCode, 404);
  EXPECT_EQ(hub->requests().back().header("Authorization"), "Bearer tok");
}

TEST_F(FetchTest, FetchHuggingFaceFileBacksOffOnRateLimits) {
  hub->injectFault(vt::FakeHub::filePath(kKokoro, "busy.json"), Fault::status(503));
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // Three attempts have two waits between them, and the second is twice the first: 0.5 + 1.0 = 1.5
  // seconds. No wait follows the last attempt; its error goes to the caller.
  EXPECT_EQ(errorText([&] { DownloadUtils::fetchHuggingFaceFile(fileURL(kKokoro, "busy.json"), "busy", 3, 0.5); }),
            "Hugging Face rate limit encountered: HTTP 503");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hub->requestCount(), 3u);
  // Only a lower bound is checked, because a loaded machine can make the waits longer but not
  // shorter.
  EXPECT_GE(waited, 1.5);
  EXPECT_NE(log.find("Download attempt 1 for busy failed: Hugging Face rate limit encountered: HTTP 503. Retrying "
                     "in 0.5s."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Download attempt 2 for busy failed: Hugging Face rate limit encountered: HTTP 503. Retrying "
                     "in 1.0s."),
            std::string::npos);

  // A rate limit that clears is ridden out.
  hub->clearRequests();
  hub->addFile(kKokoro, "later.json", "ok");
  // The fault applies to one request, so the second attempt gets the file. A base wait of 0.0 is
  // valid and keeps the test quick.
  hub->injectFault(vt::FakeHub::filePath(kKokoro, "later.json"), Fault::status(429, 1));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(fileURL(kKokoro, "later.json"), "later", 2, 0.0), "ok");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hub->requestCount(), 2u);
}

// Before: the back-off wait could not be cancelled, so a stopped caller sat out the whole wait.
TEST_F(FetchTest, FetchHuggingFaceFileBackOffEndsOnAStopRequest) {
  hub->injectFault(vt::FakeHub::filePath(kKokoro, "busy.json"), Fault::status(503));
  std::stop_source stop;
  // The stop is held back until the hub has seen a request, so that it reaches a call already
  // under way and not one that hasn't begun. The stop source is declared first because the jthread
  // joins when it is destroyed and uses the source until then.
  std::jthread stopper([&] {
    while (hub->requestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  try {
    // With a base wait of 600 seconds the call can return early only if the stop request ends the
    // wait.
    DownloadUtils::fetchHuggingFaceFile(fileURL(kKokoro, "busy.json"), "busy", 3, 600.0, stop.get_token());
    FAIL() << "expected a cancellation";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::cancelled);
  }
  ::testing::internal::GetCapturedStderr();
  // Far below the ten-minute back-off, however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2));
  // A stop ends the whole call, so the two remaining attempts are not made.
  EXPECT_EQ(hub->requestCount(), 1u);
}

// Before: a 404 was retried with back-off like a rate limit, and zero attempts made no request
// and returned nothing.
TEST_F(FetchTest, FetchHuggingFaceFileDoesNotRetryMissingFilesAndRefusesBadArguments) {
  // Three attempts are allowed but one request is made: waiting doesn't help against a 404, so
  // only rate limits are retried.
  EXPECT_EQ(errorText([&] { DownloadUtils::fetchHuggingFaceFile(fileURL(kKokoro, "absent.json"), "absent", 3, 0.5); }),
            "Received an invalid response from Hugging Face.");
  EXPECT_EQ(hub->requestCount(), 1u);

  for (int attempts : {0, -1}) {
    EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(fileURL(kKokoro, "a"), "a", attempts, 0.5), std::invalid_argument);
  }
  EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(fileURL(kKokoro, "a"), "a", 1, -0.1), std::invalid_argument);
  // NaN needs its own case, since a test such as "less than zero" is false for it and would let it
  // through.
  EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(fileURL(kKokoro, "a"), "a", 1, std::nan("")), std::invalid_argument);
  // The count still stands at the one request for absent.json, so bad arguments are refused before
  // the hub is contacted.
  EXPECT_EQ(hub->requestCount(), 1u);
}

TEST_F(FetchTest, DownloadSubdirectoryCopiesTheFolderAtItsFullPath) {
  // Numbers below ten get a leading zero, giving part01 to part12. With w.bin that makes 13 files
  // to copy.
  for (int i = 1; i <= 12; ++i) {
    hub->addFile(kPocket, "mimi_encoder.mlmodelc/part" + std::string(i < 10 ? "0" : "") + std::to_string(i), "p");
  }
  hub->addFile(kPocket, "mimi_encoder.mlmodelc/weights/w.bin", "w");
  hub->addFile(kPocket, "other/x.bin", "not asked for");
  const fs::path target = models() / "pocket-tts";
  // The content differs from the hub's in both text and length, so the copy would be noticed if it
  // replaced the file. An existing file is kept because it is there, without comparing its size
  // with the listing.
  vt::writeFile(target / "mimi_encoder.mlmodelc" / "part03", "already here");

  DownloadUtils::downloadSubdirectory(Repo::pocketTts, "mimi_encoder.mlmodelc", target);
  EXPECT_EQ(vt::readFile(target / "mimi_encoder.mlmodelc" / "part03"), "already here");
  EXPECT_EQ(vt::readFile(target / "mimi_encoder.mlmodelc" / "weights" / "w.bin"), "w");
  EXPECT_TRUE(fs::exists(target / "mimi_encoder.mlmodelc" / "part12"));
  // Files keep their path from the repository's root, including the name of the requested folder;
  // they are not unpacked straight into the target.
  EXPECT_FALSE(fs::exists(target / "part12"));
  EXPECT_FALSE(fs::exists(target / "other"));
  // 2 listings, 12 files (one skipped).
  EXPECT_EQ(hub->fileRequestCount(), 12u);

  // All files are cached by now, and the call still fails, because the listing is requested every
  // time to learn what the folder should hold.
  hub->injectFault(vt::FakeHub::listingPath(kPocket, "mimi_encoder.mlmodelc"), Fault::status(429));
  EXPECT_EQ(errorText([&] { DownloadUtils::downloadSubdirectory(Repo::pocketTts, "mimi_encoder.mlmodelc", target); }),
            "Hugging Face rate limit encountered: Rate limited while listing files in mimi_encoder.mlmodelc");
  hub->setListing(kPocket, "evil", R"([{"type":"file","path":"../../evil.bin","size":1}])");
  using Kind = DownloadUtils::HuggingFaceDownloadError::Kind;
  // Paths are checked from both sources: here one that came with a listing, and below the folder
  // name passed in by the caller.
  EXPECT_EQ(hubErrorKind([&] { DownloadUtils::downloadSubdirectory(Repo::pocketTts, "evil", target); }),
            Kind::unsafePath);
  EXPECT_FALSE(fs::exists(dir.path() / "evil.bin"));
  EXPECT_EQ(hubErrorKind([&] { DownloadUtils::downloadSubdirectory(Repo::pocketTts, "../x", target); }),
            Kind::unsafePath);
}

TEST_F(FetchTest, ClearingCaches) {
  vt::writeFile(models() / "kokoro" / "a.bin", "a");
  vt::writeFile(models() / "silero-vad" / "b.bin", "b");
  DownloadUtils::clearModelCache(Repo::kokoro, models());
  EXPECT_FALSE(fs::exists(models() / "kokoro"));
  EXPECT_TRUE(fs::exists(models() / "silero-vad"));
  DownloadUtils::clearModelCache(Repo::lseend, models());  // never downloaded: no failure

  // clearAllModelCaches takes no folder and finds its places through the environment. Both
  // variables must point into the temporary directory first, or the call would delete the models
  // of the user running the test.
  vt::ScopedEnv home("HOME", (dir.path() / "home").c_str());
  vt::ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "data").c_str());
  // Two places are cleared: Vornic/Models below the data directory and .cache/vornic/Models below
  // the home directory. Only the Models folder goes, so "keep" right beside it has to survive.
  vt::writeFile(dir.path() / "data" / "Vornic" / "Models" / "kokoro" / "x", "x");
  vt::writeFile(dir.path() / "home" / ".cache" / "vornic" / "Models" / "kokoro" / "y", "y");
  vt::writeFile(dir.path() / "home" / ".cache" / "vornic" / "keep", "outside the models folder");
  ::testing::internal::CaptureStderr();
  DownloadUtils::clearAllModelCaches();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "Vornic" / "Models"));
  EXPECT_FALSE(fs::exists(dir.path() / "home" / ".cache" / "vornic" / "Models"));
  EXPECT_TRUE(fs::exists(dir.path() / "home" / ".cache" / "vornic" / "keep"));
}

TEST_F(FetchTest, AssetDownloaderEnsure) {
  hub->addFile(kKokoro, "us_lexicon_cache.json", "{\"lexicon\":1}");
  // Neither "deep" nor "er" exists yet, so ensure has to create the parent folders itself.
  const fs::path destination = dir.path() / "deep" / "er" / "us_lexicon_cache.json";
  AssetDownloader::Descriptor descriptor{"lexicon", fileURL(kKokoro, "us_lexicon_cache.json"), destination, true,
                                         AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)};
  EXPECT_EQ(AssetDownloader::ensure(descriptor), destination);
  EXPECT_EQ(vt::readFile(destination), "{\"lexicon\":1}");

  hub->clearRequests();
  // Different local content makes the skip visible: with skipIfExists set, the file's presence is
  // enough and its content isn't compared.
  vt::writeFile(destination, "local");
  AssetDownloader::ensure(descriptor);
  EXPECT_EQ(hub->requestCount(), 0u);
  EXPECT_EQ(vt::readFile(destination), "local");

  // With skipping off, the download has to replace a file that is already there; the file mode is
  // tried here after the data mode above.
  descriptor.skipIfExists = false;
  descriptor.transferMode = AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover);
  AssetDownloader::ensure(descriptor);
  EXPECT_EQ(vt::readFile(destination), "{\"lexicon\":1}");
  EXPECT_EQ(fs::directory_iterator(destination.parent_path())->path(), destination) << "temporary file left";

  vt::writeFile(destination, "local");
  descriptor.remoteURL = fileURL(kKokoro, "missing.json");
  EXPECT_EQ(errorText([&] { AssetDownloader::ensure(descriptor); }),
            "Unexpected response (status 404) while downloading lexicon");
  // A failed replacement leaves the old file whole, so the destination may only be touched once
  // the response has been accepted.
  EXPECT_EQ(vt::readFile(destination), "local");
}

TEST_F(FetchTest, AssetDownloaderStatusBoundaries) {
  // 299 and 300 lie on either side of the limit: the whole 2xx range is a success, not just 200,
  // and 300 is already an error that carries its status.
  hub->injectFault("/edge/299", Fault::body(299, "fine", "text/plain"));
  hub->injectFault("/edge/300", Fault::body(300, "no", "text/plain"));
  EXPECT_EQ(AssetDownloader::fetchData(hub->baseURL() + "/edge/299", "edge"), "fine");
  try {
    AssetDownloader::fetchData(hub->baseURL() + "/edge/300", "edge");
    FAIL();
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(e.statusCode(), 300);
    EXPECT_STREQ(e.what(), "Unexpected response (status 300) while downloading edge");
  }
  // Plain assets go without the hub token.
  vt::ScopedEnv token("HF_TOKEN", "tok");
  // The fault for this address is still in place and answers again, so the only thing that changed
  // since the first call is the token in the environment.
  AssetDownloader::fetchData(hub->baseURL() + "/edge/299", "edge");
  EXPECT_FALSE(hub->requests().back().header("Authorization"));
}

// The hub session takes its proxy from http_proxy once, when first used; run it in a child
// process so that this process's session stays direct.
// The log line of the first hub request's proxy reaches an observer that waits for another
// thread's hub request. Before, the session was a static made under its initialisation guard: the
// other thread waited for that guard, held by the thread in the observer, for ever.
TEST(HubSessionProxy, TheProxysLogLineHoldsNoLockAnotherRequestWaitsFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child passes only if both requests reach the proxy. The main thread asks for a.json; its
  // proxy log line runs the observer, which starts a thread for b.json and joins it. If the
  // logging thread held a lock that this second request needs, neither could go on, and the alarm
  // would end the child with a signal instead of exit code 0.
  EXPECT_EXIT(
      {
        vt::FakeHub proxy;
        setenv("http_proxy", proxy.baseURL().c_str(), 1);
        unsetenv("https_proxy");
        setenv("REGISTRY_URL", "http://127.0.0.2:9", 1);
        ::alarm(60);  // a hang ends the child with SIGALRM
        AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
          // The observer must act a single time: the flag is taken atomically, so log lines caused
          // by its own request don't start further threads.
          static std::atomic<bool> once{false};
          if (message.find("Configured HTTP proxy") == std::string_view::npos || once.exchange(true)) return;
          std::thread([] { (void)DownloadUtils::fetchWithAuth(ModelRegistry::resolveModel("Tessaro/x", "b.json")); })
              .join();
        });
        const auto response = DownloadUtils::fetchWithAuth(ModelRegistry::resolveModel("Tessaro/x", "a.json"));
        AppLogger::flush();  // the observer's own request
        std::exit(response.statusCode == 404 && proxy.requests().size() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HubSessionProxy, HubRequestsGoThroughTheConfiguredProxy) {
  // A fresh process: a forked child would inherit a session made by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A client using a proxy sends the full address in the request line, so the path recorded by the
  // proxy contains the registry's host and port. Finding them there shows that the request was
  // addressed to the registry but delivered to the proxy.
  EXPECT_EXIT(
      {
        vt::FakeHub proxy;  // answers any absolute-form request with 404, and records it
        setenv("http_proxy", proxy.baseURL().c_str(), 1);
        unsetenv("https_proxy");
        setenv("REGISTRY_URL", "http://127.0.0.2:9", 1);  // never contacted: the proxy answers
        const auto response = DownloadUtils::fetchWithAuth(ModelRegistry::resolveModel("Tessaro/x", "a.json"));
        const auto requests = proxy.requests();
        const bool ok = response.statusCode == 404 && requests.size() == 1 &&
                        requests[0].path.find("127.0.0.2:9/Tessaro/x/resolve/main/a.json") != std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
