/*
 * Gets one hub file into memory by repeating a request until it succeeds, its failure is judged
 * final, or the attempts run out. Each failure is held as an exception pointer, so what the caller
 * finally sees is the error of the last attempt. Between attempts the thread sleeps in a wait that
 * a stop request or exit can end early.
 */
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <stdexcept>

#include "vornic/core/exit_signal.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/repo_files.h"

namespace fs = std::filesystem;

namespace vornic::DownloadUtils {

using namespace detail;

std::string fetchHuggingFaceFile(const std::string& url, const std::string& description, int maxAttempts,
                                 double minBackoff, std::stop_token stopToken) {
  if (maxAttempts < 1) throw std::invalid_argument("maxAttempts must be at least 1");
  if (!std::isfinite(minBackoff) || minBackoff < 0) {
    throw std::invalid_argument("minBackoff must be a finite number of seconds, not negative");
  }
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    bool retryable = true;
    try {
      HttpRequest request = sharedSession().makeRequest(url);
      request.stopToken = stopToken;
      const HttpResponse response = HttpClient::send(request);
      if (response.isSuccess()) return response.body;
      if (isRateLimit(response.statusCode)) {
        throw HuggingFaceDownloadError::rateLimited(static_cast<int>(response.statusCode),
                                                    "HTTP " + std::to_string(response.statusCode));
      }
      // A client error will not change by asking again (timeouts and rate limits aside).
      const long s = response.statusCode;
      // A 404 is final after one attempt, while 408 or 500 leaves this true and is tried again.
      retryable = !(s >= 400 && s <= 499 && s != 408 && s != 429);
      throw HuggingFaceDownloadError::invalidResponse();
    } catch (const HttpError& e) {
      retryable = retryable && e.kind() != HttpError::Kind::invalidURL && e.kind() != HttpError::Kind::cancelled;
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (attempt >= maxAttempts || !retryable) std::rethrow_exception(failure);
    // Doubles with each attempt: a minBackoff of 1.5 gives waits of 1.5, 3 and 6 seconds.
    const double delay = minBackoff * std::pow(2.0, attempt - 1);
    logger().warning(fmt::format("Download attempt {} for {} failed: {}. Retrying in {:.1f}s.", attempt, description,
                                 describe(failure), delay));
    std::mutex mutex;
    std::condition_variable_any wake;
    // Exit that waits for this call ends the wait too.
    std::stop_callback onExit(ExitSignal::tokenForThisThread(), [&] {
      { std::lock_guard held(mutex); }
      wake.notify_all();
    });
    // Locked only after onExit exists: if exit has already begun, the callback runs inside that
    // constructor on this thread and would block on a mutex held here.
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, which can be false after a stop request, so
    // stopToken is asked separately. A plain timeout falls through to the next attempt.
    if (wake.wait_for(lock, stopToken, std::chrono::duration<double>(delay),
                      [] { return ExitSignal::endsWaitsOnThisThread(); }) ||
        stopToken.stop_requested()) {
      throw HttpError::cancelled();
    }
  }
}

HttpResponse fetchWithAuth(const std::string& url) { return HttpClient::send(sharedSession().makeRequest(url)); }

}  // namespace vornic::DownloadUtils
