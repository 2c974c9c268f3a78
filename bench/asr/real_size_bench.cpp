// Recogniser speed on a bundle of the real size (written by make_real_size_bundle.py): the
// toolkit (AsrModels + AsrManager) against the same four TorchScript modules driven bare by a
// minimal window-and-greedy loop, alternated run by run on the same audio, at each thread count.
// Prints start-up times, the first transcription against later ones, real-time factors, the
// ratio and where the time goes.
//
//   bench_asr_real_size <bundle folder> [--threads 2,4] [--seconds 3,10,60] [--runs 5] [--load-only]
//                       [--optimise-bare]   (the bare encoder frozen and optimised for inference)
//                       [--fp32]            (no bfloat16 encoder products even where the CPU has them)
#include <ATen/autocast_mode.h>
#include <torch/script.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/asr/parakeet/asr_models.h"

using namespace vornic;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// At 16 kHz a window of 240000 samples is 15 s and a frame of 1280 samples is 80 ms, so a window
// holds 187.5 frames. That half frame is why lengths below are rounded to frames and then capped
// at kWindow.
constexpr int kWindow = 240000;
constexpr int kFrame = 1280;
// This id both starts the decoder in each window and marks a joint result that adds no token.
constexpr int kBlank = 8192;
constexpr int kMaxSymbolsPerFrame = 10;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes its own copy because it sorts. An even count gives the mean of the two middle values, so
// {1, 2, 4, 9} gives 3, and an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// An item that does not start with a number makes std::stoi throw; an empty text gives an empty
// list.
std::vector<int> parseList(const std::string& text) {
  std::vector<int> values;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoi(item));
  return values;
}

// Voiced syllables with a wandering pitch between pauses, plus noise (as the generator uses).
std::vector<float> speechLike(double seconds, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.01);
  const size_t n = static_cast<size_t>(seconds * 16000);
  std::vector<float> out(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000;
    // The phase is summed step by step rather than computed from t, so it stays continuous while
    // the pitch moves between 90 and 150 Hz.
    phase += 2 * M_PI * (120.0 + 30.0 * std::sin(2 * M_PI * 0.7 * t)) / 16000;
    double voice = 0;
    for (int k = 1; k < 8; ++k) voice += std::sin(k * phase) / k;
    // The clipped 3 Hz sine opens the voice for about 167 ms and shuts it for the next 167 ms,
    // leaving only noise in the pauses. The generator is seeded by the caller, so both sides can
    // be given identical audio.
    out[i] = static_cast<float>(0.1 * voice * std::max(0.0, std::sin(2 * M_PI * 3.0 * t)) + noise(rng));
  }
  return out;
}

// Seconds spent per stage. Bare::window adds to the fields, so one Split can gather several
// windows, and it must start from zero for each transcription. The field order matters to
// medianSplit, which fills the struct by position.
struct Split {
  double preprocessor = 0, encoder = 0, decoder = 0, joint = 0, total = 0;
  // Whatever the four module timers did not cover: cutting and padding windows, slicing frames,
  // reading results back and the greedy loop itself.
  double own() const { return total - preprocessor - encoder - decoder - joint; }
};

// The four modules called directly: the lower bound for the toolkit.
struct Bare {
  torch::jit::Module preprocessor, encoder, decoder, joint;
  bool flexible = false;
  bool bfloat16 = false;  // the encoder's products in bfloat16, as the toolkit runs them

  // `optimise`: freeze and optimise the encoder for inference (oneDNN convolutions and matrix
  // products), a candidate setting measured against the toolkit's plain modules.
  explicit Bare(const fs::path& repo, bool optimise = false) {
    // Evaluation mode turns off training behaviour such as dropout, and freezing the encoder for
    // inference below requires it.
    auto load = [&](const char* name) {
      auto m = torch::jit::load((repo / name / "model.pt").string());
      m.eval();
      return m;
    };
    preprocessor = load("Preprocessor.mlmodelc");
    encoder = load("Encoder.mlmodelc");
    decoder = load("Decoder.mlmodelc");
    joint = load("JointDecision.mlmodelc");
    if (optimise) encoder = torch::jit::optimize_for_inference(encoder);
    // The bundle's description is read as JSON. A negative last dimension on audio_signal means
    // the preprocessor takes varying lengths, so short audio need not be padded to 15 s.
    std::ifstream in(repo / "Preprocessor.mlmodelc" / "coremldata.bin");
    auto description = nlohmann::json::parse(in);
    for (const auto& f : description["inputs"])
      if (f["name"] == "audio_signal") flexible = f["shape"].back().get<int64_t>() < 0;
  }

