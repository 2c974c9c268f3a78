#include "vornic/tts/pocket/pocket_tts_session.h"

#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/owned_thread.h"
#include "vornic/tts/pocket/pocket_tts_exit.h"

namespace vornic {

namespace S = PocketTtsSynthesizer;

namespace {
const AppLogger& logger() {
  static const auto* log = new AppLogger("PocketTtsSession");  // never destroyed: see AppLogger
  return *log;
}
}  // namespace

PocketTtsSession::PocketTtsSession(Parts parts) : generation_(std::make_shared<Generation>()) {
  generation_->parts = std::move(parts);
  auto [texts, textFeed] = AsyncStream<std::string>::makeStream();
  generation_->texts = texts;
  generation_->textFeed = textFeed;
  auto [frames, frameFeed] = AsyncStream<S::AudioFrame>::makeStream();
  frames_ = frames;
  generation_->frameFeed = frameFeed;
}

PocketTtsSession::~PocketTtsSession() {
  cancel();
  generation_->frameFeed.finish();
  // Destroyed on its own generation thread, which cancel() does not wait for: the thread is let
  // be as the session's members go.
}

void PocketTtsSession::enqueue(const std::string& text) { generation_->textFeed.yield(text); }

void PocketTtsSession::finish() { generation_->textFeed.finish(); }

void PocketTtsSession::cancel() {
  ExitRule::OwnedThread generation;
  {
    std::unique_lock lock(taskMutex_);
    generationTask_.request_stop();
    generation_->textFeed.finish();
    // The generation thread (an observer there) never waits for itself.
    if (generationId_ == std::this_thread::get_id()) return;
    if (!generationTask_.joinable()) {
      // Another cancel() is ending it.
      joined_.wait(lock, [this] { return !joining_; });
      return;
    }
    generation = std::move(generationTask_);
    joining_ = true;
  }
  // Ended with no lock held: the thread logs, and a log observer may call back into the session.
  // Once exit has begun (a session destroyed by exit's static destructors), a thread in a log
  // observer that may wait for the exiting thread is let be, and what it uses is kept: it must
  // not be destroyed on that thread while exit destroys static objects.
  if (!generation.end()) new std::shared_ptr<Generation>(generation_);
  {
    std::lock_guard lock(taskMutex_);
    joining_ = false;
  }
  joined_.notify_all();
}

void PocketTtsSession::start() {
  {
    std::lock_guard lock(taskMutex_);
    // One generation thread per session: a second one would replace (and wait for) the first,
    // which waits for texts.
    if (!started_) {
      started_ = true;
      generationTask_ = ExitRule::OwnedThread([generation = generation_](std::stop_token stop) { generation->run(stop); });
      generationId_ = generationTask_.get_id();
      // A reader that stops reading stops the session (the join waits for the owner's cancel()).
      auto source = generationTask_.get_stop_source();
      frames_.setOnTermination([source, textFeed = generation_->textFeed]() mutable {
        source.request_stop();
        textFeed.finish();
      });
      return;
    }
  }
  // Logged with no lock held: a log observer may call back into the session.
  logger().warning("Session already started");
}

void PocketTtsSession::Generation::run(std::stop_token stop) {
  int utterance = 0;
  try {
    while (auto text = texts.next()) {
      if (stop.stop_requested()) break;
      // Exit waits for the text's generation (not for the wait for texts), which works for no
      // waiting caller; it ends at its next step.
      const ExitRule::Serving serving(0);
      PocketTtsExit::step();
      // The chunker's own white space: a text it would see as blank is no utterance.
      const std::string clean = S::trimmedText(*text);
      if (clean.empty()) continue;
      const auto chunks = S::chunkText(clean, parts.constants->tokenizer, PocketTtsConstants::maxTokensPerChunk);
      logger().debug("Session enqueued '" + clean + "', " + std::to_string(chunks.size()) + " chunk(s)");
      logger().info("Session enqueued " + std::to_string(clean.size()) + " bytes of text, " +
                    std::to_string(chunks.size()) + " chunk(s)");
      for (size_t i = 0; i < chunks.size() && !stop.stop_requested(); ++i)
        if (!generateChunk(chunks[i], static_cast<int>(i), static_cast<int>(chunks.size()), utterance, stop)) break;
      ++utterance;
    }
  } catch (...) {
    frameFeed.finish(PocketTtsExit::failureAtExit(std::current_exception()));
    textFeed.finish();
    return;
  }
  frameFeed.finish();
}

bool PocketTtsSession::Generation::generateChunk(const std::string& text, int chunkIndex, int chunkCount,
                                                 int utteranceIndex, const std::stop_token& stop) {
  const auto normalized = S::normalizeText(text);
  const std::string label = "Session chunk " + std::to_string(chunkIndex);
  logger().debug(label + ": '" + normalized.text + "'");
  std::vector<int> ids;
  if (!normalized.text.empty()) ids = parts.constants->tokenizer.encode(normalized.text);
  const int maxFrames = S::estimateMaxFrames(text);
  try {
    ids.resize(S::detail::tokensThatFit(parts.voiceKVSnapshot.position(), ids.size(), maxFrames, label));
  } catch (const PocketTTSError& e) {
    // No frame can come of this text; the texts after it are still spoken.
    logger().error(std::string(e.what()) + "; utterance " + std::to_string(utteranceIndex) + " is skipped");
    return false;
  }
  const auto embeddings = S::embedTokens(ids, *parts.constants);
  auto state = S::prefillKVCacheText(S::cloneKVCacheState(parts.voiceKVSnapshot), embeddings, *parts.condModel);
  const S::detail::ChunkModels models{*parts.condModel, *parts.stepModel, *parts.flowModel, *parts.mimiModel};
  S::detail::runChunk(
      std::move(state), maxFrames, normalized.framesAfterEos, parts.bosEmb, parts.temperature, models, parts.mimiState,
      parts.rng, [&] { return stop.stop_requested(); },
      [&](int step, std::vector<float> samples) {
        frameFeed.yield(S::AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
      },
      label, false);
  return true;
}

}  // namespace vornic
