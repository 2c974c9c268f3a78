#include "vornic/tts/pocket/pocket_tts_session.h"

#include "vornic/core/app_logger.h"

namespace vornic {

namespace S = PocketTtsSynthesizer;

namespace {
const AppLogger& logger() {
  static const AppLogger instance("PocketTtsSession");
  return instance;
}

bool isSpaceOrNewline(unsigned char c) { return c == ' ' || c == '\t' || (c >= 0x0A && c <= 0x0D); }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isSpaceOrNewline(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isSpaceOrNewline(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}
}  // namespace

PocketTtsSession::PocketTtsSession(Parts parts) : parts_(std::move(parts)) {
  auto [texts, textFeed] = AsyncStream<std::string>::makeStream();
  textStream_ = texts;
  textContinuation_ = textFeed;
  auto [frames, frameFeed] = AsyncStream<S::AudioFrame>::makeStream();
  frames_ = frames;
  frameContinuation_ = frameFeed;
}

PocketTtsSession::~PocketTtsSession() {
  cancel();
  frameContinuation_.finish();
}

void PocketTtsSession::enqueue(const std::string& text) { textContinuation_.yield(text); }

void PocketTtsSession::finish() { textContinuation_.finish(); }

void PocketTtsSession::cancel() {
  std::lock_guard lock(taskMutex_);
  generationTask_.request_stop();
  textContinuation_.finish();
  if (generationTask_.joinable() && generationTask_.get_id() != std::this_thread::get_id()) generationTask_.join();
}

void PocketTtsSession::start() {
  std::lock_guard lock(taskMutex_);
  generationTask_ = std::jthread([this](std::stop_token stop) { generateLoop(stop); });
  // A reader that stops reading stops the session (the join waits for the owner's cancel()).
  auto source = generationTask_.get_stop_source();
  frames_.setOnTermination([source, textFeed = textContinuation_]() mutable {
    source.request_stop();
    textFeed.finish();
  });
}

void PocketTtsSession::generateLoop(std::stop_token stop) {
  int utterance = 0;
  try {
    while (auto text = textStream_.next()) {
      if (stop.stop_requested()) break;
      const std::string clean = trimmed(*text);
      if (clean.empty()) continue;
      const auto chunks = S::chunkText(clean, parts_.constants->tokenizer, PocketTtsConstants::maxTokensPerChunk);
      logger().debug("Session enqueued '" + clean + "', " + std::to_string(chunks.size()) + " chunk(s)");
      logger().info("Session enqueued " + std::to_string(clean.size()) + " bytes of text, " +
                    std::to_string(chunks.size()) + " chunk(s)");
      for (size_t i = 0; i < chunks.size() && !stop.stop_requested(); ++i)
        generateChunk(chunks[i], static_cast<int>(i), static_cast<int>(chunks.size()), utterance, stop);
      ++utterance;
    }
  } catch (...) {
    frameContinuation_.finish(std::current_exception());
    textContinuation_.finish();
    return;
  }
  frameContinuation_.finish();
}

void PocketTtsSession::generateChunk(const std::string& text, int chunkIndex, int chunkCount, int utteranceIndex,
                                     const std::stop_token& stop) {
  const auto normalized = S::normalizeText(text);
  logger().debug("Session chunk " + std::to_string(chunkIndex) + ": '" + normalized.text + "'");
  std::vector<int> ids;
  if (!normalized.text.empty()) ids = parts_.constants->tokenizer.encode(normalized.text);
  const auto embeddings = S::embedTokens(ids, *parts_.constants);
  auto state = S::prefillKVCacheText(S::cloneKVCacheState(parts_.voiceKVSnapshot), embeddings, *parts_.condModel);
  const S::detail::ChunkModels models{*parts_.condModel, *parts_.stepModel, *parts_.flowModel, *parts_.mimiModel};
  S::detail::runChunk(
      std::move(state), S::estimateMaxFrames(text), normalized.framesAfterEos, parts_.bosEmb, parts_.temperature,
      models, parts_.mimiState, parts_.rng, [&] { return stop.stop_requested(); },
      [&](int step, std::vector<float> samples) {
        frameContinuation_.yield(S::AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
      },
      "Session chunk " + std::to_string(chunkIndex), false);
}

}  // namespace vornic
