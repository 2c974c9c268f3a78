/*
 * Runs one blocking libcurl transfer per call and turns its outcome into an HttpResponse or an
 * exception. send and both download functions end up in perform, which sets up a fresh handle and
 * keeps a Transfer on its stack; libcurl hands a pointer to it to onHeader, onBody and
 * onTransferInfo. The callbacks can only signal that they failed, not why, so they set a flag in
 * the Transfer and abort, and perform reads the flags afterwards to choose the error. The download
 * to a path writes a temporary file first and moves it into place last.
 */
#include "vornic/hub/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "vornic/core/character_sets.h"
#include "vornic/core/exit_signal.h"
#include "vornic/core/private_temporary_file.h"

namespace vornic {

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  // Lowered to match the keys onHeader stores, so the lookup ignores case.
  std::string key = name;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = headers.find(key);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

namespace {

void globalInitOnce() {
  static std::once_flag once;
  // Concurrent first calls wait here until the one initialisation is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

struct Transfer {
  HttpResponse* response = nullptr;
  PrivateTemporaryFile* file = nullptr;
  std::string filePath;
  bool writeFailed = false;
  std::size_t maxBodyBytes = 0;
  bool bodyTooLarge = false;
  const HttpProgressHandler* onProgress = nullptr;
  std::stop_token stopToken;
  // Stopped as exit begins when exit waits for this thread's call (libcurl asks about once a
  // second while nothing moves).
  std::stop_token exitToken;
  bool stopped = false;
  // What the progress handler threw.
  std::exception_ptr progressFailure;
  // Our own idle timer: libcurl's low-speed check samples once per wall-clock second, so a
  // slow but steady body could be cut off near a one-second limit.
  std::chrono::steady_clock::duration idleLimit{};
  // Starts at construction, so the time spent connecting and waiting for the first byte counts
  // against idleLimit too.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  curl_off_t lastDownloaded = 0;
  curl_off_t lastUploaded = 0;
  bool idleTimedOut = false;
};

// Returning fewer bytes than were offered makes libcurl end the transfer with CURLE_WRITE_ERROR;
// writeFailed and bodyTooLarge tell perform which case it was. The exception from the file is
// caught because it must not pass through libcurl's C frames.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->file) {
    try {
      t->file->write(data, n);
    } catch (const std::exception&) {
      t->writeFailed = true;
      return 0;
    }
    return n;
  }
  // Checked before appending, so the body never grows past the cap: with a cap of 1000 and 900
  // bytes held, a chunk of 100 fits and one of 101 is refused whole.
  if (t->maxBodyBytes > 0 && t->response->body.size() + n > t->maxBodyBytes) {
    t->bodyTooLarge = true;
    return 0;
  }
  t->response->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Header lines count as activity even while the body counters in onTransferInfo stand still.
  t->lastActivity = std::chrono::steady_clock::now();
  std::string line(data, n);
  // A new status line starts the fields of the next response in a redirect chain.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();
    return n;
  }
  // Splits at the first colon only, so "ETag: a:b" is stored as "etag" with the value "a:b". The
  // blank line that ends the header block has no colon and is skipped.
  auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = CharacterSets::trim(line.substr(0, colon), CharacterSets::Set::asciiWhiteSpace);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  t->response->headers[name] = CharacterSets::trim(line.substr(colon + 1), CharacterSets::Set::asciiWhiteSpace);
  return n;
}

// A non-zero return makes libcurl fail with CURLE_ABORTED_BY_CALLBACK. The stop tokens are asked
// first, so a cancelled transfer that is also idle reports cancellation, not a timeout.
int onTransferInfo(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stopToken.stop_requested() || t->exitToken.stop_requested()) {
    t->stopped = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // Movement in either direction resets the timer, so a long upload with no reply yet is not idle.
  if (dlnow != t->lastDownloaded || ulnow != t->lastUploaded) {
    t->lastDownloaded = dlnow;
    t->lastUploaded = ulnow;
    t->lastActivity = now;
  } else if (t->idleLimit.count() > 0 && now - t->lastActivity >= t->idleLimit) {
    t->idleTimedOut = true;
    return 1;
  }
  // send passes no handler and download may pass an empty std::function, which would throw if
  // called; both are skipped. The handler hears nothing before the first body byte and may get the
  // same count twice, as libcurl also calls here when nothing moved.
  if (t->onProgress && *t->onProgress && dlnow > 0) {
    // Nothing is thrown through libcurl: a handler's failure (among them a thread left behind by
    // exit in the caller's code) stops the transfer and is thrown once it has.
    try {
      (*t->onProgress)(static_cast<int64_t>(dlnow), dltotal > 0 ? static_cast<int64_t>(dltotal) : -1);
    } catch (...) {
      t->progressFailure = std::current_exception();
      return 1;
    }
  }
  return 0;
}

std::string proxyText(const HttpProxy& p) {
  // IPv6 literals need brackets in a proxy address.
  std::string host = p.host.find(':') != std::string::npos && p.host.front() != '[' ? "[" + p.host + "]" : p.host;
  return "http://" + host + ":" + std::to_string(p.port);
}

// Only s is lowered, so prefix must be given in lower case.
bool startsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

