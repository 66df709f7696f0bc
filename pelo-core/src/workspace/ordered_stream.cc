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
constexpr size_t KEPT_SLOT_BYTES = size_t{256} << 10;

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
  std::condition_variable canClaim;  // helper threads wait here for room in the window
  std::condition_variable canTake;   // the calling thread waits here for its next entry
  // All guarded by mutex.
  size_t nextClaim = 0;
  size_t consumed = 0;
  size_t readyBytes = 0;  // bytes of finished entries not yet consumed
  bool stopped = false;

  // The slot of index i is free once index i - maxEntries has been consumed,
  // which the window rule (i < consumed + maxEntries) guarantees. Every
  // claimed index is either ready or being produced by a thread that is not
  // waiting, so the consumer always makes progress.
  auto claimable = [&] {
    return !stopped && nextClaim < count && nextClaim < consumed + window.maxEntries &&
           (readyBytes < window.maxBytes || nextClaim == consumed);
  };
  // Claims the next index and produces it; called and returns with the lock held.
  auto produceNext = [&](uint32_t worker, std::unique_lock<std::mutex>& lock) {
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
  };
  auto help = [&](uint32_t worker) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      canClaim.wait(lock, [&] { return stopped || nextClaim >= count || claimable(); });
      if (stopped || nextClaim >= count) return;
      produceNext(worker, lock);
    }
  };

  // The calling thread is worker 0: when its next entry is not ready it
  // produces one itself rather than sleep, so on a machine with few cores
  // the entries are not handed from thread to thread one wake-up at a time.
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (uint32_t t = 1; t < workers; ++t)
    pool.emplace_back(help, t);
  for (size_t i = 0; i < count; ++i) {
    Slot& slot = slots[i % slots.size()];
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (!slot.ready) {
        if (claimable()) {
          produceNext(0, lock);
        } else {
          // Index i is being produced by a helper, which wakes us.
          canTake.wait(lock);
        }
      }
    }
    // Until `consumed` passes i, no thread touches this slot: reading it
    // unlocked lets the helpers go on while the entry is written out.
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
