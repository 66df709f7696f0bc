// Feeds arbitrary bytes to the JSON reader, the record decoder and the
// request-shape check: none may crash; whatever the reader accepts must
// survive a write and a second read unchanged, and its streaming rewrite must
// equal the writer's output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/json_cursor.h"
#include "base/json_writer.h"
#include "protocol/decode.h"
#include "protocol/envelope.h"

namespace {

struct Entry {
  std::string from;
  std::string to;
  std::optional<std::string> kind;
  bool dynamic = false;
  static constexpr std::string_view RECORD_NAME = "Entry";
  static constexpr auto fields() {
    using pelo::protocol::defaulted;
    using pelo::protocol::required;
    return std::tuple{required("from", &Entry::from), required("to", &Entry::to),
                      defaulted("kind", &Entry::kind), defaulted("dynamic", &Entry::dynamic)};
  }
};

struct Sample {
  std::string root;
  std::vector<std::string> files;
  uint64_t maxBytes = 0;
  std::optional<uint64_t> threads;
  std::vector<Entry> edges;
  static constexpr std::string_view RECORD_NAME = "Sample";
  static constexpr auto fields() {
    using pelo::protocol::defaulted;
    using pelo::protocol::required;
    using pelo::protocol::usize;
    return std::tuple{required("root", &Sample::root), required("files", &Sample::files),
                      defaulted("maxBytes", &Sample::maxBytes), usize("threads", &Sample::threads),
                      defaulted("edges", &Sample::edges)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pelo::Result<pelo::JsonValue> parsed = pelo::parseJson(text);
  if (parsed.ok()) {
    std::string written = pelo::toJson(parsed.value());
    pelo::Result<pelo::JsonValue> again = pelo::parseJson(written);
    if (!again.ok() || pelo::toJson(again.value()) != written) std::abort();
    // The streaming rewrite of protocol-2 payloads must match the writer.
    pelo::JsonCursor cursor(text);
    std::string canonical;
    if (!pelo::writeCanonicalJson(cursor, canonical) || canonical != written) std::abort();
  }
  (void)pelo::protocol::decodeEnvelope(text);
  (void)pelo::protocol::decodeRecord<Sample>(text);
  return 0;
}
