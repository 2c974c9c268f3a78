#pragma once
// Which model hub the toolkit talks to and how its addresses are spelled.
#include <optional>
#include <string>
#include <string_view>

#include "vornic/core/error.h"
#include "vornic/hub/http_client.h"

namespace vornic::ModelRegistry {

class Error : public vornic::Error {
 public:
  enum class Kind { invalidURL };
  static Error invalidURL(const std::string& text) { return Error(text); }
  Kind kind() const { return Kind::invalidURL; }
  // The whole address text that could not be made into a URL.
  const std::string& text() const { return text_; }

 private:
  explicit Error(const std::string& text) : vornic::Error("Invalid URL construction: " + text), text_(text) {}
  std::string text_;
};

inline constexpr std::string_view defaultBaseURL = "https://huggingface.co";

// The hub's base address: the value set in code, else REGISTRY_URL, else MODEL_REGISTRY_URL
// (an empty value counts), else the public hub. Read afresh on every call.
std::string baseURL();
// Used verbatim from then on, for the life of the process. Set it before the first request.
void setBaseURL(std::string url);

// Address builders. Characters a URL may not hold (spaces, for example) are percent-encoded;
// a text that still is no absolute URL fails with Error::invalidURL carrying the whole text.
std::string resolveModel(const std::string& repository, const std::string& path);
std::string apiModels(const std::string& repository, const std::string& path);
std::string resolveDataset(const std::string& repository, const std::string& path);
std::string apiDatasets(const std::string& repository, const std::string& path);
// Never fails; no trailing "/".
std::string resolveDatasetBase(const std::string& repository);

// Proxies for the hub from https_proxy and http_proxy (lower-case names only). Absent when
// neither gives a usable proxy; the hub then never uses one.
std::optional<HttpProxySettings> configureProxySettings();
// One proxy URL with an explicit host and port; type is "HTTPS" or "HTTP". Absent (with a
// warning that never shows credentials) when the text is not such a URL.
std::optional<HttpProxy> parseProxyURL(const std::string& text, const std::string& type);

// The text with any user name and password of a URL replaced by "***".
std::string redactCredentials(const std::string& text);

}  // namespace vornic::ModelRegistry