  static c10::Dict<std::string, at::Tensor> dict(std::initializer_list<std::pair<std::string, at::Tensor>> items) {
    c10::Dict<std::string, at::Tensor> d;
    for (const auto& [k, v] : items) d.insert(k, v);
    return d;
  }

  // Decodes one window; `context` samples at its start belong to the previous window.
  void window(const float* samples, int count, int contextFrames, std::vector<int>& tokens, Split& split) {
    // With a flexible preprocessor the length is rounded up to whole frames, so 1281 samples
    // become 2560; otherwise it is always the full window. The copy below relies on count being at
    // most kWindow, which transcribe() ensures.
    const int length = flexible ? std::min((count + kFrame - 1) / kFrame * kFrame, kWindow) : kWindow;
    at::Tensor audio = torch::zeros({1, length});
    std::memcpy(audio.data_ptr<float>(), samples, static_cast<size_t>(count) * sizeof(float));
    // The clock starts after the audio tensor has been filled, so padding and copying count as the
    // loop's own time, not the preprocessor's.
    auto t0 = Clock::now();
    auto mel = preprocessor.forward({dict({{"audio_signal", audio}, {"audio_length", torch::tensor({count}, torch::kInt)}})})
                   .toGenericDict();
    auto t1 = Clock::now();
    // Autocast is switched on for the encoder alone. It is thread-wide state, so it must be off
    // again before the decoder and joint run, or their products would change precision too;
    // clearing the cache drops any converted weights it kept.
    if (bfloat16) {
      at::autocast::set_autocast_cpu_dtype(at::kBFloat16);
      at::autocast::set_cpu_enabled(true);
    }
    auto enc = encoder
                   .forward({dict({{"mel", mel.at("mel").toTensor()}, {"mel_length", mel.at("mel_length").toTensor()}})})
                   .toGenericDict();
    if (bfloat16) {
      at::autocast::set_cpu_enabled(false);
      at::autocast::clear_cache();
    }
    auto t2 = Clock::now();
    split.preprocessor += std::chrono::duration<double>(t1 - t0).count();
    split.encoder += std::chrono::duration<double>(t2 - t1).count();
    at::Tensor frames = enc.at("encoder").toTensor();
    const int encoded = enc.at("encoder_length").toTensor().item<int>();
    // Stops at the frames that cover real samples, or earlier if the encoder reports fewer. With a
    // fixed-length preprocessor, 48000 samples give a limit of at most 38 frames, so the padding
    // is not decoded.
    const int limit = std::min((count + kFrame - 1) / kFrame, encoded);

    // The decoder state starts from zero in every window; nothing is carried over from the
    // previous one.
    at::Tensor h = torch::zeros({2, 1, 640}), c = torch::zeros({2, 1, 640});
    at::Tensor targets = torch::zeros({1, 1}, torch::kInt), one = torch::ones({1}, torch::kInt);
    // Each call feeds one label and replaces h and c with the state that follows it. It must
    // therefore run once per emitted token and not on blanks, or the state would no longer match
    // the tokens.
    auto runDecoder = [&](int label) {
      targets.fill_(label);
      auto t = Clock::now();
      auto out = decoder.forward({dict({{"targets", targets}, {"target_length", one}, {"h_in", h}, {"c_in", c}})})
                     .toGenericDict();
      split.decoder += secondsSince(t);
      h = out.at("h_out").toTensor();
      c = out.at("c_out").toTensor();
      return out.at("decoder").toTensor();
    };
    at::Tensor predicted = runDecoder(kBlank);
    int symbols = 0;
    // The header has no increment: the joint's predicted duration moves f. Starting at
    // contextFrames skips the frame that was only supplied as context.
    for (int f = contextFrames; f < limit;) {
      // A slice along the time axis is strided over the encoder output, so it is copied into
      // compact memory before it goes to the joint.
      at::Tensor step = frames.narrow(2, f, 1).contiguous();
      auto t = Clock::now();
      auto out = joint.forward({dict({{"encoder_step", step}, {"decoder_step", predicted}})}).toGenericDict();
      split.joint += secondsSince(t);
      const int token = out.at("token_id").toTensor().item<int>();
      int duration = out.at("duration").toTensor().item<int>();
      // A blank leaves the prediction as it was, which saves a decoder run; the next frame is then
      // joined with the same decoder output.
      if (token != kBlank) {
        tokens.push_back(token);
        predicted = runDecoder(token);
        ++symbols;
      }
      // A token with duration 0 stays on the frame so that another can follow. A blank with
      // duration 0 would repeat the same inputs for ever, and a run of tokens could do likewise,
      // so a blank or the tenth symbol forces a step of one frame.
      if (duration == 0 && (token == kBlank || symbols >= kMaxSymbolsPerFrame)) duration = 1;
      if (duration > 0) symbols = 0;
      f += duration;
    }
  }

