// The time budget of one discover request: taken first thing on entry and
// tested by enumeration, the git child's poll loop and every stat worker.
// Read-only after construction; any thread may ask it.
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace pelo::discover {

// Where a discover request ran out of time; the "phase" of its timeout error.
enum class DiscoverPhase : uint8_t { Walk, Enumerate, StatHash };
// "walk", "enumerate", "stat-hash".
const char* discoverPhaseText(DiscoverPhase phase);

class Deadline {
 public:
  // Starts now; a budget of 0 ms counts as 1 ms.
  Deadline(platform::Env& env, uint64_t budgetMs)
      : env_(&env), startNanos_(env.monotonicNanos()), budgetMs_(budgetMs == 0 ? 1 : budgetMs) {}

  // The effective budget in whole milliseconds (at least 1).
  uint64_t budgetMs() const { return budgetMs_; }
  uint64_t elapsedNanos() const { return env_->monotonicNanos() - startNanos_; }
  // True once the time elapsed since the start is at least the budget.
  // Compared in whole milliseconds, which is exact for integers and cannot
  // overflow however large the budget is.
  bool exhausted() const { return elapsedNanos() / 1'000'000 >= budgetMs_; }

 private:
  platform::Env* env_;
  uint64_t startNanos_;
  uint64_t budgetMs_;
};

}  // namespace pelo::discover
