#include "vornic/tts/pocket/sentencepiece_tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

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
ParseError::ParseError(Kind kind, const std::string& detail)
    : Error(std::string("SentencePiece model: ") + describeKind(kind) + " (" + detail + ")"), kind_(kind) {}

std::vector<Piece> parse(std::string_view data, size_t maxPieces, size_t maxTextBytes) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const size_t end = data.size();
  std::vector<Piece> pieces;
  size_t text = 0;
  size_t offset = 0;
  while (offset < end) {
    const uint64_t key = readVarint(bytes, end, offset);
    const uint64_t field = key >> 3;
    const uint64_t wireType = key & 7;
    if (field == 1 && wireType == 2) {
      const size_t length = readLength(bytes, end, offset);
      if (pieces.size() >= maxPieces)
        throw ParseError(ParseError::Kind::invalidData, "more than " + std::to_string(maxPieces) + " pieces");
      pieces.push_back(parsePiece(bytes, offset, offset + length));
      text += pieces.back().piece.size();
      if (text > maxTextBytes)
        throw ParseError(ParseError::Kind::invalidData,
                         "more than " + std::to_string(maxTextBytes) + " bytes of piece text");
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

const icu::Normalizer2& nfd() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
  return *instance;
}

constexpr uint32_t kNoNode = UINT32_MAX;

// One scalar of a canonical decomposition and its combining class (0: a starter).
struct DecomposedScalar {
  UChar32 scalar;
  uint8_t cls;
};

void appendDecomposition(UChar32 c, std::vector<DecomposedScalar>& out) {
  if (c < 0xC0) {
    out.push_back({c, 0});
    return;
  }
  icu::UnicodeString mapping;
  if (!nfd().getDecomposition(c, mapping)) {
    out.push_back({c, static_cast<uint8_t>(u_getCombiningClass(c))});
    return;
  }
  for (int32_t i = 0; i < mapping.length();) {
    const UChar32 d = mapping.char32At(i);
    i += U16_LENGTH(d);
    out.push_back({d, static_cast<uint8_t>(u_getCombiningClass(d))});
  }
}

// Canonical order of a run of marks: by class, keeping the order within a class.
void sortByClass(std::vector<DecomposedScalar>& run) {
  auto byClass = [](const DecomposedScalar& a, const DecomposedScalar& b) { return a.cls < b.cls; };
  if (run.size() > 16) {
    std::stable_sort(run.begin(), run.end(), byClass);
    return;
  }
  // Runs are short as a rule: no buffer for them.
  for (size_t i = 1; i < run.size(); ++i)
    for (size_t j = i; j > 0 && byClass(run[j], run[j - 1]); --j) std::swap(run[j], run[j - 1]);
}

uint64_t edgeKey(uint32_t node, UChar32 scalar) {
  return (static_cast<uint64_t>(node) << 21) | static_cast<uint32_t>(scalar);
}

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// The text as the segmenter sees it: the marked UTF-8 bytes, where each scalar starts, and how
// many scalars before each position may change under composition.
struct SentencePieceTokenizer::Prepared {
  std::string bytes;
  std::vector<size_t> offsets;    // n + 1 entries
  std::vector<uint32_t> unstable;  // n + 1 prefix counts
  size_t count() const { return offsets.size() - 1; }
};

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData, size_t maxPieces, size_t maxTextBytes) {
  pieces_ = SentencePieceProto::parse(modelData, maxPieces, maxTextBytes);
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
  buildDecomposed();
}