  // The toolkit's window schedule for long audio: 186-frame windows, 2 s overlap, one frame of
  // context before every window but the first.
  std::vector<int> transcribe(const std::vector<float>& audio, Split& split) {
    // Turns off autograd tracking for the whole transcription, whose cost would otherwise count
    // against the bare side.
    c10::InferenceMode guard;
    auto started = Clock::now();
    std::vector<int> tokens;
    const int64_t total = static_cast<int64_t>(audio.size());
    if (total <= kWindow) {
      // Three seconds, 48000 samples or 37.5 frames, become 38 frames or 48640 samples. A full
      // 240000 would round to 240640, hence the cap. The padded copy is what lets window() read
      // aligned samples without running past the audio.
      const int aligned = std::min<int>(static_cast<int>((total + kFrame - 1) / kFrame * kFrame), kWindow);
      std::vector<float> padded(audio);
      padded.resize(static_cast<size_t>(aligned), 0.0f);
      window(padded.data(), aligned, 0, tokens, split);
    } else {
      // This gives 186 frames, 238080 samples, which with one context frame makes 239360 and still
      // fits kWindow. The stride comes to 161 frames, 206080 samples, leaving exactly 32000
      // samples of overlap.
      const int span = (kWindow - 160 - kFrame) / kFrame * kFrame;
      const int stride = (span - 32000) / kFrame * kFrame;
      for (int64_t start = 0; start < total; start += stride) {
        const int context = start == 0 ? 0 : kFrame;
        const int64_t end = std::min<int64_t>(start + span, total);
        // The pointer moves back by the context and the count grows by the same amount, so the
        // window still ends at the same sample. Tokens are appended without merging the overlap,
        // so speech there can be counted twice.
        window(audio.data() + start - context, static_cast<int>(end - start + context), context / kFrame, tokens,
               split);
        // Without this, a recording that ends inside the overlap would get one more window holding
        // only audio already decoded. Sixty seconds, 960000 samples, takes five windows, the last
        // starting at 824320.
        if (start + span >= total) break;
      }
    }
    split.total += secondsSince(started);
    return tokens;
  }
};

struct Toolkit {
  AsrModels models;
  std::unique_ptr<AsrManager> manager;

