/*
 * Builds 24 kHz mono 16-bit WAVs by cutting each piece's first 44 bytes off and laying the audio
 * end to end with zero bytes as silence. One header builder serves both routes. The in-memory join
 * walks the pieces twice, to size and check them and then to copy. The file writer puts down a
 * header for zero bytes, counts audio as it is appended, and overwrites that header in finish(),
 * which must be the last call.
 */
#include "apps/quillo_ondrel/wav_join.h"

#include <algorithm>
#include <stdexcept>
#include <utility>


namespace vornic::quillo {

namespace {
// At 2 bytes a sample this gives 48 bytes per millisecond, the factor used for silence below.
constexpr std::uint32_t kSampleRate = 24000;
// The header's sizes are 32-bit.
constexpr std::uint64_t kMaxAudioBytes = 0xFFFFFFFFu - 36;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
}
void putText(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// The sizes are cast to 32 bits, so callers must keep audioBytes within kMaxAudioBytes.
std::vector<std::uint8_t> wavHeader(std::uint64_t audioBytes) {
  std::vector<std::uint8_t> out;
  out.reserve(kWavHeaderBytes);
  putText(out, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, so 48,000 bytes of audio give
  // 48,036.
  put32(out, static_cast<std::uint32_t>(36 + audioBytes));
  putText(out, "WAVEfmt ");
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, kSampleRate);
  put32(out, kSampleRate * 2);
  put16(out, 2);
  put16(out, 16);
  putText(out, "data");
  put32(out, static_cast<std::uint32_t>(audioBytes));
  return out;
}

}  // namespace

std::vector<std::uint8_t> concatWavsWithSilence(const std::vector<WavPiece>& pieces) {
  std::size_t audioBytes = 0;
  for (const auto& [wav, silenceMs] : pieces) {
    if (wav.size() <= kWavHeaderBytes) continue;
    audioBytes += wav.size() - kWavHeaderBytes;
    if (silenceMs >= 1) audioBytes += static_cast<std::size_t>(silenceMs) * 48;
  }
  // The header's sizes are 32-bit: refuse rather than write a file that lies about its length.
  if (audioBytes > kMaxAudioBytes) throw std::length_error("joined audio is too long for one WAV file");

  std::vector<std::uint8_t> out = wavHeader(audioBytes);
  out.reserve(kWavHeaderBytes + audioBytes);
  for (const auto& [wav, silenceMs] : pieces) {
    if (wav.size() <= kWavHeaderBytes) continue;
    out.insert(out.end(), wav.begin() + kWavHeaderBytes, wav.end());
    if (silenceMs >= 1) out.insert(out.end(), static_cast<std::size_t>(silenceMs) * 48, 0);
  }
  return out;
}

// Capping the limit here keeps finish() from truncating the header's sizes.
WavFileWriter::WavFileWriter(std::string path, std::uint64_t maxAudioBytes, PrivateOutputFile::Kind kind)
    : file_(std::move(path), kind), maxAudioBytes_(std::min(maxAudioBytes, kMaxAudioBytes)) {
  const auto header = wavHeader(0);
  file_.write(header.data(), header.size());
}

void WavFileWriter::append(const std::vector<std::uint8_t>& wav, int silenceMs) {
  if (wav.size() <= kWavHeaderBytes) return;
  const std::uint64_t silenceBytes = silenceMs >= 1 ? static_cast<std::uint64_t>(silenceMs) * 48 : 0;
  const std::uint64_t pieceBytes = wav.size() - kWavHeaderBytes + silenceBytes;
  // audioBytes_ never exceeds maxAudioBytes_, so the subtraction cannot wrap. Audio and silence
  // are checked together, before anything of the piece is written.
  if (pieceBytes > maxAudioBytes_ - audioBytes_) throw std::length_error("the audio is longer than one synthesis may be");
  file_.write(wav.data() + kWavHeaderBytes, wav.size() - kWavHeaderBytes);
  audioBytes_ += wav.size() - kWavHeaderBytes;
  appendSilence(silenceMs);
}

void WavFileWriter::appendSilence(int silenceMs) {
  const std::uint64_t silenceBytes = silenceMs >= 1 ? static_cast<std::uint64_t>(silenceMs) * 48 : 0;
  if (silenceBytes > maxAudioBytes_ - audioBytes_)
    throw std::length_error("the audio is longer than one synthesis may be");
  // Long silences go out in blocks: 2,000 ms is 96,000 bytes, written as 65,536 and then 30,464.
  static const std::vector<std::uint8_t> zeros(64 * 1024, 0);
  for (std::uint64_t left = silenceBytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    file_.write(zeros.data(), n);
    left -= n;
  }
  audioBytes_ += silenceBytes;
}

std::uint64_t WavFileWriter::finish() {
  const auto header = wavHeader(audioBytes_);
  // The real sizes must be in place before commit() gives the file its name.
  file_.writeAt(header.data(), header.size(), 0);
  file_.commit();
  return kWavHeaderBytes + audioBytes_;
}

bool looksLikeWav(std::string_view bytes) {
  return bytes.size() >= kWavHeaderBytes && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
}

}  // namespace vornic::quillo
