#pragma once
// Hand-built SentencePiece model files for the flow-matching engine's tests.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vornic::testing {

inline void appendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// One piece message: text (field 1) and score (field 2, fixed 32-bit).
inline std::string pieceMessage(const std::string& text, float score) {
  std::string message;
  appendVarint(message, (1 << 3) | 2);
  appendVarint(message, text.size());
  message += text;
  appendVarint(message, (2 << 3) | 5);
  uint32_t raw;
  std::memcpy(&raw, &score, 4);
  for (int i = 0; i < 4; ++i) message += static_cast<char>((raw >> (8 * i)) & 0xff);
  return message;
}

// A model file whose pieces are the given (text, score) pairs, in order.
inline std::string modelBytes(const std::vector<std::pair<std::string, float>>& pieces) {
  std::string model;
  for (const auto& [text, score] : pieces) {
    std::string message = pieceMessage(text, score);
    appendVarint(model, (1 << 3) | 2);
    appendVarint(model, message.size());
    model += message;
  }
  return model;
}

inline const std::string kMarker = "\xE2\x96\x81";  // U+2581

}  // namespace vornic::testing
