#include "workspace/ordered_stream.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pelo::workspace {

namespace {

// A slot's buffer that grew past this for one large entry is given back once
// consumed, so that one huge file does not pin its size in every slot.
constexpr size_t KEPT_SLOT_BYTES = size_t{1} << 20;

struct Slot {
  std::string text;  // owned by the worker that claimed the slot until ready
  bool ready = false;
};

}  // namespace

void OrderedStream::run(size_t count, uint32_t workers, StreamWindow window,
                        const Produce& produce, const Consume& consume) {
  assert(window.maxEntries > 0);
  workers = std::max<uint32_t>(1, workers);
  std::vector<Slot> slots(window.maxEntries);
  std::mutex mutex;
  std::condition_variable canClaim;  // workers wait here for room in the window
  std::condition_variable canTake;   // the consumer waits here for its next entry
  // All guarded by mutex.
  size_t nextClaim = 0;
  size_t consumed = 0;
  size_t readyBytes = 0;  // bytes of finished entries not yet consumed
  bool stopped = false;

  // The slot of index i is free once index i - maxEntries has been consumed,
  // which the window rule (i < consumed + maxEntries) guarantees. Every
  // claimed index is either ready or being produced by a worker that is not
  // waiting, so the consumer always makes progress.
  auto work = [&](uint32_t worker) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      canClaim.wait(lock, [&] {
        return stopped || nextClaim >= count ||
               (nextClaim < consumed + window.maxEntries &&
                (readyBytes < window.maxBytes || nextClaim == consumed));
      });
      if (stopped || nextClaim >= count) return;
      const size_t i = nextClaim++;
      Slot& slot = slots[i % slots.size()];
      std::string text = std::move(slot.text);
      lock.unlock();
      text.clear();
      produce(worker, i, text);
      lock.lock();
      readyBytes += text.size();
      slot.text = std::move(text);
      slot.ready = true;
      if (i == consumed) canTake.notify_one();
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (uint32_t t = 0; t < workers; ++t)
    pool.emplace_back(work, t);
  for (size_t i = 0; i < count; ++i) {
    Slot& slot = slots[i % slots.size()];
    {
      std::unique_lock<std::mutex> lock(mutex);
      canTake.wait(lock, [&] { return slot.ready; });
    }
    // Until `consumed` passes i, no worker touches this slot: reading it
    // unlocked lets the workers go on while the entry is written out.
    const bool more = consume(i, slot.text);
    {
      std::lock_guard<std::mutex> lock(mutex);
      readyBytes -= slot.text.size();
      slot.ready = false;
      if (slot.text.capacity() > KEPT_SLOT_BYTES) std::string().swap(slot.text);
      ++consumed;
      if (!more) stopped = true;
    }
    canClaim.notify_all();
    if (!more) break;
  }
  for (std::thread& t : pool)
    t.join();
}

}  // namespace pelo::workspace
