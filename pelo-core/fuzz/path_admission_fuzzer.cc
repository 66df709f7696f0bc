// Feeds arbitrary bytes to the RelPath syntax rule. Whatever it admits must
// stay strictly inside the root once joined and normalised the way the
// operating system walks it ("." and empty segments are no-ops, ".." climbs),
// and must hold none of the refused forms. The containment test and the lossy
// UTF-8 decoder get the same bytes: neither may crash, and the decoder's
// output must be well-formed and unchanged for well-formed input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/utf8.h"
#include "workspace/path_admission.h"
#include "workspace/root.h"

namespace {

constexpr std::string_view ROOT = "/w/root";

// The joined path as the system would walk it, or "" when ".." climbs above
// the filesystem root.
std::string normalise(std::string_view joined) {
  std::vector<std::string_view> parts;
  size_t start = 1;
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string_view::npos) slash = joined.size();
    std::string_view segment = joined.substr(start, slash - start);
    if (segment == "..") {
      if (parts.empty()) return "";
      parts.pop_back();
    } else if (!segment.empty() && segment != ".") {
      parts.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  if (pelo::workspace::isValidRelPath(path)) {
    if (path.empty() || path.find('\0') != std::string_view::npos ||
        path.find('\\') != std::string_view::npos || path.front() == '/') {
      std::abort();
    }
    std::string joined = pelo::joinPath(ROOT, path);
    if (!pelo::workspace::isInsideRoot(normalise(joined), ROOT)) std::abort();
  }
  // A prefix of the input as a root, the rest as a final path.
  size_t cut = size / 2;
  (void)pelo::workspace::isInsideRoot(path.substr(cut), path.substr(0, cut));
  std::string decoded = pelo::decodeUtf8Lossy(std::string(path));
  if (!pelo::isValidUtf8(decoded)) std::abort();
  if (pelo::isValidUtf8(path) && decoded != path) std::abort();
  return 0;
}
