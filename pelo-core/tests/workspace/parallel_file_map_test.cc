/*
 * Checks that the worker count stays within its limits and that the map's result does not depend
 * on scheduling. Callbacks sleep, count or abort, and the tests then look at the returned array
 * and at shared counters as soon as run comes back. Callbacks run on several threads at once, so
 * what they share is atomic or held under a mutex.
 */
#include "workspace/parallel_file_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace pelo::workspace {
namespace {

TEST(ResolveThreadCountTest, ClampsRequestAndProcessorCount) {
  struct Case {
    const char* name;
    std::optional<uint64_t> threads;
    uint32_t cpus, expected;
  };
  // An explicit request is held between 1 and 16 whatever the processor count, so 16 threads on
  // one processor stay 16. Without a request the processor count decides: 64 gives 8, and an
  // unknown count of 0 gives 4.
  const Case cases[] = {
      {"zero counts as one", 0, 8, 1},
      {"request taken as is", 3, 64, 3},
      {"request capped at 16", 1000, 8, 16},
      {"request of 16", 16, 1, 16},
      {"huge request", UINT64_MAX, 2, 16},
      {"default: processor count", std::nullopt, 2, 2},
      {"default capped at 8", std::nullopt, 64, 8},
      {"unknown processor count", std::nullopt, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveThreadCount(c.threads, c.cpus), c.expected);
  }
}

std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> files;
  for (size_t i = 0; i < n; ++i) files.push_back(std::to_string(i));
  return files;
}

TEST(ParallelFileMapTest, KeepsInputOrderWhateverTheTiming) {
  // Early files take longest, so later ones finish first.
  std::vector<std::string> files = numbered(40);
  files.push_back("7");  // the same path twice gets two entries
  JsonArray out = ParallelFileMap::run(files, 4, [](const std::string& p) {
    int i = std::stoi(p);
    // File 0 sleeps 3000 microseconds, file 7 sleeps 900 and files from 8 on do not sleep, so
    // entries stored in finishing order would come out shuffled.
    std::this_thread::sleep_for(std::chrono::microseconds(i < 8 ? 3000 - 300 * i : 0));
    return JsonValue("entry-" + p);
  });
  ASSERT_EQ(out.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(out[i], JsonValue("entry-" + files[i]));
}

TEST(ParallelFileMapTest, StartsNoMoreWorkersThanFilesAndAtLeastOne) {
  struct Case {
    const char* name;
    size_t files;
    uint32_t setting;
    size_t maxWorkers;
  };
  const Case cases[] = {
      {"three files, sixteen threads", 3, 16, 3},
      {"one thread", 50, 1, 1},
      {"empty list", 0, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    JsonArray out = ParallelFileMap::run(numbered(c.files), c.setting, [&](const std::string& p) {
      // Without the pause one quick worker could take the whole list, and a surplus worker would
      // leave no trace in seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(std::this_thread::get_id());
      return JsonValue(p);
    });
    EXPECT_EQ(out.size(), c.files);
    EXPECT_LE(seen.size(), c.maxWorkers);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);  // the caller only waits
  }
}

TEST(ParallelFileMapTest, EveryWorkerHasEndedWhenRunReturns) {
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  JsonArray out = ParallelFileMap::run(numbered(16), 8, [&](const std::string&) {
    ++running;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    ++finished;
    return JsonValue(nullptr);
  });
  // Read without any wait: a worker that outlived run would still be counted here, or leave
  // finished below 16.
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(finished.load(), 16);
}

TEST(ParallelFileMapDeathTest, AWorkerFailingAbnormallyEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH wants a signal or a non-zero exit, so a run that returned and reached _Exit(0)
  // would fail the test. The empty pattern accepts whatever the dying process prints.
  EXPECT_DEATH(
      {
        (void)ParallelFileMap::run(numbered(10), 4, [](const std::string& p) {
          if (p == "5") std::abort();
          return JsonValue(p);
        });
        std::_Exit(0);  // a partial result would get here
      },
      "");
}

}  // namespace
}  // namespace pelo::workspace
