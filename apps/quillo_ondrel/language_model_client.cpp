#include "apps/quillo_ondrel/language_model_client.h"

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
    request.proxy = HttpProxySettings::direct();
    return HttpClient::send(request).body;
  };
}

}  // namespace vornic::quillo