  // The models keep running totals of inference time, so each stage is the difference between
  // readings before and after the call. This needs the manager to run these same model objects,
  // and nothing else to use them meanwhile.
  Split times(const std::vector<float>& audio, std::string* text = nullptr) {
    const double p0 = models.preprocessor->inferenceSeconds(), e0 = models.encoder->inferenceSeconds(),
                 d0 = models.decoder->inferenceSeconds(), j0 = models.joint->inferenceSeconds();
    auto started = Clock::now();
    ASRResult result = manager->transcribe(audio);
    Split s;
    s.total = secondsSince(started);
    s.preprocessor = models.preprocessor->inferenceSeconds() - p0;
    s.encoder = models.encoder->inferenceSeconds() - e0;
    s.decoder = models.decoder->inferenceSeconds() - d0;
    s.joint = models.joint->inferenceSeconds() - j0;
    if (text) *text = result.text;
    return s;
  }
};

// Each field gets its own median, so the parts may come from different runs and need not add up to
// any one run's total; own() on the result is likewise a difference of medians.
Split medianSplit(const std::vector<Split>& runs) {
  auto pick = [&](double Split::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return median(v);
  };
  return {pick(&Split::preprocessor), pick(&Split::encoder), pick(&Split::decoder), pick(&Split::joint),
          pick(&Split::total)};
}

// The speed is audio length over time taken: 60 s transcribed in 1.5 s prints as 40x, so higher is
// faster.
void printSplit(const char* who, const Split& s, double seconds) {
  std::printf("    %-8s %7.3f s  %6.2fx real time | preprocessor %.3f  encoder %.3f  decoder %.3f  joint %.3f  own %.3f\n",
              who, s.total, seconds / s.total, s.preprocessor, s.encoder, s.decoder, s.joint, s.own());
}

