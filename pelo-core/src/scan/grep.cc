#include "scan/grep.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/unicode_lower.h"
#include "protocol/response.h"
#include "workspace/parallel_file_map.h"
#include "workspace/path_admission.h"
#include "workspace/root.h"

namespace pelo::scan {

namespace {

constexpr size_t NOT_FOUND = std::string_view::npos;

constexpr uint64_t EVERY_BYTE_1 = 0x0101010101010101;
constexpr uint64_t EVERY_BYTE_80 = 0x8080808080808080;

uint64_t load8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Non-zero when one of the eight bytes of `word` is zero. It may also flag
// a byte next to a zero one, so a flag marks candidates, never a match.
uint64_t zeroByteFlags(uint64_t word) {
  return (word - EVERY_BYTE_1) & ~word & EVERY_BYTE_80;
}

// The first occurrence of `needle` in text[from, to), or NOT_FOUND. Sixteen
// start positions at a time are tested for the needle's first and last byte
// together, eight bytes per word, and only those that pass both are
// compared. Standard C++ only, so every target has it; on source text it
// keeps pace with glibc's vectorised memmem, and passes it on two-byte
// needles, whose bytes are common.
size_t findIn(std::string_view text, size_t from, size_t to, std::string_view needle) {
  const size_t m = needle.size();
  if (m == 0) return from;
  if (to - from < m) return NOT_FOUND;
  if (m == 1) {
    const void* hit = std::memchr(text.data() + from, needle[0], to - from);
    return hit == nullptr ? NOT_FOUND
                          : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
  }
  const char first = needle[0];
  const char last = needle[m - 1];
  const uint64_t firstBytes = EVERY_BYTE_1 * static_cast<unsigned char>(first);
  const uint64_t lastBytes = EVERY_BYTE_1 * static_cast<unsigned char>(last);
  auto matchesAt = [&](const char* p) {
    return p[0] == first && p[m - 1] == last && std::memcmp(p + 1, needle.data() + 1, m - 2) == 0;
  };
  const char* p = text.data() + from;
  const char* const end = text.data() + to - m + 1;  // one past the last start
  // Reads at most p[15 + m - 1], which is below text[to].
  while (end - p >= 16) {
    uint64_t candidates =
        (zeroByteFlags(load8(p) ^ firstBytes) & zeroByteFlags(load8(p + m - 1) ^ lastBytes)) |
        (zeroByteFlags(load8(p + 8) ^ firstBytes) &
         zeroByteFlags(load8(p + 8 + m - 1) ^ lastBytes));
    if (candidates != 0) {
      for (int i = 0; i < 16; ++i) {
        if (matchesAt(p + i)) return static_cast<size_t>(p + i - text.data());
      }
    }
    p += 16;
  }
  for (; p < end; ++p) {
    if (matchesAt(p)) return static_cast<size_t>(p - text.data());
  }
  return NOT_FOUND;
}

// Where the line holding text[at] starts, looking back no further than
// `from`: just past the last line feed in text[from, at), else `from`.
size_t lineStartOf(std::string_view text, size_t from, size_t at) {
  size_t lf = text.substr(from, at - from).rfind('\n');
  return lf == NOT_FOUND ? from : from + lf + 1;
}

Result<void> checkGrepRequest(const GrepRequest& request) {
  if (request.files.size() > MAX_GREP_FILES) {
    return fail(Error{"too many files: " + std::to_string(request.files.size()) + " > " +
                      std::to_string(MAX_GREP_FILES)});
  }
  bool needlesOk = !request.needles.empty() && request.needles.size() <= MAX_GREP_NEEDLES;
  for (const std::string& needle : request.needles) {
    if (needle.empty() || needle.size() > MAX_NEEDLE_BYTES ||
        needle.find('\n') != std::string::npos) {
      needlesOk = false;
    }
  }
  if (!needlesOk) return fail(Error{"needles must be 1..=64 non-empty single-line strings"});
  return {};
}

JsonValue grepEntry(const std::string& relPath, uint64_t sizeBytes,
                    const std::vector<uint64_t>& lines,
                    std::optional<workspace::FileReason> reason) {
  JsonObject entry;
  entry.set("path", relPath);
  entry.set("size", sizeBytes);
  entry.set("line", lines.empty() ? JsonValue(nullptr) : JsonValue(lines.front()));
  JsonArray numbers;
  numbers.reserve(lines.size());
  for (uint64_t n : lines) numbers.emplace_back(n);
  entry.set("lines", std::move(numbers));
  if (reason) entry.set("reason", workspace::fileReasonText(*reason));
  return entry;
}

}  // namespace

std::vector<uint64_t> findMatchingLines(std::string_view text,
                                        const std::vector<std::string>& needles,
                                        size_t lineLimit) {
  std::vector<uint64_t> lines;
  if (needles.empty() || lineLimit == 0) return lines;
  // Quick rejection: a needle missing from the whole text rules out every
  // line. The needle that first occurs latest also tells where the first
  // possible match is, and is the one the line scan looks for.
  size_t lead = 0;
  size_t start = 0;
  for (size_t k = 0; k < needles.size(); ++k) {
    size_t at = findIn(text, 0, text.size(), needles[k]);
    if (at == NOT_FOUND) return lines;
    if (at >= start) {
      start = at;
      lead = k;
    }
  }
  const std::string& leadNeedle = needles[lead];
  size_t countedTo = 0;  // line feeds before this offset have been counted
  uint64_t lineNumber = 1;
  size_t at = start;
  while (at != NOT_FOUND) {
    // Line feeds before countedTo are counted already, and the line holding
    // the match cannot start before it.
    size_t lineStart = lineStartOf(text, countedTo, at);
    const void* next = std::memchr(text.data() + at, '\n', text.size() - at);
    size_t lineEnd =
        next == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(next) - text.data());
    lineNumber += static_cast<uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(countedTo),
                   text.begin() + static_cast<std::ptrdiff_t>(lineStart), '\n'));
    countedTo = lineStart;
    bool all = true;
    for (size_t k = 0; k < needles.size() && all; ++k) {
      if (k != lead) all = findIn(text, lineStart, lineEnd, needles[k]) != NOT_FOUND;
    }
    if (all) {
      lines.push_back(lineNumber);
      if (lines.size() >= lineLimit) break;
    }
    if (lineEnd >= text.size()) break;
    at = findIn(text, lineEnd + 1, text.size(), leadNeedle);
  }
  return lines;
}

