#include "vornic/tts/pocket/sentencepiece_tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace vornic {

namespace SentencePieceProto {

namespace {

const char* describeKind(ParseError::Kind kind) {
  switch (kind) {
    case ParseError::Kind::invalidData: return "invalidData";
    case ParseError::Kind::unexpectedEnd: return "unexpectedEnd";
    case ParseError::Kind::invalidUtf8: return "invalidUtf8";
  }
  return "invalidData";
}

// Reads one varint at offset (advanced past it); end bounds the current message.
uint64_t readVarint(const uint8_t* bytes, size_t end, size_t& offset) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (offset >= end) throw ParseError(ParseError::Kind::unexpectedEnd);
    const uint8_t byte = bytes[offset++];
    if (i == 9) {
      // The tenth byte holds bit 63 only; a continuation past it is malformed.
      if (byte & 0x80) throw ParseError(ParseError::Kind::invalidData);
      return value | (static_cast<uint64_t>(byte & 1) << 63);
    }
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return value;
}

// Bytes of a length-delimited field, checked against what is left.
size_t readLength(const uint8_t* bytes, size_t end, size_t& offset) {
  const uint64_t length = readVarint(bytes, end, offset);
  if (length > end - offset) throw ParseError(ParseError::Kind::unexpectedEnd);
  return static_cast<size_t>(length);
}

void skipField(const uint8_t* bytes, size_t end, size_t& offset, uint64_t wireType) {
  switch (wireType) {
    case 0: readVarint(bytes, end, offset); return;
    case 1:
      if (end - offset < 8) throw ParseError(ParseError::Kind::unexpectedEnd);
      offset += 8;
      return;
    case 2: offset += readLength(bytes, end, offset); return;
    case 5:
      if (end - offset < 4) throw ParseError(ParseError::Kind::unexpectedEnd);
      offset += 4;
      return;
    default: throw ParseError(ParseError::Kind::invalidData);
  }
}

bool isValidUtf8(const uint8_t* bytes, size_t length) {
  const int32_t n = static_cast<int32_t>(length);
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

Piece parsePiece(const uint8_t* bytes, size_t start, size_t end) {
  Piece piece;
  size_t offset = start;
  while (offset < end) {
    const uint64_t key = readVarint(bytes, end, offset);
    const uint64_t field = key >> 3;
    const uint64_t wireType = key & 7;
    if (field == 1 && wireType == 2) {
      const size_t length = readLength(bytes, end, offset);
      if (!isValidUtf8(bytes + offset, length)) throw ParseError(ParseError::Kind::invalidUtf8);
      piece.piece.assign(reinterpret_cast<const char*>(bytes + offset), length);
      offset += length;
    } else if (field == 2 && wireType == 5) {
      if (end - offset < 4) throw ParseError(ParseError::Kind::unexpectedEnd);
      uint32_t raw = static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
                     static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
      std::memcpy(&piece.score, &raw, 4);
      offset += 4;
    } else {
      skipField(bytes, end, offset, wireType);
    }
  }
  return piece;
}

}  // namespace

ParseError::ParseError(Kind kind) : Error(std::string("SentencePiece model: ") + describeKind(kind)), kind_(kind) {}

std::vector<Piece> parse(std::string_view data) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const size_t end = data.size();
  std::vector<Piece> pieces;
  size_t offset = 0;
  while (offset < end) {
    const uint64_t key = readVarint(bytes, end, offset);
    const uint64_t field = key >> 3;
    const uint64_t wireType = key & 7;
    if (field == 1 && wireType == 2) {
      const size_t length = readLength(bytes, end, offset);
      pieces.push_back(parsePiece(bytes, offset, offset + length));
      offset += length;
    } else {
      skipField(bytes, end, offset, wireType);
    }
  }
  return pieces;
}

}  // namespace SentencePieceProto

namespace {

const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  return *instance;
}

