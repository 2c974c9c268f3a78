#pragma once
// A fake model hub inside the test process, on 127.0.0.1 with an ephemeral port.
//
// It serves repositories from memory under the hub's address shapes:
//   GET /api/models/<owner>/<name>/tree/main[/<folder>]   JSON listing of direct children
//   GET /<owner>/<name>/resolve/main/<path>                the file's bytes
// answers faults injected per request path, and records every request. Point the code under
// test at it with REGISTRY_URL = baseURL().
//
//   FakeHub hub;
//   hub.addRepository("Tessaro/parakeet-tdt-0.6b-v3-coreml", fixtureFolder);
//   ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornic::testing {

class FakeHub {
 public:
  struct RecordedRequest {
    std::string method;
    std::string path;  // decoded, without query
    std::map<std::string, std::string> headers;  // field names in lower case
    std::optional<std::string> header(const std::string& name) const;
  };

  // What the hub answers instead of the normal reply.
  struct Fault {
    enum class Kind { status, body, slowBody, truncatedBody, held };
    Kind kind = Kind::status;
    int statusCode = 404;
    std::string content;
    std::string contentType = "text/plain";
    std::chrono::milliseconds chunkDelay{0};
    // How many requests it answers before the path behaves normally again (or the next fault
    // queued for it applies); -1: for ever.
    int times = -1;
    // held: what the hub answers once released (the normal reply when empty).
    std::shared_ptr<const Fault> afterRelease;

    // A bare status with a short text body (404, 429, 503, ...).
    static Fault status(int code, int times = -1);
    // Any status with any body, for garbage and hostile answers.
    static Fault body(int code, std::string content, std::string contentType, int times = -1);
    // An HTML error page with status 200, as a misconfigured mirror sends.
    static Fault htmlPage(int times = -1);
    // The normal reply, sent in four pieces with `delay` before each.
    static Fault slowBody(std::chrono::milliseconds delay, int times = -1);
    // The normal reply's length announced, half of it sent, then the connection closed.
    static Fault truncatedBody(int times = -1);
    // The normal reply, sent only once releaseHeld() is called (or the hub stops).
    static Fault held(int times = -1);
    // Held the same way, then answered with `after` (whose own count does not apply).
    static Fault heldThen(Fault after, int times = -1);
  };

  FakeHub();  // starts serving
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // "http://127.0.0.1:<port>", no trailing "/".
  std::string baseURL() const;
  int port() const;

  // Serves every regular file below `folder` as repository `repository` ("owner/name"),
  // at its path relative to `folder`. Replaces an earlier repository of that name.
  void addRepository(const std::string& repository, const std::filesystem::path& folder);
  // Adds or replaces one file of a repository.
  void addFile(const std::string& repository, const std::string& path, std::string bytes);
  void removeFile(const std::string& repository, const std::string& path);
  // Listings leave out "size" (every listing of every repository).
  void setListingSizes(bool include);
  // Lists this size for one file instead of its real size.
  void setListedSize(const std::string& repository, const std::string& path, long long size);
  // Answers the listing of `folder` ("" for the root) with this JSON text.
  void setListing(const std::string& repository, const std::string& folder, std::string json);

  // Faults by request path, e.g. listingPath(repo, "") or filePath(repo, "a/b.json").
  void injectFault(const std::string& requestPath, Fault fault);
  // A fault that applies once the path's earlier faults have answered their requests.
  void queueFault(const std::string& requestPath, Fault fault);
  void clearFaults();
  // Lets every held reply go, now and from now on.
  void releaseHeld();
  // Requests waiting in a held reply.
  int heldCount() const;
  static std::string listingPath(const std::string& repository, const std::string& folder);
  // The listing the hub serves of `folder` ("" for the root) of a repository holding `files`
  // (path -> bytes): sizes as the files' own unless `listedSizes` gives one, none at all
  // without `includeSizes`; nullopt (404) for a folder that holds nothing.
  static std::optional<std::string> listingOf(const std::map<std::string, std::string>& files,
                                              const std::string& folder, bool includeSizes = true,
                                              const std::map<std::string, long long>& listedSizes = {});
  static std::string filePath(const std::string& repository, const std::string& path);

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Requests for files (resolve addresses) only.
  size_t fileRequestCount() const;
  void clearRequests();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vornic::testing