JsonValue runGrep(const GrepRequest& request, platform::Env& env) {
  Result<void> checked = checkGrepRequest(request);
  if (!checked.ok()) {
    return protocol::makeErrorResult(protocol::ErrorCode::BadRequest, checked.error().message);
  }
  Result<workspace::WorkspaceRoot, platform::OsError> root =
      workspace::resolveWorkspaceRoot(env, request.root);
  if (!root.ok()) {
    return protocol::makeErrorResult(protocol::ErrorCode::RootUnavailable,
                                     "cannot resolve root: " + request.root);
  }
  const uint64_t capBytes = std::min(request.maxBytes, MAX_GREP_BYTES);
  const size_t lineLimit = static_cast<size_t>(
      request.maxMatchesPerFile == 0 ? 1 : std::min(request.maxMatchesPerFile, MAX_MATCHES_PER_FILE));
  const workspace::WorkspaceRoot& workspaceRoot = root.value();

  JsonArray files = workspace::ParallelFileMap::run(
      request.files, workspace::resolveThreadCount(request.threads, env.processorCount()),
      [&](const std::string& relPath) -> JsonValue {
        Result<std::string, workspace::FileReason> text =
            workspace::readWorkspaceText(env, workspaceRoot, relPath, capBytes);
        if (!text.ok()) return grepEntry(relPath, 0, {}, text.error());
        uint64_t sizeBytes = text->size();
        if (sizeBytes == 0) return grepEntry(relPath, 0, {}, std::nullopt);
        std::string lowered = toLowerFull(std::move(text).value());
        return grepEntry(relPath, sizeBytes, findMatchingLines(lowered, request.needles, lineLimit),
                         std::nullopt);
      });

  JsonObject result;
  result.set("files", std::move(files));
  result.set("ok", true);
  result.set("protocol", protocol::PROTOCOL_VERSION);
  return result;
}

}  // namespace pelo::scan
