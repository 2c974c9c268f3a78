/*
 * Runs an HTTP server on a background thread and answers GET requests from maps in memory, which a
 * test may change while it serves. A request is recorded first, then matched with a fault queued
 * for its path, and only then read as a listing or file address. Handlers run on the server's
 * threads, so they and the test's calls share one State behind one mutex. A held fault parks its
 * handler on a condition variable until releaseHeld(), which the destructor also calls before it
 * stops the server and joins the thread.
 */
#include "tests/support/fake_hub.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vornic::testing {

namespace {
// std::tolower is only defined for EOF and values an unsigned char can hold, so a negative char
// has to be converted before the call.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kHtmlPage =
    "<!DOCTYPE html>\n<html><head><title>Service unavailable</title></head>"
    "<body><h1>We are having trouble right now</h1><p>Please try again in a few minutes. "
    "This page is deliberately longer than one hundred characters.</p></body></html>\n";
}  // namespace

// handle() stores field names through lower(), so lowering the asked name as well makes the lookup
// ignore case: "Authorization" finds "authorization".
std::optional<std::string> FakeHub::RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

FakeHub::Fault FakeHub::Fault::status(int code, int times) {
  Fault f;
  f.kind = Kind::status;
  f.statusCode = code;
  f.content = "status " + std::to_string(code);
  f.times = times;
  return f;
}

FakeHub::Fault FakeHub::Fault::body(int code, std::string content, std::string contentType, int times) {
  Fault f;
  f.kind = Kind::body;
  f.statusCode = code;
  f.content = std::move(content);
  f.contentType = std::move(contentType);
  f.times = times;
  return f;
}

FakeHub::Fault FakeHub::Fault::htmlPage(int times) { return body(200, kHtmlPage, "text/html", times); }

FakeHub::Fault FakeHub::Fault::slowBody(std::chrono::milliseconds delay, int times) {
  Fault f;
  f.kind = Kind::slowBody;
  f.chunkDelay = delay;
  f.times = times;
  return f;
}

FakeHub::Fault FakeHub::Fault::held(int times) {
  Fault f;
  f.kind = Kind::held;
  f.times = times;
  return f;
}

// `times` counts requests for the held fault itself. `after` sits behind a shared_ptr because a
// Fault cannot contain another by value, and it is const because copies of this fault share it.
FakeHub::Fault FakeHub::Fault::heldThen(Fault after, int times) {
  Fault f = held(times);
  f.afterRelease = std::make_shared<const Fault>(std::move(after));
  return f;
}

FakeHub::Fault FakeHub::Fault::truncatedBody(int times) {
  Fault f;
  f.kind = Kind::truncatedBody;
  f.times = times;
  return f;
}

// The mutex guards the maps, the request log and the held fields, which handlers and the test's
// thread both touch. The port needs no lock: it is set once, before the server thread starts.
struct FakeHub::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  // repository -> path -> bytes
  std::map<std::string, std::map<std::string, std::string>> repos;
  std::map<std::string, std::map<std::string, long long>> listedSizes;
  std::map<std::string, std::map<std::string, std::string>> listings;
  // Per path, the fault that applies first, then those queued behind it.
  std::map<std::string, std::deque<Fault>> faults;
  std::vector<RecordedRequest> requests;
  bool includeSizes = true;
  std::condition_variable heldChanged;
  bool heldReleased = false;
  int heldWaiting = 0;

  void handle(const httplib::Request& req, httplib::Response& res);
  void answerListing(const std::string& repo, const std::string& folder, httplib::Response& res);
  std::optional<std::string> fileBytes(const std::string& repo, const std::string& path);
};

// Returns a copy, so the reply can be built and sent without the lock while the test replaces or
// removes the file.
std::optional<std::string> FakeHub::State::fileBytes(const std::string& repo, const std::string& path) {
  std::lock_guard lock(mutex);
  auto r = repos.find(repo);
  if (r == repos.end()) return std::nullopt;
  auto f = r->second.find(path);
  if (f == r->second.end()) return std::nullopt;
  return f->second;
}

// Derives folders from the file paths, since none are stored. With "a.json", "enc/m.bin" and
// "enc/w/x.bin", the root lists file "a.json" and directory "enc"; folder "enc" lists file
// "enc/m.bin" and directory "enc/w". Listed paths stay relative to the repository, not to the
// folder.
std::optional<std::string> FakeHub::listingOf(const std::map<std::string, std::string>& files,
                                             const std::string& folder, bool includeSizes,
                                             const std::map<std::string, long long>& listedSizes) {
  nlohmann::json out = nlohmann::json::array();
  std::set<std::string> dirs;
  bool any = false;
  for (const auto& [path, bytes] : files) {
    std::string rel;
    if (folder.empty()) {
      rel = path;
    } else if (path.rfind(folder + "/", 0) == 0) {
      rel = path.substr(folder.size() + 1);
    } else {
      continue;
    }
    any = true;
    const std::string prefix = folder.empty() ? "" : folder + "/";
    if (auto slash = rel.find('/'); slash != std::string::npos) {
      std::string dir = prefix + rel.substr(0, slash);
      // Several files may share a subfolder; the set lets only the first of them list it.
      if (dirs.insert(dir).second) {
        out.push_back({{"type", "directory"}, {"oid", "0"}, {"path", dir}});
      }
    } else {
      nlohmann::json entry = {{"type", "file"}, {"oid", "0"}, {"path", path}};
      if (includeSizes) {
        long long size = static_cast<long long>(bytes.size());
        if (auto z = listedSizes.find(path); z != listedSizes.end()) size = z->second;
        entry["size"] = size;
      }
      out.push_back(entry);
    }
  }
  // An empty root is still a listing, "[]", while a named folder without files does not exist.
  if (!any && !folder.empty()) return std::nullopt;
  return out.dump();
}