std::string composed(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normal = nfc().normalize(unicode, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

// A scalar that cannot change under composition, whatever stands beside it: runs of such
// scalars are already their own canonical form and need no normalisation to be looked up.
bool isCompositionStable(UChar32 c) {
  if (c < 0x300 || c == 0x2581) return true;
  return u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_YES && u_getCombiningClass(c) == 0;
}

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581

}  // namespace

// The text as the segmenter sees it: the marked UTF-8 bytes, where each scalar starts, and how
// many scalars before each position may change under composition.
struct SentencePieceTokenizer::Prepared {
  std::string bytes;
  std::vector<size_t> offsets;    // n + 1 entries
  std::vector<uint32_t> unstable;  // n + 1 prefix counts
  size_t count() const { return offsets.size() - 1; }
};

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData) {
  pieces_ = SentencePieceProto::parse(modelData);
  pieceToId_.reserve(pieces_.size());
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const std::string& text = pieces_[i].piece;
    pieceToId_[composed(text)] = static_cast<int>(i);
    int scalars = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    for (int32_t j = 0; j < n;) {
      UChar32 c;
      U8_NEXT(bytes, j, n, c);
      ++scalars;
    }
    if (scalars > maxPieceLength_) maxPieceLength_ = scalars;
  }
  buildTrie();
}

void SentencePieceTokenizer::buildTrie() {
  // Built from the dictionary, so duplicates and equivalent forms resolve as look-ups do.
  std::vector<std::map<uint8_t, uint32_t>> children(1);
  std::vector<int> ids(1, -1);
  for (const auto& [key, id] : pieceToId_) {
    uint32_t node = 0;
    for (unsigned char byte : key) {
      auto it = children[node].find(byte);
      if (it == children[node].end()) {
        const auto next = static_cast<uint32_t>(children.size());
        children[node][byte] = next;
        children.emplace_back();
        ids.push_back(-1);
        node = next;
      } else {
        node = it->second;
      }
    }
    if (!key.empty()) ids[node] = id;
  }
  childStart_.assign(children.size() + 1, 0);
  for (size_t n = 0; n < children.size(); ++n) {
    childStart_[n + 1] = childStart_[n] + static_cast<uint32_t>(children[n].size());
    for (const auto& [byte, child] : children[n]) {
      childByte_.push_back(byte);
      childNode_.push_back(child);
    }
  }
  nodeId_ = std::move(ids);

  // Failure and output links, breadth first from the root.
  const size_t nodes = nodeId_.size();
  constexpr uint32_t none = UINT32_MAX;
  for (auto& c : rootChild_) c = none;
  for (uint32_t c = childStart_[0]; c < childStart_[1]; ++c) rootChild_[childByte_[c]] = childNode_[c];
  fail_.assign(nodes, 0);
  output_.assign(nodes, none);
  nodeScalars_.assign(nodes, 0);
  std::vector<uint32_t> queue;
  queue.reserve(nodes);
  queue.push_back(0);
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t u = queue[head];
    for (uint32_t c = childStart_[u]; c < childStart_[u + 1]; ++c) {
      const uint8_t byte = childByte_[c];
      const uint32_t v = childNode_[c];
      nodeScalars_[v] = nodeScalars_[u] + ((byte & 0xC0) != 0x80 ? 1 : 0);
      uint32_t f = 0;
      if (u != 0) {
        f = fail_[u];
        while (f != 0 && child(f, byte) == none) f = fail_[f];
        const uint32_t g = f == 0 ? rootChild_[byte] : child(f, byte);
        f = g == none ? 0 : g;
      }
      fail_[v] = f;
      output_[v] = nodeId_[f] >= 0 && f != 0 ? f : output_[f];
      queue.push_back(v);
    }
  }
}

void SentencePieceTokenizer::relaxAllMatches(const Prepared& text, std::vector<float>& best, std::vector<int>& backId,
                                             std::vector<size_t>& backStart) const {
  constexpr uint32_t none = UINT32_MAX;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.bytes.data());
  const size_t length = text.bytes.size();
  const size_t limit = static_cast<size_t>(maxPieceLength_);
  uint32_t state = 0;
  size_t scalarsDone = 0;  // scalars completed before the current byte
  for (size_t p = 0; p < length; ++p) {
    const uint8_t byte = bytes[p];
    for (;;) {
      const uint32_t next = state == 0 ? rootChild_[byte] : child(state, byte);
      if (next != none) {
        state = next;
        break;
      }
      if (state == 0) break;
      state = fail_[state];
    }
    if (p + 1 < length && (bytes[p + 1] & 0xC0) == 0x80) continue;  // inside a scalar
    const size_t end = ++scalarsDone;
    // Longest match first: increasing start, as the segmentation examines candidates.
    for (uint32_t node = nodeId_[state] >= 0 ? state : output_[state]; node != none && node != 0;
         node = output_[node]) {
      const size_t scalars = nodeScalars_[node];
      if (scalars > limit || scalars > end) continue;
      const size_t start = end - scalars;
      if (!std::isfinite(best[start])) continue;
      const float score = pieces_[static_cast<size_t>(nodeId_[node])].score + best[start];
      if (score > best[end]) {
        best[end] = score;
        backId[end] = nodeId_[node];
        backStart[end] = start;
      }
    }
  }
}

