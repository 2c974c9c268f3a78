// Other threads' calls on an end-to-end diarizer while a whole recording reports its progress,
// which it does with the diarizer's lock let go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "tests/support/fixture_lseend.h"
#include "tests/support/fixture_sortformer.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/lseend/lseend_diarizer.h"
#include "vornic/diarizer/sortformer/sortformer_diarizer.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

// Tones taking turns, a second each, at the rate.
std::vector<float> tones(double seconds, int rate) {
  std::vector<float> samples(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < samples.size(); ++i) {
    // Integer division gives the whole second a sample lies in: at 16000, samples 0 to 15999 are
    // 400 Hz and 16000 to 31999 are 2500 Hz.
    const double tone = (i / static_cast<size_t>(rate)) % 2 == 0 ? 400.0 : 2500.0;
    samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * tone * static_cast<double>(i) / rate));
  }
  return samples;
}

// Streams, reads and resets on another thread until stopped.
class Meddler {
 public:
  Meddler(Diarizer& diarizer, int rate)
      : thread_([this, &diarizer, rate] {
          // At 0.3 s a piece ends within the first second, so it holds the 400 Hz tone alone.
          const auto piece = tones(0.3, rate);
          for (int i = 0; !stop_; ++i) {
            diarizer.process(piece, rate);
            (void)diarizer.timeline()->numFrames();
            (void)diarizer.numFramesProcessed();
            // Passes 2, 5, 8 and so on reset, so up to three pieces (0.9 s) stream in between
            // resets.
            if (i % 3 == 2) diarizer.reset();
          }
        }) {}
  ~Meddler() { stop(); }
  // Safe to call twice: the destructor calls it again after an explicit stop, and joinable() is
  // false by then.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Declared before thread_ so that it is initialised before the thread starts reading it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(StreamingDiarizerThreadsTest, CallsWhileARecordingReportsProgress) {
  vt::TempDir dir("vornic-diarizer-threads");
  const auto model = vt::writeSortformerFixture(dir.path() / "sortformer.mlmodelc");
  const auto audio = tones(4.0, 16000);
  SortformerDiarizer alone;
  alone.initialize(model);
  // The undisturbed run is the reference: same model and audio, no other thread.
  const auto expected = alone.processComplete(audio, std::nullopt, std::nullopt, true, nullptr)->finalizedPredictions();

  // Meddling stops in the last report: what comes after is the recording's own result.
  SortformerDiarizer shared;
  shared.initialize(model);
  auto meddler = std::make_unique<Meddler>(shared, 16000);
  int reports = 0;
  const auto timeline = shared.processComplete(audio, std::nullopt, std::nullopt, true,
                                               [&](int64_t done, int64_t total, int64_t) {
                                                 ++reports;
                                                 // Leaves the meddler time to get calls in between
                                                 // two reports.
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                                 // The join waits for the meddler's current pass to
                                                 // end, so it would deadlock if the diarizer's lock
                                                 // were held during the report.
                                                 if (done == total) meddler->stop();
                                               });
  // With a single report the meddler would be stopped at once, with no later work to disturb.
  EXPECT_GT(reports, 1);
  EXPECT_EQ(timeline->finalizedPredictions(), expected);

  const auto paths = vt::writeLSEENDFixture(dir.path() / "lseend");
  LSEENDDiarizer lseend(ComputeUnits::cpuOnly);
  lseend.initialize(LSEENDModelDescriptor{ModelNames::LSEEND::Variant::callhome, paths.model, paths.metadata});
  {
    // Runs through all three recordings, last report included, so no result is compared here; the
    // inner scope joins it before lseend is destroyed.
    const Meddler other(lseend, 8000);
    for (int i = 0; i < 3; ++i)
      lseend.processComplete(tones(2.0, 8000), std::nullopt, std::nullopt, true,
                             [&](int64_t, int64_t, int64_t) { (void)lseend.numFramesProcessed(); });
  }
}

}  // namespace
}  // namespace vornic
