/*
 * Builds the URLs for model and dataset files and API calls, and reads proxy settings from the
 * environment. The base URL comes from setBaseURL() if it was called, else from two environment
 * variables in turn, else from the built-in default, and it is looked up again for each URL. Most
 * builders pass their joined text through makeURL(), which encodes it and throws if no host can be
 * parsed.
 */
#include "vornic/hub/model_registry.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "vornic/core/app_logger.h"

namespace vornic::ModelRegistry {

namespace {

const AppLogger& logger() {
  static const auto* log = new AppLogger("ModelRegistry");  // never destroyed: see AppLogger
  return *log;
}

// Guards gCustomBaseURL, which one thread may set while another builds a URL.
std::mutex gCustomMutex;
// Never destroyed: a download that exit waits for may still read it.
std::optional<std::string>& gCustomBaseURL = *new std::optional<std::string>;

// Takes an unsigned char so that bytes of 128 and above, as in UTF-8 text, fail the tests and get
// encoded. '%' passes here; the encoder checks separately that it starts an escape.
bool isURLCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static const std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
  return allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Percent-encodes what a URL may not contain, leaving valid escapes as they are.
std::string encodeInvalidCharacters(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Both hex digits must lie inside the text. "a b%2" becomes "a%20b%252", while "a%20b" stays
    // as it is and is not encoded twice.
    const bool validEscape = c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
    if (isURLCharacter(c) && (c != '%' || validEscape)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Owns the parser handle, so it is released on the throwing and early-return paths too. curl_url()
// gives null when out of memory, so users test h first.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() {
    if (h) curl_url_cleanup(h);
  }
};

std::string makeURL(const std::string& text) {
  const std::string encoded = encodeInvalidCharacters(text);
  UrlHandle url;
  if (!url.h || curl_url_set(url.h, CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw Error::invalidURL(text);
  }
  // libcurl allocates the host string, which must go back through curl_free before either exit.
  char* host = nullptr;
  if (curl_url_get(url.h, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
    if (host) curl_free(host);
    throw Error::invalidURL(text);
  }
  curl_free(host);
  // libcurl only validates here: the result is the encoded text, not a form rebuilt by the parser.
  return encoded;
}

}  // namespace

std::string baseURL() {
  {
    std::lock_guard lock(gCustomMutex);
    // Copied while the lock is held, so a later setBaseURL() cannot change the string being
    // returned.
    if (gCustomBaseURL) return *gCustomBaseURL;
  }
  if (const char* v = std::getenv("REGISTRY_URL")) return v;
  if (const char* v = std::getenv("MODEL_REGISTRY_URL")) return v;
  return std::string(defaultBaseURL);
}

void setBaseURL(std::string url) {
  std::lock_guard lock(gCustomMutex);
  gCustomBaseURL = std::move(url);
}

std::string resolveModel(const std::string& repository, const std::string& path) {
  return makeURL(baseURL() + "/" + repository + "/resolve/main/" + path);
}

std::string apiModels(const std::string& repository, const std::string& path) {
  return makeURL(baseURL() + "/api/models/" + repository + "/" + path);
}

std::string resolveDataset(const std::string& repository, const std::string& path) {
  return makeURL(baseURL() + "/datasets/" + repository + "/resolve/main/" + path);
}

std::string apiDatasets(const std::string& repository, const std::string& path) {
  return makeURL(baseURL() + "/api/datasets/" + repository + "/" + path);
}

// Plain joining, without the encoding and host check of the builders above, so it does not throw
// invalidURL.
std::string resolveDatasetBase(const std::string& repository) {
  return baseURL() + "/datasets/" + repository + "/resolve/main";
}

std::string redactCredentials(const std::string& text) {
  size_t authorityStart = 0;
  if (auto scheme = text.find("://"); scheme != std::string::npos) authorityStart = scheme + 3;
  size_t authorityEnd = text.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = text.size();
  const size_t at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at == std::string::npos || at < authorityStart || at >= authorityEnd) return text;
  return text.substr(0, authorityStart) + "***" + text.substr(at);
}

std::optional<HttpProxy> parseProxyURL(const std::string& text, const std::string& type) {
  if (type != "HTTPS" && type != "HTTP") return std::nullopt;
  auto invalid = [&] {
    // The variable's text can hold a user name and password: never log those.
    logger().warning("Invalid " + type + " proxy URL: " + redactCredentials(text));
    return std::nullopt;
  };
  UrlHandle url;
  if (!url.h || curl_url_set(url.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return invalid();
  }
  char* host = nullptr;
  char* port = nullptr;
  const bool hasHost = curl_url_get(url.h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  const bool hasPort = curl_url_get(url.h, CURLUPART_PORT, &port, 0) == CURLUE_OK && port && *port;
  std::string hostText = host ? host : "";
  std::string portText = port ? port : "";
  if (host) curl_free(host);
  if (port) curl_free(port);
  if (!hasHost || !hasPort) return invalid();
  // libcurl keeps the brackets of an IPv6 host: "[::1]" is stored as "::1".
  if (hostText.size() > 2 && hostText.front() == '[' && hostText.back() == ']') {
    hostText = hostText.substr(1, hostText.size() - 2);
  }
  HttpProxy proxy{hostText, std::atoi(portText.c_str())};
  if (proxy.port <= 0 || proxy.port > 65535) return invalid();
  logger().info("Configured " + type + " proxy: " + proxy.host + ":" + std::to_string(proxy.port));
  return proxy;
}

std::optional<HttpProxySettings> configureProxySettings() {
  HttpProxySettings settings;
  settings.mode = HttpProxySettings::Mode::explicitly;
  if (const char* v = std::getenv("https_proxy")) settings.https = parseProxyURL(v, "HTTPS");
  if (const char* v = std::getenv("http_proxy")) settings.http = parseProxyURL(v, "HTTP");
  // One usable proxy is enough. A variable that is unset or fails to parse leaves its own entry
  // empty.
  if (!settings.https && !settings.http) return std::nullopt;
  return settings;
}

}  // namespace vornic::ModelRegistry