void SentencePieceTokenizer::buildTrie() {
  // Built from the dictionary, so duplicates and equivalent forms resolve as look-ups do. In
  // byte order each key shares its leading nodes with the key before it: every node is made
  // once, from a flat list of edges, in time and memory in proportion to the pieces' text.
  std::vector<std::pair<std::string_view, int>> keys;
  keys.reserve(pieceToId_.size());
  for (const auto& [key, id] : pieceToId_)
    if (!key.empty()) keys.emplace_back(key, id);
  std::sort(keys.begin(), keys.end());
  struct Edge {
    uint32_t parent, node;
    uint8_t byte;
  };
  std::vector<Edge> edges;
  std::vector<int> ids(1, -1);
  std::vector<uint32_t> path(1, 0);  // the nodes of the previous key, root first
  std::string_view previous;
  for (const auto& [key, id] : keys) {
    size_t shared = 0;
    while (shared < previous.size() && shared < key.size() && previous[shared] == key[shared]) ++shared;
    path.resize(shared + 1);
    for (size_t d = shared; d < key.size(); ++d) {
      const auto node = static_cast<uint32_t>(ids.size());
      ids.push_back(-1);
      edges.push_back({path.back(), node, static_cast<uint8_t>(key[d])});
      path.push_back(node);
    }
    ids[path.back()] = id;
    previous = key;
  }
  // Children grouped by parent, each group by increasing byte as the keys came.
  const size_t count = ids.size();
  childStart_.assign(count + 1, 0);
  for (const Edge& e : edges) ++childStart_[e.parent + 1];
  for (size_t n = 0; n < count; ++n) childStart_[n + 1] += childStart_[n];
  childByte_.assign(edges.size(), 0);
  childNode_.assign(edges.size(), 0);
  {
    std::vector<uint32_t> next(childStart_.begin(), childStart_.end() - 1);
    for (const Edge& e : edges) {
      const uint32_t at = next[e.parent]++;
      childByte_[at] = e.byte;
      childNode_[at] = e.node;
    }
  }
  edges = {};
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

// Pieces by canonical decomposition. Two texts are canonically equivalent exactly when their
// decompositions are equal, and a decomposition is starters, each followed by a run of marks
// sorted by combining class alone: a mark added at the end of a candidate lands inside the last
// run, not after it. So a candidate is the trie node of everything up to its last starter plus,
// for each class in the last run, that class's marks in order; each grows by appending, and
// one more scalar is one more step whatever the length of the run.
struct SentencePieceTokenizer::DecomposedPieces {
  // Trie of the decomposed pieces by scalar: node n's children are childScalar/childNode in
  // [childStart[n], childStart[n + 1]), by increasing scalar; ids[n] is the piece ending at n
  // with a starter, or -1.
  std::vector<uint32_t> childStart;
  std::vector<UChar32> childScalar;
  std::vector<uint32_t> childNode;
  std::vector<int> ids;
  // Trie of the marks of one class in one run of a piece, in order (a scalar has one class).
  std::unordered_map<uint64_t, uint32_t> markEdges;
  uint32_t markNodes = 1;
  // Pieces that end in a run of marks: the node after their last starter (the root when they
  // have none) and the mark node of each class present, by increasing class.
  struct Ending {
    uint32_t node;
    uint32_t first, count;
    int id;
  };
  std::vector<Ending> endings;
  std::vector<std::pair<uint8_t, uint32_t>> endingMarks;
  std::unordered_multimap<uint64_t, uint32_t> endingsByHash;

  uint32_t child(uint32_t node, UChar32 scalar) const {
    const UChar32* first = childScalar.data() + childStart[node];
    const UChar32* last = childScalar.data() + childStart[node + 1];
    if (last - first <= 8) {
      for (const UChar32* c = first; c != last; ++c)
        if (*c == scalar) return childNode[static_cast<size_t>(c - childScalar.data())];
      return kNoNode;
    }
    const UChar32* c = std::lower_bound(first, last, scalar);
    return c != last && *c == scalar ? childNode[static_cast<size_t>(c - childScalar.data())] : kNoNode;
  }
  uint32_t markChild(uint32_t node, UChar32 scalar) const {
    const auto it = markEdges.find(edgeKey(node, scalar));
    return it == markEdges.end() ? kNoNode : it->second;
  }
  static uint64_t markHash(uint8_t cls, uint32_t node) { return mix((static_cast<uint64_t>(cls) << 32) | node); }
  static uint64_t endingHash(uint32_t node, uint64_t marks) { return mix(node * 0x9E3779B97F4A7C15ull + marks); }

  // The piece whose decomposition is the path to `node` followed by the run whose classes hold
  // `classNode` (`classes` of them non-empty; `marks` is the sum of their markHash), or -1.
  int ending(uint32_t node, uint64_t marks, const std::array<uint32_t, 256>& classNode, size_t classes) const {
    auto [it, end] = endingsByHash.equal_range(endingHash(node, marks));
    for (; it != end; ++it) {
      const Ending& e = endings[it->second];
      if (e.node != node || e.count != classes) continue;
      bool same = true;
      for (uint32_t i = e.first; i < e.first + e.count && same; ++i)
        same = classNode[endingMarks[i].first] == endingMarks[i].second;
      if (same) return e.id;
    }
    return -1;
  }
};

// The decomposed scalars of a prepared text; scalar i's are chars[start[i]] .. chars[start[i + 1]].
struct SentencePieceTokenizer::DecomposedText {
  std::vector<DecomposedScalar> chars;
  std::vector<uint32_t> start;
};

void SentencePieceTokenizer::buildDecomposed() {
  auto index = std::make_shared<DecomposedPieces>();
  auto add = [](std::unordered_map<uint64_t, uint32_t>& edges, uint32_t& count, uint32_t node, UChar32 scalar) {
    const auto [it, inserted] = edges.try_emplace(edgeKey(node, scalar), count);
    if (inserted) ++count;
    return it->second;
  };
  std::unordered_map<uint64_t, uint32_t> edges;
  std::vector<int> ids(1, -1);
  uint32_t nodes = 1;
  std::array<uint32_t, 256> classNode{};
  std::vector<uint8_t> classes;
  for (const auto& [key, id] : pieceToId_) {
    if (key.empty()) continue;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed =
        nfd().normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size()))),
                        status);
    if (U_FAILURE(status)) continue;
    uint32_t node = 0, lastStarter = 0;
    for (uint8_t c : classes) classNode[c] = 0;
    classes.clear();
    for (int32_t i = 0; i < decomposed.length();) {
      const UChar32 scalar = decomposed.char32At(i);
      i += U16_LENGTH(scalar);
      node = add(edges, nodes, node, scalar);
      const auto cls = static_cast<uint8_t>(u_getCombiningClass(scalar));
      if (cls == 0) {
        for (uint8_t c : classes) classNode[c] = 0;
        classes.clear();
        lastStarter = node;
      } else {
        if (classNode[cls] == 0) classes.push_back(cls);
        classNode[cls] = add(index->markEdges, index->markNodes, classNode[cls], scalar);
      }
    }
    if (ids.size() < nodes) ids.resize(nodes, -1);
    if (classes.empty()) {
      ids[node] = id;
      continue;
    }
    std::sort(classes.begin(), classes.end());
    uint64_t marks = 0;
    const auto first = static_cast<uint32_t>(index->endingMarks.size());
    for (uint8_t c : classes) {
      index->endingMarks.emplace_back(c, classNode[c]);
      marks += DecomposedPieces::markHash(c, classNode[c]);
    }
    index->endings.push_back({lastStarter, first, static_cast<uint32_t>(classes.size()), id});
    index->endingsByHash.emplace(DecomposedPieces::endingHash(lastStarter, marks),
                                 static_cast<uint32_t>(index->endings.size() - 1));
  }
  ids.resize(nodes, -1);
  index->ids = std::move(ids);
  // Children by parent, then scalar.
  std::vector<std::pair<uint64_t, uint32_t>> sorted(edges.begin(), edges.end());
  edges.clear();
  std::sort(sorted.begin(), sorted.end());
  index->childStart.assign(static_cast<size_t>(nodes) + 1, 0);
  for (const auto& [key, child] : sorted) ++index->childStart[(key >> 21) + 1];
  for (uint32_t n = 0; n < nodes; ++n) index->childStart[n + 1] += index->childStart[n];
  index->childScalar.reserve(sorted.size());
  index->childNode.reserve(sorted.size());
  for (const auto& [key, child] : sorted) {
    index->childScalar.push_back(static_cast<UChar32>(key & 0x1FFFFF));
    index->childNode.push_back(child);
  }
  decomposed_ = std::move(index);
}