HttpResponse perform(const HttpRequest& request, PrivateTemporaryFile* file, const std::string& filePath,
                     const HttpProgressHandler* onProgress) {
  globalInitOnce();
  const std::stop_token exitToken = ExitSignal::tokenForThisThread();
  // Checked before a handle is made, so no connection is opened once exit has begun.
  if (exitToken.stop_requested()) throw HttpError::cancelled();
  CurlHandle c;
  if (!c.handle) throw HttpError::transport("cannot create a transfer handle");
  CURL* h = c.handle;

  HttpResponse response;
  Transfer t;
  t.response = &response;
  t.file = file;
  t.filePath = filePath;
  t.onProgress = onProgress;
  t.stopToken = request.stopToken;
  t.exitToken = exitToken;
  // The cap guards memory only; a body going to a file is not limited.
  t.maxBodyBytes = file ? 0 : request.maxBodyBytes;

  if (curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    throw HttpError::invalidURL(request.url);
  }
  // Limits both the first URL and redirect targets to these schemes. Another scheme fails with
  // CURLE_UNSUPPORTED_PROTOCOL, which is reported below as invalidURL.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would not be safe with transfers on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default; without this line onTransferInfo would never run, and
  // cancellation, the idle limit and progress reports would stop working.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  if (request.connectTimeoutSeconds > 0) {
    // Rounded up because libcurl reads 0 as "use the default": 0.0004 seconds is 0.4 ms and
    // becomes 1, not 0.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(request.connectTimeoutSeconds * 1000)));
  }
  if (request.idleTimeoutSeconds > 0) {
    t.idleLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(request.idleTimeoutSeconds));
  }
  if (request.totalTimeoutSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(request.totalTimeoutSeconds * 1000)));
  }

  if (request.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // One redirect too many ends in the default case below, as a transport error. With
    // followRedirects off, the 3xx reply itself is returned.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    // libcurl drops a custom Authorization field when a redirect changes host, port or
    // scheme; keep it that way explicitly.
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }

  switch (request.proxy.mode) {
    case HttpProxySettings::Mode::environment:
      break;
    case HttpProxySettings::Mode::none:
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      break;
    case HttpProxySettings::Mode::explicitly: {
      const bool https = startsWithNoCase(request.url, "https://");
      const auto& chosen = https ? request.proxy.https : request.proxy.http;
      std::string text = chosen ? proxyText(*chosen) : std::string();
      // COPYPOSTFIELDS-style copy: libcurl keeps its own copy of string options.
      curl_easy_setopt(h, CURLOPT_PROXY, text.c_str());
      break;
    }
  }

  for (const auto& [name, value] : request.headers) {
    c.headers = curl_slist_append(c.headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" pause before request bodies.
  c.headers = curl_slist_append(c.headers, "Expect:");
  // libcurl does not copy this list, so it is freed by CurlHandle after the transfer and not here.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body; changing just the method word would leave it waiting for
    // one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      // Replaces only the method word; setting CURLOPT_POSTFIELDS below is what makes libcurl send
      // the body.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // The explicit size lets the body hold zero bytes. libcurl reads it in place, so request must
    // stay unchanged until perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);

  const CURLcode rc = curl_easy_perform(h);
  // Comes before the rc mapping, which would otherwise report the handler's own exception as a
  // transport error.
  if (t.progressFailure) std::rethrow_exception(t.progressFailure);
  if (rc != CURLE_OK) {
    std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    switch (rc) {
      case CURLE_ABORTED_BY_CALLBACK:
        if (t.stopped) throw HttpError::cancelled();
        if (t.idleTimedOut) throw HttpError::timedOut();
        throw HttpError::transport(detail);
      case CURLE_OPERATION_TIMEDOUT:
        // Reached for the connect and total limits; the idle limit arrives as an aborted callback
        // above. Callers see the same error kind for all three.
        throw HttpError::timedOut();
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        throw HttpError::invalidURL(request.url);
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        throw HttpError::cannotConnect(detail);
      case CURLE_WRITE_ERROR:
        if (t.writeFailed) throw HttpError::fileWriteFailed(t.filePath);
        if (t.bodyTooLarge) throw HttpError::bodyTooLarge(request.maxBodyBytes);
        throw HttpError::transport(detail);
      default:
        throw HttpError::transport(detail);
    }
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.statusCode = status;
  char* effective = nullptr;
  // The string belongs to the handle, so it is copied into the response before CurlHandle cleans
  // up.
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.effectiveURL = effective;
  }
  return response;
}

}  // namespace

namespace HttpClient {

HttpResponse send(const HttpRequest& request) { return perform(request, nullptr, {}, nullptr); }

HttpResponse download(const HttpRequest& request, PrivateTemporaryFile& file, const HttpProgressHandler& onProgress) {
  // Refuses a file that is not open before any network traffic.
  if (file.descriptor() < 0) throw HttpError::fileWriteFailed(file.path().string());
  return perform(request, &file, file.path().string(), &onProgress);
}

// Failures to create or to move the temporary file both become fileWriteFailed naming the
// destination, so callers need to handle only HttpError for them.
HttpResponse download(const HttpRequest& request, const std::filesystem::path& file,
                      const HttpProgressHandler& onProgress) {
  std::optional<PrivateTemporaryFile> temporary;
  try {
    temporary.emplace(PrivateTemporaryFile::unnamedBeside(file));
  } catch (const std::filesystem::filesystem_error&) {
    throw HttpError::fileWriteFailed(file.string());
  }
  HttpResponse response = download(request, *temporary, onProgress);
  try {
    temporary->moveTo(file);
  } catch (const std::filesystem::filesystem_error&) {
    throw HttpError::fileWriteFailed(file.string());
  }
  return response;
}

// Works byte by byte: a space (0x20) becomes "%20", and a UTF-8 character of two bytes becomes two
// escapes. "%" is not in the allowed set, so the input must not be encoded already: "%20" would
// turn into "%2520". "?" and "#" are escaped too and cannot begin a query or fragment.
std::string percentEncodePath(const std::string& path) {
  constexpr std::string_view allowed = "!$&'()*+,-./:;=@_~";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace HttpClient

}  // namespace vornic