int SentencePieceTokenizer::trieLookup(const Prepared& text, size_t start, size_t end) const {
  uint32_t node = 0;
  for (size_t p = text.offsets[start]; p < text.offsets[end]; ++p) {
    const auto byte = static_cast<uint8_t>(text.bytes[p]);
    uint32_t next = UINT32_MAX;
    for (uint32_t c = childStart_[node]; c < childStart_[node + 1]; ++c) {
      if (childByte_[c] == byte) {
        next = childNode_[c];
        break;
      }
    }
    if (next == UINT32_MAX) return -1;
    node = next;
  }
  return nodeId_[node];
}

uint32_t SentencePieceTokenizer::child(uint32_t node, uint8_t byte) const {
  for (uint32_t c = childStart_[node]; c < childStart_[node + 1]; ++c)
    if (childByte_[c] == byte) return childNode_[c];
  return UINT32_MAX;
}

// Normalisation segments of a prepared text: composition never crosses a boundary, so the
// composed form of any stretch is the composed forms of its segments joined.
struct SentencePieceTokenizer::Segments {
  std::vector<char> boundary;         // n + 1: a normalisation boundary before scalar i
  std::vector<size_t> next;           // n: the first boundary after scalar i
  std::vector<std::string> composed;  // at a boundary: the composed form of the segment it starts
};

void SentencePieceTokenizer::relaxComposedFrom(const Prepared& text, const Segments& segments, size_t k,
                                               std::vector<float>& best, std::vector<int>& backId,
                                               std::vector<size_t>& backStart) const {
  const size_t limit = std::min(text.count(), k + static_cast<size_t>(maxPieceLength_));
  auto relax = [&](size_t end, uint32_t node) {
    const int id = nodeId_[node];
    if (id < 0) return;
    const float score = pieces_[static_cast<size_t>(id)].score + best[k];
    if (score > best[end]) {
      best[end] = score;
      backId[end] = id;
      backStart[end] = k;
    }
  };
  auto walk = [&](uint32_t node, std::string_view bytes) {
    for (unsigned char byte : bytes) {
      node = child(node, byte);
      if (node == UINT32_MAX) break;
    }
    return node;
  };
  uint32_t node = 0;  // after the composed form of scalars [k, pos)
  for (size_t pos = k; pos < limit;) {
    const size_t end = segments.next[pos];
    const size_t last = std::min(end, limit);
    if (text.unstable[end] == text.unstable[pos]) {
      // Composition leaves this segment as it is: one byte step per byte.
      for (size_t e = pos + 1; e <= last; ++e) {
        for (size_t p = text.offsets[e - 1]; p < text.offsets[e]; ++p) {
          node = child(node, static_cast<uint8_t>(text.bytes[p]));
          if (node == UINT32_MAX) return;
        }
        relax(e, node);
      }
    } else {
      for (size_t e = pos + 1; e <= last; ++e) {
        const bool whole = e == end && segments.boundary[pos];
        const std::string partial =
            whole ? std::string()
                  : composed(std::string_view(text.bytes).substr(text.offsets[pos], text.offsets[e] - text.offsets[pos]));
        const uint32_t at = walk(node, whole ? std::string_view(segments.composed[pos]) : std::string_view(partial));
        if (at != UINT32_MAX) relax(e, at);
        if (e == end) {
          // Every longer stretch starts with this segment's composed form.
          if (at == UINT32_MAX) return;
          node = at;
        }
      }
    }
    pos = end;
  }
}

int SentencePieceTokenizer::idOf(std::string_view piece) const {
  auto it = pieceToId_.find(composed(piece));
  return it == pieceToId_.end() ? -1 : it->second;
}

