/*
 * Builds the function that posts JSON to the language model over HTTP. The returned lambda holds
 * only the timeout, so each call makes its own request.
 */
#include "apps/quillo_ondrel/language_model_client.h"

#include "vornic/core/error.h"
#include "vornic/hub/http_client.h"

namespace vornic::quillo {

LanguageModelPost httpLanguageModelPost(double timeoutSeconds) {
  return [timeoutSeconds](const std::string& url, const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.connectTimeoutSeconds = timeoutSeconds;
    request.totalTimeoutSeconds = timeoutSeconds;
    request.maxBodyBytes = kLanguageModelReplyLimitBytes;
    // The dictated text goes to this one address only: a redirect would re-post it elsewhere.
    request.followRedirects = false;
    request.proxy = HttpProxySettings::direct();
    HttpResponse response = HttpClient::send(request);
    // Other statuses, errors included, pass through with their body; an error body without a
    // string "response" is then turned down by parseGenerateReply.
    if (response.statusCode >= 300 && response.statusCode <= 399) {
      throw Error("the language model answered with a redirect (HTTP " + std::to_string(response.statusCode) +
                  "), not followed");
    }
    return std::move(response.body);
  };
}

}  // namespace vornic::quillo
