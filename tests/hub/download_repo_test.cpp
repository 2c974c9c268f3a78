/*
 * Runs DownloadUtils::downloadRepo against a fake hub and checks both what was requested and what
 * ended up on disk. A download asks for listings, picks the files the family needs, fetches those
 * not yet cached and reports progress up to 0.5. The tests inject faults, odd listings and wrong
 * sizes to show that a failed transfer leaves no file under its final name, just a mark of
 * unfinished work. isRepositoryCached reads that mark along with the required names, so the last
 * tests alternate cut and completed downloads to check that the two functions agree. Requests are
 * recorded across calls, which is why tests clear them before counting.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "tests/hub/hub_test_fixture.h"
#include "tests/support/child_process.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_names.h"

using namespace vornic;
using namespace vornic::hubtest;
using DownloadUtils::DownloadPhase;
using DownloadUtils::HuggingFaceDownloadError;
namespace fs = std::filesystem;

namespace {

const std::string kParakeet = Repo(Repo::parakeet).remotePath();
const std::string kVad = Repo(Repo::vad).remotePath();
// The remote path has no "160ms" in it, so the files served for this repository carry that folder
// in their own paths.
const std::string kEou = Repo(Repo::parakeetEou160).remotePath();
const std::string kVadModel = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

// Files of all files below a folder, relative, for comparing trees.
std::vector<std::string> treeOf(const fs::path& root) {
  std::vector<std::string> out;
  // The recursive iterator would throw on a folder that doesn't exist; an empty list lets a test
  // compare the tree of a download that created nothing.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Directories are left out, so an empty folder doesn't show in the result; tests that care
    // about one check it with fs::exists.
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  }
  // Directory iteration has no defined order, and the expected lists are written sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Adds a complete parakeet repository to the shared fixture, for the tests that need several model
// folders beside loose files.
class DownloadRepoTest : public HubTest {
 protected:
  void serveParakeet() {
    // Serves 14 files of which 11 are wanted: nine inside the four model folders, plus
    // parakeet_vocab.json and notes.txt. README.md, weights.bin and the extras folder are there to
    // be passed over.
    serve(kParakeet, {
                         {"Preprocessor.mlmodelc/model.pt", "pre"},
                         {"Preprocessor.mlmodelc/coremldata.bin", "{}"},
                         {"Encoder.mlmodelc/model.pt", "enc"},
                         {"Encoder.mlmodelc/coremldata.bin", "{}"},
                         {"Encoder.mlmodelc/weights/weight.bin", "wwww"},
                         {"Decoder.mlmodelc/model.pt", "dec"},
                         {"Decoder.mlmodelc/coremldata.bin", "{}"},
                         {"JointDecision.mlmodelc/model.pt", "joint"},
                         {"JointDecision.mlmodelc/coremldata.bin", "{}"},
                         {"parakeet_vocab.json", R"({"0":"a"})"},
                         {"notes.txt", "notes"},
                         {"README.md", "not needed"},
                         {"weights.bin", "not needed"},
                         {"extras/other.json", "in a folder leading to no model"},
                     });
  }
};

}  // namespace

TEST_F(DownloadRepoTest, WholeRepositoryLandsInItsCacheFolderWithOnlyWhatTheFamilyNeeds) {
  serveParakeet();
  ProgressLog progress;
  DownloadUtils::downloadRepo(Repo::parakeet, models(), std::nullopt, progress.handler());

  const fs::path repoFolder = models() / "parakeet-tdt-0.6b-v3";
  EXPECT_EQ(treeOf(repoFolder), (std::vector<std::string>{
                                    "Decoder.mlmodelc/coremldata.bin", "Decoder.mlmodelc/model.pt",
                                    "Encoder.mlmodelc/coremldata.bin", "Encoder.mlmodelc/model.pt",
                                    "Encoder.mlmodelc/weights/weight.bin", "JointDecision.mlmodelc/coremldata.bin",
                                    "JointDecision.mlmodelc/model.pt", "Preprocessor.mlmodelc/coremldata.bin",
                                    "Preprocessor.mlmodelc/model.pt", "notes.txt", "parakeet_vocab.json"}));
  EXPECT_EQ(vt::readFile(repoFolder / "Encoder.mlmodelc/weights/weight.bin"), "wwww");
  // Looking at the tree alone wouldn't show a needless listing, since its files would be dropped
  // anyway; the recorded requests do.
  for (const auto& r : hub->requests()) {
    EXPECT_NE(r.path, vt::FakeHub::listingPath(kParakeet, "extras")) << "a folder leading to no model was listed";
  }

  ASSERT_GE(progress.reports.size(), 2u);
  EXPECT_EQ(progress.reports.front().fractionCompleted, 0.0);
  EXPECT_EQ(progress.reports.front().phase, DownloadPhase::listing());
  // downloadRepo uses just the lower half of the progress scale, so a finished download stands at
  // 0.5 and not at 1.
  EXPECT_DOUBLE_EQ(progress.reports.back().fractionCompleted, 0.5);
  EXPECT_EQ(progress.reports.back().phase, DownloadPhase::downloading(11, 11));
  double last = 0;
  for (const auto& p : progress.reports) {
    // Progress may stand still but not go back, which a caller drawing a bar depends on.
    EXPECT_GE(p.fractionCompleted, last);
    EXPECT_LE(p.fractionCompleted, 0.5);
    last = p.fractionCompleted;
  }

  // Everything is cached now: the listing is asked again, no file is.
  hub->clearRequests();
  ProgressLog again;
  DownloadUtils::downloadRepo(Repo::parakeet, models(), std::nullopt, again.handler());
  EXPECT_EQ(hub->fileRequestCount(), 0u);
  // With nothing to fetch the listing report is the sole one, so a caller can't count on a final
  // report at 0.5.
  ASSERT_EQ(again.reports.size(), 1u);
  EXPECT_EQ(again.reports[0].phase, DownloadPhase::listing());
}

TEST_F(DownloadRepoTest, SubFolderRepositoryIsListedAndStoredRelativeToItsSubPath) {
  // Each file tests one choice: vocab.json and tokenizer.model are kept beside the model folders,
  // notes.txt is not, although a text file at the root of the parakeet repository is. The 320ms
  // folder and root.json lie outside the sub-path.
  serve(kEou, {
                  {"160ms/streaming_encoder.mlmodelc/coremldata.bin", "e"},
                  {"160ms/decoder.mlmodelc/coremldata.bin", "d"},
                  {"160ms/joint_decision.mlmodelc/coremldata.bin", "j"},
                  {"160ms/vocab.json", "{}"},
                  {"160ms/tokenizer.model", "spm"},
                  {"160ms/notes.txt", "skipped outside a model folder"},
                  {"320ms/vocab.json", "{}"},
                  {"root.json", "outside the sub-path"},
              });
  DownloadUtils::downloadRepo(Repo::parakeetEou160, models());
  // The "160ms" in this path comes from the cache folder's name. The sub-path is cut from each
  // listed file, or the files would land in 160ms/160ms.
  EXPECT_EQ(treeOf(models() / "parakeet-eou-streaming" / "160ms"),
            (std::vector<std::string>{"decoder.mlmodelc/coremldata.bin", "joint_decision.mlmodelc/coremldata.bin",
                                      "streaming_encoder.mlmodelc/coremldata.bin", "tokenizer.model", "vocab.json"}));
  EXPECT_FALSE(fs::exists(models() / "parakeet-eou-streaming" / "320ms"));
  const auto requests = hub->requests();
  ASSERT_FALSE(requests.empty());
  // Listing starts at the sub-path and not at the root, which keeps the sibling variants from
  // being walked at all.
  EXPECT_EQ(requests.front().path, vt::FakeHub::listingPath(kEou, "160ms"));
  bool sawFullPath = false;
  for (const auto& r : requests) {
    // Cutting the sub-path applies to storage only; the request still needs the file's full path
    // in the repository.
    if (r.path == vt::FakeHub::filePath(kEou, "160ms/vocab.json")) sawFullPath = true;
    EXPECT_EQ(r.path.find("320ms"), std::string::npos);
  }
  EXPECT_TRUE(sawFullPath);
}

TEST_F(DownloadRepoTest, ProgressIsWeightedByListedBytes) {
  // Sizes of 100 and 300 bytes make the weighting visible: after the first file the progress is
  // 100 / 400 * 0.5 = 0.125, where counting files would give 0.25.
  serve(kVad, {{kVadModel + "/a.bin", std::string(100, 'a')}, {kVadModel + "/coremldata.bin", std::string(300, 'c')}});
  ProgressLog progress;
  DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, progress.handler());
  std::vector<double> afterFiles;
  for (const auto& p : progress.reports) {
    EXPECT_LE(p.fractionCompleted, 0.5);
    // While no file is complete, at most the 100 bytes of a.bin can have arrived, so the fraction
    // can't pass 0.125.
    if (p.phase.kind == DownloadPhase::Kind::downloading && p.phase.completedFiles == 0) {
      EXPECT_LE(p.fractionCompleted, 0.125);
    }
  }
  // The report after each file is the last one with that completed count.
  ASSERT_GE(progress.reports.size(), 3u);
  const auto& end = progress.reports.back();
  EXPECT_EQ(end.phase, DownloadPhase::downloading(2, 2));
  EXPECT_DOUBLE_EQ(end.fractionCompleted, 0.5);
  bool sawFirst = false;
  for (const auto& p : progress.reports) {
    // Comparing for exact equality works because 0.125 is a power of two and has an exact binary
    // form.
    if (p.phase == DownloadPhase::downloading(1, 2) && p.fractionCompleted == 0.125) sawFirst = true;
  }
  EXPECT_TRUE(sawFirst);
}

TEST_F(DownloadRepoTest, ListingWithoutSizesCountsFilesAndEmptyFilesNeedNoRequest) {
  serve(kVad, {{kVadModel + "/coremldata.bin", "cd"}, {kVadModel + "/model.pt", "pt"}});
  hub->setListingSizes(false);
  ProgressLog progress;
  DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, progress.handler());
  // Without sizes there is nothing to weigh within a file: one report for the listing and one
  // after each of the two files, at 1/2 * 0.5 = 0.25 and 2/2 * 0.5 = 0.5.
  ASSERT_EQ(progress.reports.size(), 3u);
  EXPECT_DOUBLE_EQ(progress.reports[1].fractionCompleted, 0.25);
  EXPECT_DOUBLE_EQ(progress.reports[2].fractionCompleted, 0.5);

  // A listed size of 0 becomes an empty file without a request.
  hub->setListingSizes(true);
  hub->addFile(kVad, kVadModel + "/empty.bin", "");
  // The two other files are still cached from the download above, so any file request counted
  // after this point could only be for empty.bin.
  hub->clearRequests();
  DownloadUtils::downloadRepo(Repo::vad, models());
  EXPECT_TRUE(fs::exists(models() / "silero-vad" / kVadModel / "empty.bin"));
  EXPECT_EQ(hub->fileRequestCount(), 0u);
}

TEST_F(DownloadRepoTest, TokenHeaderFollowsTheVariablesInOrder) {
  serve(kVad, {{kVadModel + "/coremldata.bin", "x"}});
  struct Case {
    const char* hf;
    const char* hub;
    const char* api;
    std::optional<std::string> expected;
  };
  // The order of precedence is HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then
  // HUGGINGFACEHUB_API_TOKEN. Each row gives the values in that order, with null for a variable
  // that is not set.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt},
      {nullptr, "second", "third", "Bearer second"},
      {"first", "second", "third", "Bearer first"},
      {nullptr, nullptr, "third", "Bearer third"},
      // An empty value counts as present (the server's parser trims the trailing space).
      {"", "second", nullptr, "Bearer"},
  };
  for (const auto& c : cases) {
    vt::ScopedEnv a("HF_TOKEN", c.hf), b("HUGGING_FACE_HUB_TOKEN", c.hub), d("HUGGINGFACEHUB_API_TOKEN", c.api);
    // A cached file would not be requested again, so the cache goes before each case; otherwise
    // only the listing's header would be tested.
    fs::remove_all(models());
    hub->clearRequests();
    DownloadUtils::downloadRepo(Repo::vad, models());
    const auto requests = hub->requests();
    // At least one listing and one file have to be seen, so that the loop below covers the header
    // on both kinds of request.
    ASSERT_GE(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), c.expected) << r.path;
  }
}

TEST_F(DownloadRepoTest, HubErrorsGiveTheirTexts) {
  serve(kVad, {{kVadModel + "/coremldata.bin", "x"}});
  const std::string listing = vt::FakeHub::listingPath(kVad, "");
  const std::string file = vt::FakeHub::filePath(kVad, kVadModel + "/coremldata.bin");
  using Fault = vt::FakeHub::Fault;
  struct Case {
    std::string path;
    Fault fault;
    std::string text;
  };
  // For a listing, 429 and 503 both count as a rate limit, and a body that is not an array of
  // entries is an invalid response even with status 200. For a file, 429 is a rate limit while 404
  // and 500 are reported with their status and the file's path.
  const std::vector<Case> cases = {
      {listing, Fault::status(429), "Hugging Face rate limit encountered: Rate limited while listing files"},
      {listing, Fault::status(503), "Hugging Face rate limit encountered: Rate limited while listing files"},
      {listing, Fault::body(200, "not json at all", "text/plain"), "Received an invalid response from Hugging Face."},
      {listing, Fault::body(200, R"({"error":"x"})", "application/json"),
       "Received an invalid response from Hugging Face."},
      {listing, Fault::body(200, R"([1, 2])", "application/json"), "Received an invalid response from Hugging Face."},
      {file, Fault::status(429), "Hugging Face rate limit encountered: Rate limited while downloading " + kVadModel +
                                     "/coremldata.bin"},
      {file, Fault::status(404), "Failed to download " + kVadModel + "/coremldata.bin: HTTP error 404"},
      {file, Fault::status(500), "Failed to download " + kVadModel + "/coremldata.bin: HTTP error 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Faults stay in place until cleared, so a listing fault from an earlier row would hide the
    // file fault of a later one.
    hub->clearFaults();
    hub->injectFault(c.path, c.fault);
    fs::remove_all(models());
    EXPECT_EQ(errorText([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }), c.text);
    // Nothing half-written under a final name, not even the model's folder.
    EXPECT_FALSE(fs::exists(models() / "silero-vad" / kVadModel));
  }

  // An HTML page instead of the listing: the snippet is the page's first 100 characters.
  hub->clearFaults();
  hub->injectFault(listing, Fault::htmlPage());
  const std::string text = errorText([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
  // Two spaces follow "for" because the path of the root listing is empty and is put between them.
  const std::string prefix = "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // The snippet is cut to 100 characters, which keeps a whole error page out of the message.
  EXPECT_EQ(text.size() - prefix.size(), 100u);
  EXPECT_EQ(text.substr(prefix.size(), 15), "<!DOCTYPE html>");

  // A required name the hub lacks is reported after everything else was fetched.
  hub->clearFaults();
  hub->removeFile(kVad, kVadModel + "/coremldata.bin");
  hub->addFile(kVad, "config.json", "{}");
  // The listing succeeds and simply lacks the model, so the failure comes from the check of
  // required names that runs after the transfers. The config.json found below shows that those had
  // already been done.
  EXPECT_EQ(errorText([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }), "Model file not found: " + kVadModel);
  EXPECT_TRUE(fs::exists(models() / "silero-vad" / "config.json"));
}

TEST_F(DownloadRepoTest, UnreachableHubIsATransportError) {
  // The address has to be copied while the hub still exists; the variable set below then points
  // the download at the port it has left.
  const std::string base = hub->baseURL();
  hub.reset();  // nobody listens on that port any more
  vt::ScopedEnv registry2("REGISTRY_URL", base.c_str());
  try {
    DownloadUtils::downloadRepo(Repo::vad, models());
    FAIL();
  } catch (const HttpError& e) {
    // A failed connection comes through as HttpError with its own kind, not as a
    // HuggingFaceDownloadError, so callers that tell the two apart need both handlers.
    EXPECT_EQ(e.kind(), HttpError::Kind::cannotConnect);
  }
}

// Before: a file cut short or of another size than listed was kept as a cached model, and an
// interrupted transfer left a partial file under the final name.
TEST_F(DownloadRepoTest, ShortOrMissizedFilesNeverReachTheirFinalName) {
  const std::string path = kVadModel + "/coremldata.bin";
  // A body of 4000 bytes gives the test three cases with one file: cut during transfer, complete
  // but listed as 5000, and complete with the right size.
  serve(kVad, {{path, std::string(4000, 'x')}});
  const fs::path target = models() / "silero-vad" / path;

  // Only the mark of an unfinished download stays, so that the next start completes it.
  const std::vector<std::string> onlyTheMark = {"silero-vad/.download-incomplete"};
  hub->injectFault(vt::FakeHub::filePath(kVad, path), vt::FakeHub::Fault::truncatedBody());
  EXPECT_NE(errorText([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }), "");
  EXPECT_FALSE(fs::exists(target));
  // Comparing the whole tree, and not just the target, also catches a temporary file under a name
  // the test doesn't know.
  EXPECT_EQ(treeOf(models()), onlyTheMark) << "temporary file left behind";

  hub->clearFaults();
  // Here the transfer itself succeeds, and the file is rejected only because the 4000 bytes
  // received differ from the 5000 listed.
  hub->setListedSize(kVad, path, 5000);
  EXPECT_EQ(errorText([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }),
            "Failed to download " + path + ": expected 5000 bytes but received 4000");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(treeOf(models()), onlyTheMark);

  // A slow but steady body is fine.
  hub->setListedSize(kVad, path, 4000);
  hub->injectFault(vt::FakeHub::filePath(kVad, path), vt::FakeHub::Fault::slowBody(std::chrono::milliseconds(50)));
  DownloadUtils::downloadRepo(Repo::vad, models());
  EXPECT_EQ(fs::file_size(target), 4000u);
  // This run starts with the mark of the two failed ones in place, so it also shows that a success
  // clears a mark left by an earlier call.
  EXPECT_EQ(treeOf(models()), std::vector<std::string>{"silero-vad/" + path}) << "the mark goes once complete";
}

// Before: listing paths were joined to the cache folder unchecked, so a hostile mirror could
// write anywhere the user can.
TEST_F(DownloadRepoTest, ListingPathsThatLeaveTheRepositoryFolderAreRefused) {
  // The rule covers directories as well as files, and refuses absolute paths, ".." and also ".":
  // "a/./b.json" would stay inside the folder, yet is turned down.
  const std::vector<std::string> hostile = {
      R"([{"type":"file","path":"../../escaped.json","size":2}])",
      R"([{"type":"file","path":"/tmp/vornic-escaped.json","size":2}])",
      R"([{"type":"directory","path":".."}])",
      R"([{"type":"file","path":"a/./b.json","size":2}])",
  };
  for (const auto& listing : hostile) {
    SCOPED_TRACE(listing);
    hub->setListing(kVad, "", listing);
    EXPECT_EQ(hubErrorKind([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }),
              DownloadUtils::HuggingFaceDownloadError::Kind::unsafePath);
    // Refusal happens while the listing is read, before anything is fetched.
    EXPECT_EQ(hub->fileRequestCount(), 0u);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "escaped.json"));
  EXPECT_FALSE(fs::exists("/tmp/vornic-escaped.json"));

  // A symbolic link inside the cache that points elsewhere is not written through.
  hub->setListing(kVad, "", R"([{"type":"directory","path":")" + kVadModel + R"("}])");
  hub->setListing(kVad, kVadModel, R"([{"type":"file","path":")" + kVadModel + R"(/sub/coremldata.bin","size":1}])");
  hub->addFile(kVad, kVadModel + "/sub/coremldata.bin", "x");
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(models() / "silero-vad" / kVadModel);
  fs::create_directory_symlink(outside, models() / "silero-vad" / kVadModel / "sub");
  EXPECT_EQ(hubErrorKind([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }),
            DownloadUtils::HuggingFaceDownloadError::Kind::unsafePath);
  EXPECT_TRUE(fs::is_empty(outside));
}

// Before: a listed size that was negative, fractional, not a number or beyond 64 bits was read
// as "size unknown" (or wrapped to it), and the file was fetched unchecked.
TEST_F(DownloadRepoTest, ListedSizesOutOfRangeAreRefusedNamingTheField) {
  const std::string path = kVadModel + "/coremldata.bin";
  serve(kVad, {{path, "{}"}});
  // The size is pasted in as raw JSON text, which lets a case supply a string, null or a number
  // that no integer type could hold.
  const auto listWithSize = [&](const std::string& size) {
    hub->setListing(kVad, "", R"([{"type":"directory","path":")" + kVadModel + R"(","size":0}])");
    hub->setListing(kVad, kVadModel, R"([{"type":"file","path":")" + path + R"(","size":)" + size + "}]");
  };
  // The cases cover negative, fractional, quoted, null and very large values, up to the limits of
  // signed and unsigned 64 bits. The last one is 2^40 + 1, a single byte above the largest size
  // allowed. A null is refused, although a listing that gives no sizes is accepted elsewhere in
  // these tests.
  for (const std::string size :
       {"-5", "-1", "2.5", "\"2\"", "null", "1e30", "18446744073709551615", "9223372036854775807", "1099511627777"}) {
    SCOPED_TRACE(size);
    listWithSize(size);
    const std::string error = errorText([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
    EXPECT_EQ(error.rfind("Failed to download " + path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("\"size\""), std::string::npos) << error;
    EXPECT_EQ(hub->fileRequestCount(), 0u);
  }
  // The largest size a listing may give (1 TiB) is taken, and held against what arrives.
  listWithSize("1099511627776");
  EXPECT_EQ(errorText([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }),
            "Failed to download " + path + ": expected 1099511627776 bytes but received 2");
  listWithSize("2");
  DownloadUtils::downloadRepo(Repo::vad, models());
  EXPECT_EQ(vt::readFile(models() / "silero-vad" / path), "{}");
}

TEST_F(DownloadRepoTest, CallerGivenVariantCannotLeaveTheFolder) {
  EXPECT_EQ(errorText([&] { DownloadUtils::downloadRepo(Repo::sortformer, models(), "../../x.mlmodelc"); }),
            "Refused a path that leaves the model folder: ../../x.mlmodelc");
  // Even the listing is not asked for, so the variant is checked before any contact with the hub.
  EXPECT_EQ(hub->requestCount(), 0u);
}

// Before: only the hub's own load read the unfinished-download mark; every family that decided
// "cached" by its names alone took an interrupted first download for a complete one.
TEST_F(DownloadRepoTest, TheOneCacheCheckWantsEveryNameAndNoUnfinishedDownload) {
  using Fault = vt::FakeHub::Fault;
  const fs::path folder = dir.path() / "repo";
  // Each case changes the folder, so it is rebuilt every time. A.mlmodelc stays an empty directory
  // on purpose: the check looks for the name and doesn't look inside.
  const auto reset = [&] {
    fs::remove_all(folder);
    fs::create_directories(folder / "A.mlmodelc");
    vt::writeFile(folder / "vocab.json", "{}");
  };
  // Without names, the folder's existence and the absence of the mark decide alone; an empty set
  // is therefore cached when the folder is there and not cached when it isn't.
  const struct {
    const char* name;
    std::function<void()> change;
    std::set<std::string> names;
    bool cached;
  } cases[] = {
      {"every name", [] {}, {"A.mlmodelc", "vocab.json"}, true},
      {"a name missing", [&] { fs::remove(folder / "vocab.json"); }, {"A.mlmodelc", "vocab.json"}, false},
      {"a download left unfinished", [&] { vt::writeFile(folder / ".download-incomplete", ""); },
       {"A.mlmodelc", "vocab.json"}, false},
      {"no names, the folder there", [] {}, {}, true},
      {"no names, no folder", [&] { fs::remove_all(folder); }, {}, false},
  };
  for (const auto& c : cases) {
    reset();
    c.change();
    EXPECT_EQ(DownloadUtils::isRepositoryCached(folder, c.names), c.cached) << c.name;
  }

  // A repository is checked for the names its family requires; a cut download marks it even
  // when every one of them is there, and the hub's download fetches only what was cut.
  serveParakeet();
  EXPECT_FALSE(DownloadUtils::isRepositoryCached(Repo::parakeet, models()));
  DownloadUtils::downloadRepo(Repo::parakeet, models());
  EXPECT_TRUE(DownloadUtils::isRepositoryCached(Repo::parakeet, models()));
  const fs::path repoFolder = models() / "parakeet-tdt-0.6b-v3";
  // Taking one file out of a complete model folder leaves all required names in place, so only the
  // mark of the cut download can make the check below answer false.
  fs::remove(repoFolder / "Encoder.mlmodelc" / "model.pt");
  hub->injectFault(vt::FakeHub::filePath(kParakeet, "Encoder.mlmodelc/model.pt"), Fault::truncatedBody());
  EXPECT_ANY_THROW(DownloadUtils::downloadRepo(Repo::parakeet, models()));
  EXPECT_TRUE(fs::exists(repoFolder / "Encoder.mlmodelc"));
  EXPECT_FALSE(DownloadUtils::isRepositoryCached(Repo::parakeet, models()));
  hub->clearFaults();
  hub->clearRequests();
  DownloadUtils::downloadRepo(Repo::parakeet, models());
  EXPECT_TRUE(DownloadUtils::isRepositoryCached(Repo::parakeet, models()));
  // Files that arrived earlier are reused one by one: of the 11 wanted files just
  // Encoder.mlmodelc/model.pt is requested again.
  EXPECT_EQ(hub->fileRequestCount(), 1u);

  // A folder copied on its own is marked the same way while it comes.
  const fs::path pocket = models() / "pocket-tts";
  const std::string kPocket = Repo(Repo::pocketTts).remotePath();
  for (const char* file : {"mimi_encoder.mlmodelc/coremldata.bin", "mimi_encoder.mlmodelc/model.pt"})
    hub->addFile(kPocket, file, "x");
  hub->injectFault(vt::FakeHub::filePath(kPocket, "mimi_encoder.mlmodelc/model.pt"), Fault::truncatedBody());
  EXPECT_ANY_THROW(DownloadUtils::downloadSubdirectory(Repo::pocketTts, "mimi_encoder.mlmodelc", pocket));
  EXPECT_FALSE(DownloadUtils::isRepositoryCached(pocket / "mimi_encoder.mlmodelc", {}));
  hub->clearFaults();
  DownloadUtils::downloadSubdirectory(Repo::pocketTts, "mimi_encoder.mlmodelc", pocket);
  EXPECT_TRUE(DownloadUtils::isRepositoryCached(pocket / "mimi_encoder.mlmodelc", {"model.pt", "coremldata.bin"}));
  // The mark's name starts with a dot, so a finished download must leave no hidden entries in the
  // target.
  EXPECT_EQ(vt::hiddenEntries(pocket), std::vector<std::string>{});
}

// Before: a variant's download that completed cleared the one mark of the folder, which also
// stood for another variant's cut download: that variant was then taken for cached.
TEST_F(DownloadRepoTest, AFolderMarkedByAnEarlierVersionIsUnfinishedForEachVariantUntilItsOwnDownload) {
  const std::string kLseend = Repo(Repo::lseend).remotePath();
  const std::string ami = ModelNames::LSEEND::Variant(ModelNames::LSEEND::Variant::ami).stem();
  const std::string callhome = ModelNames::LSEEND::Variant(ModelNames::LSEEND::Variant::callhome).stem();
  for (const auto& stem : {ami, callhome}) {
    serve(kLseend, {{stem + ".mlmodelc/model.pt", "model"},
                    {stem + ".mlmodelc/coremldata.bin", "{}"},
                    {stem + ".json", "{}"}});
  }
  DownloadUtils::downloadRepo(Repo::lseend, models(), ami);
  DownloadUtils::downloadRepo(Repo::lseend, models(), callhome);
  // Both variants are complete at this point; the mark is written by hand to put the folder into
  // the state under test.
  vt::writeFile(models() / "ls-eend" / ".download-incomplete", "");
  for (const auto& stem : {ami, callhome})
    EXPECT_FALSE(DownloadUtils::isRepositoryCached(Repo::lseend, models(), stem)) << stem;

  hub->clearRequests();
  DownloadUtils::downloadRepo(Repo::lseend, models(), ami);
  // The download finds its files already there and fetches nothing, but still settles the question
  // for this variant: the check below now answers true.
  EXPECT_EQ(hub->fileRequestCount(), 0u);
  EXPECT_TRUE(DownloadUtils::isRepositoryCached(Repo::lseend, models(), ami));
  EXPECT_FALSE(DownloadUtils::isRepositoryCached(Repo::lseend, models(), callhome)) << "still under the old mark";
  DownloadUtils::downloadRepo(Repo::lseend, models(), callhome);
  EXPECT_TRUE(DownloadUtils::isRepositoryCached(Repo::lseend, models(), callhome));
  // Finishing the second variant must not bring the first back under the mark.
  EXPECT_TRUE(DownloadUtils::isRepositoryCached(Repo::lseend, models(), ami));
  // Requests were last cleared before the first of the two downloads, so the 0 covers both
  // variants.
  EXPECT_EQ(hub->fileRequestCount(), 0u);
}
