/*
 * Supplies the errors, the shared session and the input checks that hub downloads rest on. A
 * request starts plain, with time-outs and the session's proxies, and makeRequest adds the bearer
 * token on top. The session is kept for the whole process, while the token is read from the
 * environment again for each such request. The two checks at the end throw errors built by the
 * factories at the top.
 */
#include "vornic/hub/download_utils.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "vornic/hub/model_registry.h"
#include "vornic/hub/repo_files.h"

namespace fs = std::filesystem;

namespace vornic::DownloadUtils {

// --- Errors ---

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(int statusCode, const std::string& message) {
  // The one kind that carries a status code; the other factories leave it at 0.
  return {Kind::rateLimited, "Hugging Face rate limit encountered: " + message, statusCode};
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(const std::string& path,
                                                                  const std::string& underlyingDescription) {
  return {Kind::downloadFailed, "Failed to download " + path + ": " + underlyingDescription, 0, path};
}

HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(const std::string& path) {
  return {Kind::modelNotFound, "Model file not found: " + path, 0, path};
}

HuggingFaceDownloadError HuggingFaceDownloadError::htmlErrorResponse(const std::string& path,
                                                                     const std::string& snippet) {
  return {Kind::htmlErrorResponse,
          "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet, 0,
          path};
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
  return {Kind::invalidResponse, "Received an invalid response from Hugging Face."};
}

HuggingFaceDownloadError HuggingFaceDownloadError::unsafePath(const std::string& path) {
  return {Kind::unsafePath, "Refused a path that leaves the model folder: " + path, 0, path};
}

namespace {

// Valid UTF-8 or not: the HTML test only applies to text.
bool isValidUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many bytes follow: 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives 3. A stray
    // continuation byte such as 0x80 matches no pattern and gives -1.
    const int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // Catches a sequence cut off by the end: the two bytes E2 82 need index 2, which equals the
    // size.
    if (extra < 0 || i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += extra + 1;
  }
  return true;
}

// First n code points of a UTF-8 text.
std::string prefixCodePoints(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Relies on text that passed isValidUTF8, so i stands on a lead byte each time and a character
    // is never split.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace

// --- Session and token ---

HttpRequest HubSession::makePlainRequest(const std::string& url) const {
  HttpRequest request;
  request.url = url;
  request.connectTimeoutSeconds = DownloadConfig::defaultConfig().timeout;
  request.idleTimeoutSeconds = DownloadConfig::defaultConfig().timeout;
  request.proxy = proxy_;
  return request;
}

HttpRequest HubSession::makeRequest(const std::string& url) const {
  HttpRequest request = makePlainRequest(url);
  if (auto token = huggingFaceToken()) request.headers.emplace_back("Authorization", "Bearer " + *token);
  return request;
}

const HubSession& sharedSession() {
  // The proxies of the environment apply from the first hub request on, for the process. Never
  // destroyed: a download that exit waits for may still read it. Made outside any lock, a static's
  // included: making it logs the proxies it takes, and the log's observer is the caller's code.
  // First calls side by side each make one (and log); the first kept wins.
  static std::atomic<const HubSession*> session{nullptr};
  // Acquire pairs with the release of the exchange below, so a thread that sees the pointer also
  // sees the finished session.
  if (const HubSession* made = session.load(std::memory_order_acquire)) return *made;
  const auto* fresh = new HubSession(ModelRegistry::configureProxySettings().value_or(HttpProxySettings::direct()));
  const HubSession* kept = nullptr;
  // On failure the exchange writes the winner's pointer into kept. The loser's own session was
  // never published, so deleting it cannot affect another thread.
  if (session.compare_exchange_strong(kept, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *kept;
}

std::optional<std::string> huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    // The first variable that is set ends the search, so an empty HF_TOKEN hides the other two.
    if (const char* v = std::getenv(name)) return std::string(v);
  }
  return std::nullopt;
}

// --- Checks ---

void validateJSONResponse(const std::string& data, const std::string& path) {
  // Binary data passes unexamined.
  if (!isValidUTF8(data)) return;
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t begin = 0, end = data.size();
  while (begin < end && isSpace(data[begin])) ++begin;
  while (end > begin && isSpace(data[end - 1])) --end;
  const std::string trimmed = data.substr(begin, end - begin);
  std::string lowered = trimmed;
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 0x7F can become as plain char.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  // No JSON text begins with "<"; the doctype is looked for anywhere and in any letter case. An
  // empty or blank reply passes.
  if (detail::startsWith(trimmed, "<") || lowered.find("<!doctype html") != std::string::npos) {
    throw HuggingFaceDownloadError::htmlErrorResponse(path, prefixCodePoints(trimmed, 100));
  }
}

fs::path checkedRelativePath(const std::string& path) {
  // An absolute path joined with operator/ would discard the folder before it, and a NUL would end
  // the name early in a system call.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
    throw HuggingFaceDownloadError::unsafePath(path);
  }
  fs::path out;
  size_t start = 0;
  // The bound is inclusive so that a trailing slash is refused: for "a/", start becomes 2, equal
  // to the size, and the last part is empty. For "a/b" it goes 0, 2, 4 and the loop ends.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    // Whole components are compared, so "a..b" is accepted. Only the text is judged; links on disk
    // are not resolved here.
    if (part.empty() || part == "." || part == "..") throw HuggingFaceDownloadError::unsafePath(path);
    out /= part;
    start = slash + 1;
  }
  return out;
}

}  // namespace vornic::DownloadUtils