// A listing set by the test wins over the stored files and is looked up first, so it also answers
// for a repository that was never added. The lock is kept to the end because listingOf() reads the
// stored maps by reference.
void FakeHub::State::answerListing(const std::string& repo, const std::string& folder, httplib::Response& res) {
  std::lock_guard lock(mutex);
  if (auto l = listings.find(repo); l != listings.end()) {
    if (auto j = l->second.find(folder); j != l->second.end()) {
      res.set_content(j->second, "application/json");
      return;
    }
  }
  auto r = repos.find(repo);
  if (r == repos.end()) {
    res.status = 404;
    res.set_content(R"({"error":"Repository not found"})", "application/json");
    return;
  }
  static const std::map<std::string, long long> noSizes;
  const auto sizes = listedSizes.find(repo);
  const auto out = listingOf(r->second, folder, includeSizes, sizes != listedSizes.end() ? sizes->second : noSizes);
  if (!out) {
    res.status = 404;
    res.set_content(R"({"error":"Entry not found"})", "application/json");
    return;
  }
  res.set_content(*out, "application/json");
}

void FakeHub::State::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.path = req.path;
  for (const auto& [k, v] : req.headers) record.headers[lower(k)] = v;

  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex);
    // Recorded before any fault applies, so a request that is still held, or that ends in an
    // error, already counts.
    requests.push_back(record);
    if (auto f = faults.find(req.path); f != faults.end()) {
      auto& queue = f->second;
      while (!queue.empty() && queue.front().times == 0) queue.pop_front();
      // The fault is copied out, since its queue entry may go at once. A positive count drops by
      // one per request: with a fault of 2 and another queued behind it, requests one and two get
      // the first and request three the second. A count of -1 is never lowered, so that fault
      // stays in front until it is replaced or cleared.
      if (!queue.empty()) {
        fault = queue.front();
        if (queue.front().times > 0 && --queue.front().times == 0) queue.pop_front();
      }
    }
  }
  if (fault && fault->kind == Fault::Kind::held) {
    std::unique_lock lock(mutex);
    ++heldWaiting;
    // Waiting gives up the mutex, so other requests and the test's own calls go on meanwhile. Once
    // heldReleased is set, later held requests pass straight through.
    heldChanged.wait(lock, [this] { return heldReleased; });
    --heldWaiting;
    if (fault->afterRelease) {
      fault = *fault->afterRelease;
    } else {
      fault.reset();
    }
  }
  // These two answer before the path is parsed, so they work on any path, even one that names no
  // repository.
  if (fault && (fault->kind == Fault::Kind::status || fault->kind == Fault::Kind::body)) {
    res.status = fault->statusCode;
    res.set_content(fault->content, fault->contentType.c_str());
    return;
  }

  // Split "/api/models/<owner>/<name>/tree/main[/<folder>]" or "/<owner>/<name>/resolve/main/<path>".
  std::vector<std::string> parts;
  {
    std::string p = req.path;
    size_t start = 1;
    // Starting at 1 skips the leading "/". "/o/n/resolve/main/a/b.json" gives o, n, resolve, main,
    // a, b.json, and joinFrom(4) puts "a/b.json" together again. For a listing of the root,
    // joinFrom(6) starts past the last part and returns "".
    while (start <= p.size()) {
      size_t slash = p.find('/', start);
      if (slash == std::string::npos) slash = p.size();
      parts.push_back(p.substr(start, slash - start));
      start = slash + 1;
    }
  }
  auto joinFrom = [&](size_t i) {
    std::string out;
    for (size_t k = i; k < parts.size(); ++k) out += (k > i ? "/" : "") + parts[k];
    return out;
  };

  if (parts.size() >= 6 && parts[0] == "api" && parts[1] == "models" && parts[4] == "tree" && parts[5] == "main") {
    answerListing(parts[2] + "/" + parts[3], joinFrom(6), res);
    return;
  }
  if (parts.size() >= 5 && parts[2] == "resolve" && parts[3] == "main") {
    auto bytes = fileBytes(parts[0] + "/" + parts[1], joinFrom(4));
    if (!bytes) {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
      return;
    }
    if (fault && fault->kind == Fault::Kind::slowBody) {
      // The server calls the provider after this handler has returned, so the lambda must share
      // ownership of the bytes.
      auto shared = std::make_shared<std::string>(std::move(*bytes));
      const auto delay = fault->chunkDelay;
      res.set_content_provider(shared->size(), "application/octet-stream",
                               [shared, delay](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(delay);
                                 // Rounding up keeps the count at four or fewer: 10 bytes go as 3,
                                 // 3, 3 and 1. The server calls again with the next offset until
                                 // the announced length is sent.
                                 const size_t piece = std::max<size_t>(1, (shared->size() + 3) / 4);
                                 const size_t n = std::min(piece, shared->size() - offset);
                                 sink.write(shared->data() + offset, n);
                                 return true;
                               });
      return;
    }
    if (fault && fault->kind == Fault::Kind::truncatedBody) {
      auto shared = std::make_shared<std::string>(std::move(*bytes));
      res.set_content_provider(shared->size(), "application/octet-stream",
                               [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends half, say 5 of 10 bytes; the second
                                 // arrives with offset 5 and fails, which ends the connection
                                 // short of the announced length. Below 2 bytes half would be
                                 // nothing and the offset would never move, so that case fails at
                                 // once.
                                 if (offset > 0 || shared->size() < 2) return false;
                                 sink.write(shared->data(), shared->size() / 2);
                                 return true;
                               });
      return;
    }
    res.set_content(*bytes, "application/octet-stream");
    return;
  }
  res.status = 404;
  res.set_content("Not found", "text/plain");
}