// The first three fields are the 1, 5 and 15 minute averages. Where the file cannot be read, the
// result is just the two separating spaces.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each result appear as it is finished, even when the output goes to a pipe
  // or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <bundle folder> [--threads 2,4] [--seconds 3,10,60] [--runs 5]\n", argv[0]);
    return 2;
  }
  fs::path repo = argv[1];
  if (fs::exists(repo / "parakeet-tdt-0.6b-v3")) repo /= "parakeet-tdt-0.6b-v3";
  std::vector<int> threads = {2, 4}, durations = {3, 10, 60};
  int runs = 5;
  bool loadOnly = false, optimiseBare = false, fp32 = false;
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--fp32") {
      fp32 = true;
      continue;
    }
    if (flag == "--load-only" || flag == "--optimise-bare") {
      (flag == "--load-only" ? loadOnly : optimiseBare) = true;
      continue;
    }
    // Flags from here on take a value. One without a value ends the parsing, and the extra step
    // below skips the value so that it is not read as a flag.
    if (i + 1 >= argc) break;
    if (flag == "--threads") threads = parseList(argv[i + 1]);
    else if (flag == "--seconds") durations = parseList(argv[i + 1]);
    else if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    ++i;
  }

  std::printf("bundle %s\nload average at start: %s\n", repo.c_str(), loadAverage().c_str());
  // Both start-ups read the files from the page cache: what differs is the work beyond reading.
  for (const auto& entry : fs::recursive_directory_iterator(repo)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  if (loadOnly) {
    // Where start-up time goes: the encoder read bare, through the runtime without its load-time
    // check, and with it; alternated so that load on the machine falls on all three alike.
    const fs::path encoder = repo / "Encoder.mlmodelc";
    ModelConfiguration unchecked;
    unchecked.validateOnLoad = false;
    std::vector<double> bareLoads, uncheckedLoads, checkedLoads;
    for (int r = 0; r < runs; ++r) {
      // The inner braces destroy the model before the clock is read, so each figure includes
      // releasing it, and no two encoders are held in memory at once.
      auto t0 = Clock::now();
      { auto m = torch::jit::load((encoder / "model.pt").string()); }
      bareLoads.push_back(secondsSince(t0));
      t0 = Clock::now();
      { auto m = Model::load(encoder, unchecked); }
      uncheckedLoads.push_back(secondsSince(t0));
      t0 = Clock::now();
      { auto m = Model::load(encoder); }
      checkedLoads.push_back(secondsSince(t0));
    }
    std::printf("encoder load, median of %d: bare %.2f s, runtime unchecked %.2f s, runtime checked %.2f s (load %s)\n",
                runs, median(bareLoads), median(uncheckedLoads), median(checkedLoads), loadAverage().c_str());
    return 0;
  }
  for (int t : threads) {
    // Start-up: what the service does before it listens, against loading the modules bare.
    ModelConfiguration configuration = AsrModels::defaultConfiguration();
    // The configuration is fixed before loading, so a new toolkit and a new set of bare modules
    // are built for every thread count.
    configuration.threadCount = t;
    if (fp32) configuration.allowLowPrecisionAccumulationOnGPU = false;
    Toolkit toolkit;
    auto started = Clock::now();
    (void)AsrModels::download(repo, false);
    toolkit.models = AsrModels::load(repo, configuration);
    toolkit.manager = std::make_unique<AsrManager>();
    toolkit.manager->loadModels(toolkit.models);
    const double toolkitStart = secondsSince(started);
    started = Clock::now();
    Bare bare(repo, optimiseBare);
    const double bareStart = secondsSince(started);
    // The bare encoder follows the configuration the loaded toolkit encoder reports, and only
    // where the CPU computes bfloat16. Otherwise the ratio would compare two kinds of arithmetic
    // rather than the toolkit's overhead.
    bare.bfloat16 = toolkit.models.encoder->configuration().bfloat16MatrixProducts && cpuComputesBfloat16();
    std::printf("\nencoder products in %s (both sides)", bare.bfloat16 ? "bfloat16" : "32-bit float");
    std::printf("\n%d threads (runtime reports %d)\n  start-up: toolkit %.2f s, bare modules %.2f s\n", t,
                at::get_num_threads(), toolkitStart, bareStart);
    // The bare modules have no thread setting of their own, so ATen's is set here, before the
    // first timed transcription.
    at::set_num_threads(t);

    // The first dictation after start, at the longest length, against a later one.
    {
      const int seconds = *std::max_element(durations.begin(), durations.end());
      const std::vector<float> audio = speechLike(seconds, 11);
      // Both sides do their first run before either does its second. TorchScript profiles and
      // specialises code during early runs, so these pairs also warm up the modules for the
      // measurements below.
      Split firstToolkit = toolkit.times(audio), firstBare;
      bare.transcribe(audio, firstBare);
      Split laterToolkit = toolkit.times(audio), laterBare;
      bare.transcribe(audio, laterBare);
      std::printf("  first %d s transcription after load: toolkit %.3f s (%.2fx the second), bare %.3f s (%.2fx)\n",
                  seconds, firstToolkit.total, firstToolkit.total / laterToolkit.total, firstBare.total,
                  firstBare.total / laterBare.total);
    }

    for (int seconds : durations) {
      const std::vector<float> audio = speechLike(seconds, 7);
      std::vector<Split> viaToolkit, viaBare;
      std::vector<double> ratios;
      std::string text;
      size_t bareTokens = 0;
      for (int r = 0; r < runs; ++r) {
        // The two sides run back to back and give one ratio per pair, so slow drift in machine
        // load largely cancels. The printed ratio is the median of these and can differ from the
        // quotient of the two median totals.
        Split a = toolkit.times(audio, &text);
        Split b;
        bareTokens = bare.transcribe(audio, b).size();
        viaToolkit.push_back(a);
        viaBare.push_back(b);
        ratios.push_back(a.total / b.total);
      }
      Split mt = medianSplit(viaToolkit), mb = medianSplit(viaBare);
      size_t words = 0;
      // Counts word starts: a non-space at the beginning or after a space. Repeated spaces add
      // nothing, so "ab  c" counts as 2.
      for (size_t k = 0; k < text.size(); ++k) words += text[k] != ' ' && (k == 0 || text[k - 1] == ' ');
      std::printf("  %d s audio, median of %d alternating runs (load %s): ratio toolkit/bare %.3f\n", seconds, runs,
                  loadAverage().c_str(), median(ratios));
      printSplit("toolkit", mt, seconds);
      printSplit("bare", mb, seconds);
      std::printf("    %zu words (bare loop: %zu tokens)\n", words, bareTokens);
    }
  }
  return 0;
}
