// OrderedStream: the fan-out of an answer that is written while it is being
// computed (strip). Workers claim indexes in order and write each entry's text
// into a slot of a bounded window; the calling thread hands the entries on in
// index order as soon as each is ready. Called from the main thread; the
// produce function runs on the workers, the consume function on the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pelo::workspace {

// How far the workers may run ahead of the consumer. A worker claims a new
// index only while fewer than `maxEntries` entries are claimed and not yet
// consumed, and while the finished, unconsumed entries hold fewer than
// `maxBytes` bytes (the next index to be consumed may always be claimed, so
// one entry larger than maxBytes still goes through).
struct StreamWindow {
  size_t maxEntries = 32;
  size_t maxBytes = size_t{16} << 20;
};

class OrderedStream {
 public:
  // Appends the entry for `index` to `out` (which arrives empty, its capacity
  // kept from earlier entries). Must not fail. Runs concurrently on several
  // workers; `worker` (0 to workers - 1) names the one that runs it, for
  // buffers that each worker keeps across its entries.
  using Produce = std::function<void(uint32_t worker, size_t index, std::string& out)>;
  // Takes the entry for `index`; false stops the stream (the reader is gone):
  // no further entry is consumed and the workers claim nothing more.
  using Consume = std::function<bool(size_t index, std::string_view entry)>;

  // Runs produce for every index below `count` on `workers` threads (at least
  // one: the calling thread, worker 0, and workers - 1 more) and consume for
  // each, on the calling thread, in index order. Returns after every worker
  // has ended. A worker that cannot start, or that fails abnormally, ends the
  // process.
  static void run(size_t count, uint32_t workers, StreamWindow window, const Produce& produce,
                  const Consume& consume);
};

}  // namespace pelo::workspace
