#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace pelo {

namespace {

// What a byte of 0x80 or more asks of the bytes after it: the number of
// continuation bytes, and the range the first of them must lie in. The range
// is narrower than 0x80..0xBF where it rules out overlong forms (E0, F0),
// surrogates (ED) and values above U+10FFFF (F4). No continuations: the byte
// starts no sequence.
struct LeadRule {
  size_t continuations;
  unsigned char firstLow, firstHigh;
};
constexpr LeadRule leadRule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  return {0, 0, 0};
}

// The number of bytes of the maximal prefix of a well-formed sequence that
// starts at p[0] (a byte of 0x80 or more; at least 1), and whether it is the
// complete sequence.
size_t maximalSubpart(const unsigned char* p, const unsigned char* end, bool& complete) {
  LeadRule rule = leadRule(p[0]);
  complete = false;
  if (rule.continuations == 0) return 1;
  size_t len = 1;
  for (size_t k = 0; k < rule.continuations; ++k) {
    if (p + len >= end) return len;
    unsigned char c = p[len];
    unsigned char low = k == 0 ? rule.firstLow : 0x80, high = k == 0 ? rule.firstHigh : 0xBF;
    if (c < low || c > high) return len;
    ++len;
  }
  complete = true;
  return len;
}

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

}  // namespace

size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  bool complete;
  size_t len = maximalSubpart(p, end, complete);
  return complete ? len : 0;
}

bool isValidUtf8(std::string_view bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  while (p < end) {
    // ASCII a word at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t n = utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string decodeUtf8Lossy(std::string bytes) {
  if (isValidUtf8(bytes)) return bytes;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 2);
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p < 0x80)
      ++p;
    text.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    bool complete;
    size_t len = maximalSubpart(p, end, complete);
    if (complete) {
      text.append(reinterpret_cast<const char*>(p), len);
    } else {
      text.append(REPLACEMENT, 3);
    }
    p += len;
  }
  return text;
}

}  // namespace pelo
