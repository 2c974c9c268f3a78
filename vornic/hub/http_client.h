#pragma once
// One small HTTP client over libcurl, shared by the model hub code and the voice service.
//
// Every call is blocking and self-contained (its own curl handle), so calls may run on any
// thread at the same time. Transport failures throw HttpError; any HTTP status, 4xx and 5xx
// included, is a normal response for the caller to judge.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "vornic/core/error.h"

namespace vornic {

class PrivateTemporaryFile;

class HttpError : public Error {
 public:
  enum class Kind { invalidURL, cannotConnect, timedOut, cancelled, fileWriteFailed, bodyTooLarge, transport };
  HttpError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
  Kind kind() const { return kind_; }

  static HttpError invalidURL(const std::string& url) { return {Kind::invalidURL, "Invalid URL: " + url}; }
  static HttpError cannotConnect(const std::string& detail) {
    return {Kind::cannotConnect, "Could not connect to the server: " + detail};
  }
  static HttpError timedOut() { return {Kind::timedOut, "The request timed out."}; }
  static HttpError cancelled() { return {Kind::cancelled, "The request was cancelled."}; }
  static HttpError fileWriteFailed(const std::string& path) {
    return {Kind::fileWriteFailed, "Could not write the downloaded data to " + path};
  }
  static HttpError bodyTooLarge(std::size_t limit) {
    return {Kind::bodyTooLarge, "The response body is larger than " + std::to_string(limit) + " bytes."};
  }
  static HttpError transport(const std::string& detail) { return {Kind::transport, "Network error: " + detail}; }

 private:
  Kind kind_;
};

struct HttpProxy {
  std::string host;
  int port = 0;
};

// Which proxy a request goes through.
struct HttpProxySettings {
  enum class Mode {
    environment,  // libcurl's own reading of http_proxy, https_proxy, no_proxy, ...
    none,         // never a proxy, whatever the environment says
    explicitly,   // the two entries below, by the request's scheme; a scheme without one goes direct
  };
  Mode mode = Mode::environment;
  std::optional<HttpProxy> http;
  std::optional<HttpProxy> https;

  static HttpProxySettings direct() { return {Mode::none, std::nullopt, std::nullopt}; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. An "Authorization" field is never sent to another origin on a redirect.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  double connectTimeoutSeconds = 30;
  // The transfer fails when no byte moved for this long (0: never). A long download that
  // keeps moving is never cut off by it.
  double idleTimeoutSeconds = 0;
  // Hard cap on the whole request (0: none). For short calls only.
  double totalTimeoutSeconds = 0;

  // In-memory replies longer than this fail with bodyTooLarge (0: no cap). Counted after
  // content decoding, so a compressed reply cannot slip past it.
  std::size_t maxBodyBytes = 0;

  bool followRedirects = true;
  int maxRedirects = 10;
  HttpProxySettings proxy;

  // Stops the transfer (HttpError::cancelled) when a stop is requested. A transfer that exit waits
  // for (vornic/core/exit_signal.h) also stops so once exit begins, and does not start after.
  std::stop_token stopToken;
};

struct HttpResponse {
  long statusCode = 0;
  // Field names in lower case; a repeated field keeps its last value.
  std::map<std::string, std::string> headers;
  // Empty for downloads to a file.
  std::string body;
  // The address that answered, after redirects.
  std::string effectiveURL;

  bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
  std::optional<std::string> header(const std::string& name) const;
};

// Called during a transfer with bytes received so far and bytes expected (-1 when unknown).
using HttpProgressHandler = std::function<void(int64_t received, int64_t expected)>;

namespace HttpClient {

// Sends the request and keeps the body in memory.
HttpResponse send(const HttpRequest& request);

// Sends the request and writes the body into the open temporary file, whatever the status.
HttpResponse download(const HttpRequest& request, PrivateTemporaryFile& file,
                      const HttpProgressHandler& onProgress = {});
// The same through a private file without a name in `file`'s folder (a temporary name where the
// file system has none), moved over `file` once the transfer ends (whatever the status); on a
// transport failure `file` is left as it was.
HttpResponse download(const HttpRequest& request, const std::filesystem::path& file,
                      const HttpProgressHandler& onProgress = {});

// Percent-encodes a URL path, keeping "/" and the characters a path may hold unescaped.
std::string percentEncodePath(const std::string& path);

}  // namespace HttpClient

}  // namespace vornic