void SentencePieceTokenizer::relaxDecomposedFrom(const DecomposedText& text, size_t k, std::vector<float>& best,
                                                 std::vector<int>& backId, std::vector<size_t>& backStart) const {
  const DecomposedPieces& index = *decomposed_;
  // The last run of marks: its scalars in text order, and the mark node of each class.
  thread_local std::vector<DecomposedScalar> run;
  thread_local std::array<uint32_t, 256> classNode{};
  thread_local std::vector<uint8_t> classes;
  run.clear();
  for (uint8_t c : classes) classNode[c] = 0;
  classes.clear();
  uint32_t node = 0;   // after the last starter
  uint64_t marks = 0;  // sum of markHash over the run's classes
  const size_t n = text.start.size() - 1;
  const size_t limit = std::min(n, k + static_cast<size_t>(maxPieceLength_));
  for (size_t e = k + 1; e <= limit; ++e) {
    for (uint32_t d = text.start[e - 1]; d < text.start[e]; ++d) {
      const DecomposedScalar c = text.chars[d];
      if (c.cls == 0) {
        // A starter closes the run: it is final now, in canonical order.
        if (!run.empty()) {
          sortByClass(run);
          for (const auto& m : run) {
            node = index.child(node, m.scalar);
            if (node == kNoNode) return;
          }
          run.clear();
          for (uint8_t cls : classes) classNode[cls] = 0;
          classes.clear();
          marks = 0;
        }
        node = index.child(node, c.scalar);
        if (node == kNoNode) return;
      } else {
        // No piece holds these marks of this class in any run: no longer candidate matches.
        uint32_t& at = classNode[c.cls];
        const uint32_t next = index.markChild(at, c.scalar);
        if (next == kNoNode) return;
        if (at == 0) {
          classes.push_back(c.cls);
        } else {
          marks -= DecomposedPieces::markHash(c.cls, at);
        }
        marks += DecomposedPieces::markHash(c.cls, next);
        at = next;
        run.push_back(c);
      }
    }
    const int id = run.empty() ? index.ids[node] : index.ending(node, marks, classNode, classes.size());
    if (id < 0) continue;
    const float score = pieces_[static_cast<size_t>(id)].score + best[k];
    if (score > best[e]) {
      best[e] = score;
      backId[e] = id;
      backStart[e] = k;
    }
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
  if (text.unstable.back() == 0) {
    // Text that composition cannot change is its own composed form: walk the byte trie.
    relaxAllMatches(text, best, backId, backStart);
  } else {
    thread_local DecomposedText decomposed;
    decomposed.chars.clear();
    decomposed.start.clear();
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.bytes.data());
    for (size_t i = 0; i < n; ++i) {
      decomposed.start.push_back(static_cast<uint32_t>(decomposed.chars.size()));
      int32_t at = static_cast<int32_t>(text.offsets[i]);
      UChar32 c;
      U8_NEXT(bytes, at, static_cast<int32_t>(text.bytes.size()), c);
      appendDecomposition(c, decomposed.chars);
    }
    decomposed.start.push_back(static_cast<uint32_t>(decomposed.chars.size()));
    for (size_t k = 0; k < n; ++k)
      if (std::isfinite(best[k])) relaxDecomposedFrom(decomposed, k, best, backId, backStart);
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