FakeHub::FakeHub() : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->server.Get(".*", [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); });
  s->port = s->server.bind_to_any_port("127.0.0.1");
  // Thrown before the thread exists, so State can be destroyed without a join.
  if (s->port <= 0) throw std::runtime_error("fake hub: cannot bind 127.0.0.1");
  // The port is already bound here, so baseURL() is valid as soon as the constructor returns. The
  // wait that follows makes sure that even a hub destroyed at once has a running server to stop.
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
  while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Held handlers must be let go first: one still waiting would keep the server from finishing, and
// the join would never return. State outlives the thread, whose lambdas use a raw pointer to it.
FakeHub::~FakeHub() {
  releaseHeld();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
int FakeHub::port() const { return state_->port; }

// Files are read before the lock is taken, so slow disk reads do not block requests, and the new
// set appears in one step. generic_string() gives "/" separators, as request paths have. Listed
// sizes and listings set earlier for this name stay in force.
void FakeHub::addRepository(const std::string& repository, const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files[std::filesystem::relative(entry.path(), folder).generic_string()] = readAll(entry.path());
  }
  std::lock_guard lock(state_->mutex);
  state_->repos[repository] = std::move(files);
}

void FakeHub::addFile(const std::string& repository, const std::string& path, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->repos[repository][path] = std::move(bytes);
}

// The repository stays when its last file goes: its root then lists as "[]" instead of answering
// 404.
void FakeHub::removeFile(const std::string& repository, const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->repos[repository].erase(path);
}

void FakeHub::setListingSizes(bool include) {
  std::lock_guard lock(state_->mutex);
  state_->includeSizes = include;
}

void FakeHub::setListedSize(const std::string& repository, const std::string& path, long long size) {
  std::lock_guard lock(state_->mutex);
  state_->listedSizes[repository][path] = size;
}

void FakeHub::setListing(const std::string& repository, const std::string& folder, std::string json) {
  std::lock_guard lock(state_->mutex);
  state_->listings[repository][folder] = std::move(json);
}

// Replaces whatever was queued for the path, whereas queueFault() adds behind it.
void FakeHub::injectFault(const std::string& requestPath, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults[requestPath] = {std::move(fault)};
}

void FakeHub::queueFault(const std::string& requestPath, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults[requestPath].push_back(std::move(fault));
}

void FakeHub::clearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

void FakeHub::releaseHeld() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that a handler between testing the flag and going to sleep cannot
    // miss the wake-up. Nothing sets it back.
    state_->heldReleased = true;
  }
  state_->heldChanged.notify_all();
}

int FakeHub::heldCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->heldWaiting;
}

std::string FakeHub::listingPath(const std::string& repository, const std::string& folder) {
  return "/api/models/" + repository + "/tree/main" + (folder.empty() ? "" : "/" + folder);
}

std::string FakeHub::filePath(const std::string& repository, const std::string& path) {
  return "/" + repository + "/resolve/main/" + path;
}

std::vector<FakeHub::RecordedRequest> FakeHub::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

size_t FakeHub::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

// Judged by the path alone, so file requests answered with a fault or a 404 count too.
size_t FakeHub::fileRequestCount() const {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->requests.begin(), state_->requests.end(),
                       [](const RecordedRequest& r) { return r.path.find("/resolve/main/") != std::string::npos; });
}

void FakeHub::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace vornic::testing
