#include "workspace/ordered_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelo::workspace {
namespace {

// Every entry is consumed once, in index order, whatever order the workers
// finish in, for any window and worker count.
TEST(OrderedStreamTest, ConsumesEveryEntryInIndexOrder) {
  struct Case {
    const char* name;
    size_t count;
    uint32_t workers;
    StreamWindow window;
  };
  const Case cases[] = {
      {"no entries", 0, 2, {}},
      {"one worker, window of one", 50, 1, {1, 1}},
      {"more workers than the window", 300, 8, {3, 1 << 20}},
      {"byte bound below every entry", 200, 4, {64, 1}},
      {"more workers than entries", 3, 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    OrderedStream::run(
        c.count, c.workers, c.window,
        [&](uint32_t worker, size_t i, std::string& out) {
          EXPECT_TRUE(out.empty());
          EXPECT_LT(worker, c.workers);
          // Early entries are the slowest, so later ones are ready first.
          if (i % 7 == 0) std::this_thread::yield();
          out = "entry-" + std::to_string(i);
        },
        [&](size_t i, std::string_view entry) {
          EXPECT_EQ(i, seen.size());
          seen.emplace_back(entry);
          return true;
        });
    ASSERT_EQ(seen.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i], "entry-" + std::to_string(i));
  }
}

// A consumer that does not take entries (a runner that reads the pipe slowly
// or not at all) holds the workers back: they never run more than the window
// ahead of it, so what waits in memory is bounded by the window, not by the
// number of files. The consumer here stalls on the first entry until the
// workers have filled the window and stopped; nothing depends on timing: every
// produce call checks the bound when it starts.
TEST(OrderedStreamTest, WorkersNeverRunMoreThanTheWindowAheadOfTheConsumer) {
  constexpr size_t COUNT = 400;
  constexpr size_t WINDOW = 8;
  std::atomic<size_t> consumed{0};
  std::atomic<size_t> started{0};
  std::atomic<size_t> maxAhead{0};
  OrderedStream::run(
      COUNT, 4, StreamWindow{WINDOW, size_t{1} << 30},
      [&](uint32_t, size_t i, std::string& out) {
        started.fetch_add(1);
        // Index i is claimed only while i < consumed + WINDOW.
        const size_t ahead = i + 1 - consumed.load();
        size_t seen = maxAhead.load();
        while (ahead > seen && !maxAhead.compare_exchange_weak(seen, ahead)) {
        }
        out.assign(100, 'x');
      },
      [&](size_t i, std::string_view) {
        if (i == 0) {
          // Stall until the window is full: WINDOW entries started, and not
          // one more can start before this consumer moves on.
          while (started.load() < WINDOW) std::this_thread::yield();
          EXPECT_EQ(started.load(), WINDOW);
        }
        consumed.store(i + 1);
        return true;
      });
  EXPECT_EQ(started.load(), COUNT);
  EXPECT_LE(maxAhead.load(), WINDOW);
}

// The byte bound: once the finished, unconsumed entries reach maxBytes, no
// worker claims another index (except the very next one to be consumed), so
// large entries do not pile up behind a slow reader either.
TEST(OrderedStreamTest, FinishedEntriesWaitingForTheConsumerStayWithinTheByteBound) {
  constexpr size_t COUNT = 200;
  constexpr size_t ENTRY_BYTES = 1000;
  constexpr uint32_t WORKERS = 4;
  constexpr size_t MAX_BYTES = 3 * ENTRY_BYTES;
  std::mutex mutex;
  size_t finished = 0;  // guarded by mutex
  size_t consumed = 0;  // guarded by mutex
  size_t worst = 0;     // guarded by mutex
  OrderedStream::run(
      COUNT, WORKERS, StreamWindow{64, MAX_BYTES},
      [&](uint32_t, size_t, std::string& out) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Bytes finished and waiting when this entry was claimed: below
          // the bound then, plus what other workers finished since.
          worst = std::max(worst, (finished - consumed) * ENTRY_BYTES);
        }
        out.assign(ENTRY_BYTES, 'x');
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
      },
      [&](size_t i, std::string_view entry) {
        EXPECT_EQ(entry.size(), ENTRY_BYTES);
        if (i == 0) {
          // Hold the first entry until the workers have nothing they may claim.
          for (;;) {
            std::lock_guard<std::mutex> lock(mutex);
            if (finished >= MAX_BYTES / ENTRY_BYTES) break;
          }
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++consumed;
        return true;
      });
  EXPECT_LT(worst, MAX_BYTES + (WORKERS - 1) * ENTRY_BYTES);
  EXPECT_EQ(consumed, COUNT);
}

// A consumer that returns false (its reader has gone) ends the stream: no
// more entries are consumed, the workers stop claiming, and run returns.
TEST(OrderedStreamTest, AConsumerThatStopsEndsTheStream) {
  std::atomic<size_t> produced{0};
  std::vector<size_t> seen;
  OrderedStream::run(
      100000, 3, StreamWindow{16, size_t{1} << 20},
      [&](uint32_t, size_t, std::string& out) {
        produced.fetch_add(1);
        out = "e";
      },
      [&](size_t i, std::string_view) {
        seen.push_back(i);
        return i < 9;
      });
  EXPECT_EQ(seen.size(), 10u);
  // At most the window past the last entry consumed.
  EXPECT_LE(produced.load(), 10u + 16u);
}

}  // namespace
}  // namespace pelo::workspace