int SentencePieceTokenizer::lookup(const Prepared& text, size_t start, size_t length) const {
  const size_t from = text.offsets[start];
  const std::string_view candidate(text.bytes.data() + from, text.offsets[start + length] - from);
  Dictionary::const_iterator it;
  if (text.unstable[start + length] == text.unstable[start]) {
    it = pieceToId_.find(candidate);
  } else {
    it = pieceToId_.find(composed(candidate));
  }
  return it == pieceToId_.end() ? -1 : it->second;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
  if (text.empty()) return {};
  thread_local Prepared prepared;
  prepared.bytes.clear();
  prepared.offsets.clear();
  prepared.unstable.clear();
  prepared.bytes.append(kWordMarker);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c == ' ') {
      prepared.bytes.append(kWordMarker);
    } else if (c < 0) {
      prepared.bytes.append("\xEF\xBF\xBD");  // undecodable bytes read as U+FFFD
    } else {
      prepared.bytes.append(text.data() + start, static_cast<size_t>(i - start));
    }
  }
  const auto* marked = reinterpret_cast<const uint8_t*>(prepared.bytes.data());
  const int32_t markedLength = static_cast<int32_t>(prepared.bytes.size());
  prepared.offsets.reserve(prepared.bytes.size() + 1);
  prepared.unstable.reserve(prepared.bytes.size() + 1);
  prepared.unstable.push_back(0);
  for (int32_t i = 0; i < markedLength;) {
    prepared.offsets.push_back(static_cast<size_t>(i));
    UChar32 c;
    U8_NEXT(marked, i, markedLength, c);
    prepared.unstable.push_back(prepared.unstable.back() + (isCompositionStable(c) ? 0 : 1));
  }
  prepared.offsets.push_back(prepared.bytes.size());
  return viterbiDecode(prepared);
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(const Prepared& text) const {
  const size_t n = text.count();
  if (maxPieceLength_ == 0) return {};
  const float negInf = -std::numeric_limits<float>::infinity();
  // Reused across calls of one thread: chunking encodes many short texts.
  thread_local std::vector<float> best;
  thread_local std::vector<int> backId;
  thread_local std::vector<size_t> backStart;
  best.assign(n + 1, negInf);
  backId.assign(n + 1, -1);
  backStart.assign(n + 1, 0);
  best[0] = 0.0f;
  // Text that composition cannot change is its own composed form: walk the byte trie.
  const bool composedAlready = text.unstable.back() == 0;
  Segments segments;
  if (!composedAlready) {
    const auto& normalizer = nfc();
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.bytes.data());
    segments.boundary.assign(n + 1, 1);
    for (size_t i = 1; i < n; ++i) {
      int32_t at = static_cast<int32_t>(text.offsets[i]);
      UChar32 c;
      U8_NEXT(bytes, at, static_cast<int32_t>(text.bytes.size()), c);
      segments.boundary[i] = normalizer.hasBoundaryBefore(c) ? 1 : 0;
    }
    segments.next.assign(n, n);
    for (size_t i = n; i-- > 0;) segments.next[i] = segments.boundary[i + 1] ? i + 1 : segments.next[i + 1];
    segments.composed.resize(n);
    for (size_t b = 0; b < n; b = segments.next[b]) {
      const size_t end = segments.next[b];
      if (text.unstable[end] != text.unstable[b])
        segments.composed[b] =
            composed(std::string_view(text.bytes).substr(text.offsets[b], text.offsets[end] - text.offsets[b]));
    }
  }
  if (composedAlready) {
    relaxAllMatches(text, best, backId, backStart);
  } else {
    for (size_t k = 0; k < n; ++k)
      if (std::isfinite(best[k])) relaxComposedFrom(text, segments, k, best, backId, backStart);
  }
  if (!std::isfinite(best[n])) return fallbackEncode(text);
  std::vector<int> ids;
  for (size_t position = n; position > 0; position = backStart[position]) ids.push_back(backId[position]);
  return {ids.rbegin(), ids.rend()};
}

std::vector<int> SentencePieceTokenizer::fallbackEncode(const Prepared& text) const {
  std::vector<int> ids;
  const bool composedAlready = text.unstable.back() == 0;
  for (size_t k = 0; k < text.count(); ++k) {
    const int id = composedAlready ? trieLookup(text, k, k + 1) : lookup(text, k, 1);
    if (id >= 0) ids.push_back(id);
  }
  return ids;
}

}  // namespace vornic
